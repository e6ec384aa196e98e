// Request families as field tables: one builder, one parser, one copy and one release
// walk the rows of every family, so a family adds tables, not code.
//
// How a family adds itself:
//  1. Rows over its request record (what its "Request" carries) and over its result
//     record (what its "Response" fills, and what the copy and the release walk), one row
//     per line in the order the interface gives: {element, record member, store member},
//     made with rows<Record, Store>({...}). Members are named by kind (text<&R::m>,
//     fixed_text, integer, base64, list, text_list) or a row sends a fixed text (literal); the
//     compiler checks that each member belongs to the record (or the store) and has the
//     kind's type. A member has at most one row in a table.
//  2. table(rows, hooks) for each; hooks only where the family's reply or document is
//     irregular (a parse hook sees each element before the rows, a build hook adds
//     children after them, copy and release hooks handle members no row has).
//  3. A FamilyDesc naming the slot it calls, its two tables, the store and its lock when
//     replies update module state, and how the slot takes the result; its row in the
//     request-type table points at a Family made by table_family<Desc>(). Optional: the
//     table the document is built from when the request table also holds what the reply
//     fills, a result made from the request record, and delivery while the slot is empty.
//
// Replies are read tolerantly: elements no row names are skipped, absent ones leave 0 or
// NULL, a number reads as atoi does but saturates instead of overflowing. A list is read
// only after its count element (a negative count is 0) and holds at most that many of the
// entries that came: the count then says how many it holds, whatever count follows; a
// count whose list never came stays as read beside a NULL array. An element that comes
// again replaces the earlier text or list. Every block comes from KV_MALLOC; a walk that
// cannot allocate returns kFamilyNoMemory and leaves the record releasable.
#pragma once

#include <libxml/tree.h>

#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>

#include "dm/dm_request_types.h"
#include "dm/dm_slots.h"
#include "dm/dm_xml.h"

namespace kv::dm {

inline constexpr int kFamilyNoMemory = -1;

enum class Kind {
  none,        // no member on this side of the row
  text,        // char*: a heap text or NULL, sent only when set
  fixed_text,  // char[N]: cut whole-character to N - 1 bytes, always terminated
  integer,     // int: atoi of the text, always sent in decimal
  base64,      // unsigned char* and an int length: Base64 text on the wire
  list,        // an entry array and an int count: one element holding one per entry
  text_list,   // a char* array and an int count: one element holding a text per entry
  literal,     // no member: a fixed text always sent
};

struct Table;

// A row's member in erased form, as the walks read it.
struct Field {
  Kind kind = Kind::none;
  void* (*at)(void* base) = nullptr;        // the member inside the record at `base`
  std::size_t size = 0;                     // fixed_text: bytes, NUL included
  void* (*at_count)(void* base) = nullptr;  // base64: the length; list: the count
  const Table* entries = nullptr;           // list: the table of one entry
  const char* entry = nullptr;    // list: each entry's element name (nullptr: any, read only)
  const char* literal = nullptr;  // literal: the text
};

struct Row {
  const char* element;
  Field record;
  Field store;  // module state the reply element also updates
};

// Erased hooks; make them from typed functions with parse_hook<&f> and the like.
struct Hooks {
  // Sees each reply element before the rows: 1 when it took it, 0 to leave it to the
  // rows, kFamilyNoMemory.
  int (*parse)(const xmlNode* element, void* record, void* store) = nullptr;
  // Adds children after the rows' children of `parent`; false when it could not.
  bool (*build)(const void* record, RequestDocument& document, xmlNode* parent) = nullptr;
  // Copies what no row describes; false when it could not allocate.
  bool (*copy)(const void* from, void* to) = nullptr;
  // Releases what no row describes (never the record's own block).
  void (*release)(void* record) = nullptr;
};

struct Table {
  const Row* rows;
  std::size_t count;
  std::size_t record_size;
  Hooks hooks;
  RequestDocument::Mc mc;  // request tables: "mc" first, or after the rows ("later")
};

struct NoStore {};

// A member of `Record`, as the row makers give it.
template <class Record>
struct Member {
  Field field;
};

// One row of a table of `Record` (and of the module state `Store` its replies update).
template <class Record, class Store = NoStore>
struct RowOf {
  const char* element;
  Member<Record> record;
  Member<Store> store = {};
};

template <class Record, class Store, std::size_t N>
struct RowsOf {
  std::array<Row, N> rows;
};

// The table of `Record`, whose replies also update `Store`.
template <class Record, class Store = NoStore>
struct TableOf {
  Table table;
};

namespace detail {

template <class>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using owner = C;
  using type = T;
};

template <auto M>
using Owner = typename MemberOf<decltype(M)>::owner;
template <auto M>
using Type = typename MemberOf<decltype(M)>::type;

template <auto M>
void* member_at(void* base) {
  return &(static_cast<Owner<M>*>(base)->*M);
}

template <class>
struct Args;
template <class R, class... A>
struct Args<R (*)(A...)> {
  template <std::size_t I>
  using at = std::tuple_element_t<I, std::tuple<A...>>;
};
template <auto F, std::size_t I>
using Arg = typename Args<decltype(F)>::template at<I>;

}  // namespace detail

template <auto M>
inline constexpr Member<detail::Owner<M>> text = [] {
  static_assert(std::is_same_v<detail::Type<M>, char*>, "a text member is a char*");
  return Member<detail::Owner<M>>{{Kind::text, detail::member_at<M>}};
}();

template <auto M>
inline constexpr Member<detail::Owner<M>> fixed_text = [] {
  using T = detail::Type<M>;
  static_assert(std::is_array_v<T> && std::is_same_v<std::remove_extent_t<T>, char>,
                "a fixed text member is a char array");
  return Member<detail::Owner<M>>{{Kind::fixed_text, detail::member_at<M>, sizeof(T)}};
}();

template <auto M>
inline constexpr Member<detail::Owner<M>> integer = [] {
  static_assert(std::is_same_v<detail::Type<M>, int>, "an integer member is an int");
  return Member<detail::Owner<M>>{{Kind::integer, detail::member_at<M>}};
}();

template <auto Data, auto Length>
inline constexpr Member<detail::Owner<Data>> base64 = [] {
  static_assert(std::is_same_v<detail::Type<Data>, unsigned char*>, "bytes are unsigned char*");
  static_assert(std::is_same_v<detail::Type<Length>, int>, "a byte length is an int");
  static_assert(std::is_same_v<detail::Owner<Data>, detail::Owner<Length>>);
  return Member<detail::Owner<Data>>{
      {Kind::base64, detail::member_at<Data>, 0, detail::member_at<Length>}};
}();

// A list of entries described by `entries`, each entry an element named `entry` inside
// the list's element; `Count` is the member its count element fills.
template <auto Count, auto Items>
constexpr Member<detail::Owner<Items>> list(
    const TableOf<std::remove_pointer_t<detail::Type<Items>>>& entries, const char* entry) {
  static_assert(std::is_pointer_v<detail::Type<Items>>, "a list member is an entry pointer");
  static_assert(std::is_same_v<detail::Type<Count>, int>, "a list count is an int");
  static_assert(std::is_same_v<detail::Owner<Count>, detail::Owner<Items>>);
  return Member<detail::Owner<Items>>{
      {Kind::list, detail::member_at<Items>, 0, detail::member_at<Count>, &entries.table, entry}};
}

// A list of heap texts, each the text of an element named `entry` inside the list's
// element; `Count` is the member its count element fills.
template <auto Count, auto Items>
constexpr Member<detail::Owner<Items>> text_list(const char* entry) {
  static_assert(std::is_same_v<detail::Type<Items>, char**>, "a text list member is a char**");
  static_assert(std::is_same_v<detail::Type<Count>, int>, "a list count is an int");
  static_assert(std::is_same_v<detail::Owner<Count>, detail::Owner<Items>>);
  return Member<detail::Owner<Items>>{
      {Kind::text_list, detail::member_at<Items>, 0, detail::member_at<Count>, nullptr, entry}};
}

// A text always sent; it fits the rows of any record.
struct Literal {
  const char* text;
  template <class Record>
  constexpr operator Member<Record>() const {
    return Member<Record>{{Kind::literal, nullptr, 0, nullptr, nullptr, nullptr, text}};
  }
};
constexpr Literal literal(const char* text) { return Literal{text}; }

template <class Record, class Store = NoStore, std::size_t N>
consteval RowsOf<Record, Store, N> rows(const RowOf<Record, Store> (&typed)[N]) {
  RowsOf<Record, Store, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    out.rows[i] = Row{typed[i].element, typed[i].record.field, typed[i].store.field};
  }
  return out;
}

// The release walk frees each member once, so a member has at most one row.
template <class Record, class Store, std::size_t N>
consteval TableOf<Record, Store> table(const RowsOf<Record, Store, N>& rows, Hooks hooks = {},
                                       RequestDocument::Mc mc = RequestDocument::Mc::first) {
  return TableOf<Record, Store>{Table{rows.rows.data(), N, sizeof(Record), hooks, mc}};
}

// Hooks over typed functions: int f(const xmlNode*, Record*, Store*),
// bool f(const Record*, RequestDocument&, xmlNode*), bool f(const Record*, Record*),
// void f(Record*).
template <auto F>
int parse_hook(const xmlNode* element, void* record, void* store) {
  return F(element, static_cast<detail::Arg<F, 1>>(record), static_cast<detail::Arg<F, 2>>(store));
}
template <auto F>
bool build_hook(const void* record, RequestDocument& document, xmlNode* parent) {
  return F(static_cast<detail::Arg<F, 0>>(record), document, parent);
}
template <auto F>
bool copy_hook(const void* from, void* to) {
  return F(static_cast<detail::Arg<F, 0>>(from), static_cast<detail::Arg<F, 1>>(to));
}
template <auto F>
void release_hook(void* record) {
  F(static_cast<detail::Arg<F, 0>>(record));
}

// The walks. Records are blocks of table.record_size from KV_MALLOC.

// The "Request" document of `record`; empty for NULL or when it could not be built.
std::string build_document(const Table& table, const void* record);
// Adds the children of `record` under `parent`; false when libxml2 could not.
bool build_children(const Table& table, const void* record, RequestDocument& document,
                    xmlNode* parent);
// Reads every element child of `parent` into `record` and `store` (either may be NULL):
// 0, or kFamilyNoMemory.
int parse_children(const Table& table, const xmlNode* parent, void* record, void* store);
// Reads one element: 1 when a row or the hook took it, 0 when none did, kFamilyNoMemory.
int take_element(const Table& table, const xmlNode* element, void* record, void* store);
// Stores a received text into one member (text, fixed_text, integer or base64 kinds).
int take_text(const Field& field, void* base, const char* text);
// A cleared record, or NULL.
void* new_record(const Table& table);
// A deep copy, or NULL for NULL or when memory ran out (nothing is left allocated).
void* copy_record(const Table& table, const void* record);
// Frees what the record owns and the record itself; NULL does nothing.
void release_record(const Table& table, void* record);
// A KV_MALLOC'd copy of `text`, or NULL.
char* text_dup(const char* text);
// Frees the entries of a list member (of either list kind), leaving a NULL array and a
// count of 0.
void release_list(const Field& field, void* record);
// Frees what each of `count` entries of `table` owns, then the array; NULL does nothing.
void release_entries(const Table& table, void* items, int count);

// The walks over typed tables.
template <class Record, class Store>
std::string build_document(const TableOf<Record, Store>& table,
                           const std::type_identity_t<Record>* record) {
  return build_document(table.table, record);
}
template <class Record, class Store>
int parse_children(const TableOf<Record, Store>& table, const xmlNode* parent,
                   std::type_identity_t<Record>* record, std::type_identity_t<Store>* store) {
  return parse_children(table.table, parent, record, store);
}
template <class Record, class Store>
Record* new_record(const TableOf<Record, Store>& table) {
  return static_cast<Record*>(new_record(table.table));
}
template <class Record, class Store>
Record* copy_record(const TableOf<Record, Store>& table,
                    const std::type_identity_t<Record>* record) {
  return static_cast<Record*>(copy_record(table.table, record));
}
template <class Record, class Store>
void release_record(const TableOf<Record, Store>& table, std::type_identity_t<Record>* record) {
  release_record(table.table, record);
}

// What a family gives the road: the slot it calls (a member of t_dm_callbacks), its
// request and result tables, and the store its replies update (under `store_lock`).
template <auto Slot, class Request, class Result, class Store = NoStore>
struct FamilyDesc {
  using SlotFn = std::remove_cvref_t<decltype(std::declval<t_dm_callbacks&>().*Slot)>;
  using RequestRecord = Request;
  using ResultRecord = Result;
  const TableOf<Request>* request;  // releases the request record
  const TableOf<Result, Store>* result;
  Store* store;
  std::mutex* store_lock;
  // Calls the slot with the error record and the result; the slot is NULL only when
  // `delivery` is always.
  void (*deliver)(SlotFn slot, t_dm_error error, Result* result, Request* request);
  // The table the document is built from; nullptr: `request`.
  const TableOf<Request>* document = nullptr;
  // The result made from the request record (the record itself, or a record that refers
  // to it); nullptr: a cleared record of `result`. NULL from it means no delivery.
  Result* (*make_result)(Request* request) = nullptr;
  Delivery delivery = Delivery::slot_set;
};

namespace detail {

template <const auto& Desc>
struct TableFamily {
  using S = std::remove_cvref_t<decltype(Desc)>;
  using Request = typename S::RequestRecord;
  using Result = typename S::ResultRecord;
  static std::string build(const void* record) {
    return build_document(Desc.document != nullptr ? Desc.document->table : Desc.request->table,
                          record);
  }
  static void* make_result(void* record) {
    if (Desc.make_result != nullptr) return Desc.make_result(static_cast<Request*>(record));
    return new_record(Desc.result->table);
  }
  static int parse(const xmlNode* response, void* result, void*) {
    if (Desc.store_lock == nullptr) {
      return parse_children(Desc.result->table, response, result, nullptr);
    }
    const std::lock_guard lock(*Desc.store_lock);
    return parse_children(Desc.result->table, response, result, Desc.store);
  }
  static void deliver(AnySlot slot, t_dm_error error, void* result, void* record) {
    Desc.deliver(slot_as<typename S::SlotFn>(slot), error, static_cast<Result*>(result),
                 static_cast<Request*>(record));
  }
  static void release(void* result) { release_record(Desc.result->table, result); }
  static void release_request(void* record) { release_record(Desc.request->table, record); }
};

}  // namespace detail

// The road's view of a family described by tables.
template <const auto& Desc>
constexpr Family table_family() {
  using F = detail::TableFamily<Desc>;
  return Family{F::build,   F::make_result,     F::parse,     F::deliver,
                F::release, F::release_request, Desc.delivery};
}

}  // namespace kv::dm
