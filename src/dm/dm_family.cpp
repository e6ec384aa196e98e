#include "dm/dm_family.h"

#include <libxml/tree.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/base64.h"
#include "foundation/mem.h"
#include "foundation/trace.h"
#include "foundation/utf8_cut.h"

namespace kv::dm {
namespace {

const xmlChar* x(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

char*& text_at(const Field& field, void* base) { return *static_cast<char**>(field.at(base)); }
int& int_at(void* (*at)(void*), void* base) { return *static_cast<int*>(at(base)); }
unsigned char*& bytes_at(const Field& field, void* base) {
  return *static_cast<unsigned char**>(field.at(base));
}
// A list's entries, as the block of `count` records it points to. The member is a
// pointer to the entry type, so it is read and written as bytes, not through char*.
char* items_at(const Field& field, void* base) {
  void* items = nullptr;
  std::memcpy(&items, field.at(base), sizeof items);
  return static_cast<char*>(items);
}
void set_items(const Field& field, void* base, void* items) {
  std::memcpy(field.at(base), &items, sizeof items);
}
// Entries of a text list are the char* themselves.
std::size_t entry_size(const Field& field) {
  return field.kind == Kind::text_list ? sizeof(char*) : field.entries->record_size;
}
void* entry_at(const Field& field, char* items, int i) {
  return items + static_cast<std::size_t>(i) * entry_size(field);
}
char*& text_entry(const Field& field, char* items, int i) {
  return *static_cast<char**>(entry_at(field, items, i));
}

struct XmlTextFree {
  void operator()(xmlChar* text) const { xmlFree(text); }
};
struct MallocFree {
  void operator()(void* block) const { KV_FREE(block); }  // blocks of base64_*
};

bool is_entry(const xmlNode* node, const char* entry) {
  return entry == nullptr || (node->name != nullptr && xmlStrcmp(node->name, x(entry)) == 0);
}

void* cleared(std::size_t size) {
  void* block = KV_MALLOC(size);
  if (block != nullptr) std::memset(block, 0, size);
  return block;
}

void release_fields(const Table& table, void* record);

}  // namespace

void release_list(const Field& field, void* record) {
  char* const items = items_at(field, record);
  int& count = int_at(field.at_count, record);
  if (items != nullptr) {
    for (int i = 0; i < count; ++i) {
      if (field.kind == Kind::text_list) {
        KV_FREE(text_entry(field, items, i));
      } else {
        release_fields(*field.entries, entry_at(field, items, i));
      }
    }
    KV_FREE(items);
  }
  set_items(field, record, nullptr);
  count = 0;
}

namespace {

void release_fields(const Table& table, void* record) {
  if (table.hooks.release != nullptr) table.hooks.release(record);
  for (std::size_t r = 0; r < table.count; ++r) {
    const Field& field = table.rows[r].record;
    switch (field.kind) {
      case Kind::text:
        KV_FREE(text_at(field, record));
        text_at(field, record) = nullptr;
        break;
      case Kind::base64:
        KV_FREE(bytes_at(field, record));
        bytes_at(field, record) = nullptr;
        int_at(field.at_count, record) = 0;
        break;
      case Kind::list:
      case Kind::text_list:
        release_list(field, record);
        break;
      case Kind::none:
      case Kind::fixed_text:
      case Kind::integer:
      case Kind::literal:
        break;
    }
  }
}

// Copies one entry list; the count of a copied array always matches the entries it holds, so a
// copy that stops half way is still released whole.
bool copy_fields(const Table& table, const void* from, void* to);

bool copy_list(const Field& field, const void* from, void* to) {
  void* source = const_cast<void*>(from);
  char* const items = items_at(field, source);
  const int count = int_at(field.at_count, source);
  set_items(field, to, nullptr);
  // A count without its array is copied as it is; entries come only from an array.
  int_at(field.at_count, to) = count;
  if (items == nullptr || count <= 0) return true;
  int_at(field.at_count, to) = 0;
  auto* copy = static_cast<char*>(cleared(static_cast<std::size_t>(count) * entry_size(field)));
  if (copy == nullptr) return false;
  set_items(field, to, copy);
  int_at(field.at_count, to) = count;
  for (int i = 0; i < count; ++i) {
    if (field.kind == Kind::text_list) {
      const char* text = text_entry(field, items, i);
      if (text == nullptr) continue;
      text_entry(field, copy, i) = text_dup(text);
      if (text_entry(field, copy, i) == nullptr) return false;
    } else if (!copy_fields(*field.entries, entry_at(field, items, i), entry_at(field, copy, i))) {
      return false;
    }
  }
  return true;
}

bool copy_fields(const Table& table, const void* from, void* to) {
  void* source = const_cast<void*>(from);
  for (std::size_t r = 0; r < table.count; ++r) {
    const Field& field = table.rows[r].record;
    switch (field.kind) {
      case Kind::text: {
        const char* text = text_at(field, source);
        if (text == nullptr) break;
        text_at(field, to) = text_dup(text);
        if (text_at(field, to) == nullptr) return false;
        break;
      }
      case Kind::fixed_text:
        std::memcpy(field.at(to), field.at(source), field.size);
        break;
      case Kind::integer:
        int_at(field.at, to) = int_at(field.at, source);
        break;
      case Kind::base64: {
        const unsigned char* data = bytes_at(field, source);
        const int length = int_at(field.at_count, source);
        if (data == nullptr || length <= 0) break;
        auto* copy = static_cast<unsigned char*>(KV_MALLOC(static_cast<std::size_t>(length)));
        if (copy == nullptr) return false;
        std::memcpy(copy, data, static_cast<std::size_t>(length));
        bytes_at(field, to) = copy;
        int_at(field.at_count, to) = length;
        break;
      }
      case Kind::list:
      case Kind::text_list:
        if (!copy_list(field, from, to)) return false;
        break;
      case Kind::none:
      case Kind::literal:
        break;
    }
  }
  return table.hooks.copy == nullptr || table.hooks.copy(from, to);
}

// Whether `member` is the count of a list the record already holds: its count element
// came after the list, and the count must keep saying how many entries there are.
bool is_list_kind(Kind kind) { return kind == Kind::list || kind == Kind::text_list; }

// The list whose count `member` is, or nullptr.
const Field* list_counted_by(const Table& table, void* record, void* member) {
  for (std::size_t r = 0; r < table.count; ++r) {
    const Field& field = table.rows[r].record;
    if (is_list_kind(field.kind) && field.at_count(record) == member) return &field;
  }
  return nullptr;
}

int take_entry(const Field& field, const xmlNode* child, char* items, int i) {
  if (field.kind == Kind::list) {
    return parse_children(*field.entries, child, entry_at(field, items, i), nullptr);
  }
  const std::unique_ptr<xmlChar, XmlTextFree> content(xmlNodeGetContent(child));
  if (!content) return kFamilyNoMemory;
  text_entry(field, items, i) = text_dup(reinterpret_cast<const char*>(content.get()));
  return text_entry(field, items, i) == nullptr ? kFamilyNoMemory : 0;
}

// Memory follows the entries that came, never the announced count alone; the count
// then says how many the list holds.
int take_list(const Field& field, const xmlNode* element, void* record) {
  const int announced = int_at(field.at_count, record);
  if (announced <= 0) return 1;  // no count yet: the list is skipped
  int present = 0;
  for (const xmlNode* child = xmlFirstElementChild(const_cast<xmlNode*>(element));
       child != nullptr && present < announced;
       child = xmlNextElementSibling(const_cast<xmlNode*>(child))) {
    if (is_entry(child, field.entry)) ++present;
  }
  if (present < announced) {
    KV_TRACE("list %s: count %d, %d entries came", field.entry != nullptr ? field.entry : "",
             announced, present);
  }
  release_list(field, record);  // an earlier list of the same element goes
  if (present == 0) return 1;
  auto* items = static_cast<char*>(cleared(static_cast<std::size_t>(present) * entry_size(field)));
  if (items == nullptr) return kFamilyNoMemory;
  set_items(field, record, items);
  int_at(field.at_count, record) = present;
  int filled = 0;
  for (const xmlNode* child = xmlFirstElementChild(const_cast<xmlNode*>(element));
       child != nullptr && filled < present;
       child = xmlNextElementSibling(const_cast<xmlNode*>(child))) {
    if (!is_entry(child, field.entry)) continue;
    if (take_entry(field, child, items, filled) < 0) return kFamilyNoMemory;
    ++filled;
  }
  return 1;
}

bool is_text_kind(Kind kind) {
  return kind == Kind::text || kind == Kind::fixed_text || kind == Kind::integer ||
         kind == Kind::base64;
}

// One row taking one element into the record and the store.
int take_row(const Table& table, const Row& row, const xmlNode* element, void* record,
             void* store) {
  if (record != nullptr && is_list_kind(row.record.kind)) {
    return take_list(row.record, element, record);
  }
  bool to_record = record != nullptr && is_text_kind(row.record.kind);
  const Field* counted = to_record && row.record.kind == Kind::integer
                             ? list_counted_by(table, record, row.record.at(record))
                             : nullptr;
  // A count that arrives after its list is left as the list made it.
  if (counted != nullptr && items_at(*counted, record) != nullptr) to_record = false;
  const bool to_store = store != nullptr && is_text_kind(row.store.kind);
  if (!to_record && !to_store) return 0;
  const std::unique_ptr<xmlChar, XmlTextFree> content(xmlNodeGetContent(element));
  if (!content) return kFamilyNoMemory;
  const char* text = reinterpret_cast<const char*>(content.get());
  if (to_record && take_text(row.record, record, text) < 0) return kFamilyNoMemory;
  if (to_record && counted != nullptr) {
    int& count = int_at(counted->at_count, record);
    count = std::max(count, 0);
  }
  if (to_store && take_text(row.store, store, text) < 0) return kFamilyNoMemory;
  return 0;
}

bool build_field(const Row& row, const void* record, RequestDocument& document, xmlNode* parent) {
  void* base = const_cast<void*>(record);
  const Field& field = row.record;
  switch (field.kind) {
    case Kind::text: {
      const char* text = text_at(field, base);
      return text == nullptr || document.add(row.element, text, parent) != nullptr;
    }
    case Kind::fixed_text: {
      const auto* chars = static_cast<const char*>(field.at(base));
      const std::string text(chars, strnlen(chars, field.size));
      return document.add(row.element, text.c_str(), parent) != nullptr;
    }
    case Kind::integer:
      return document.add(row.element, int_at(field.at, base), parent) != nullptr;
    case Kind::literal:
      return document.add(row.element, field.literal, parent) != nullptr;
    case Kind::base64: {
      const unsigned char* data = bytes_at(field, base);
      const int length = int_at(field.at_count, base);
      if (data == nullptr || length <= 0) return true;
      char* encoded = nullptr;
      const int size = base64_encode(data, length, &encoded);
      const std::unique_ptr<char, MallocFree> owner(encoded);
      if (size < 0) return false;
      return size == 0 || document.add(row.element, encoded, parent) != nullptr;
    }
    case Kind::list:
    case Kind::text_list: {
      char* items = items_at(field, base);
      const int count = int_at(field.at_count, base);
      if (items == nullptr || count <= 0) return true;
      xmlNode* list = document.add_element(row.element, parent);
      if (list == nullptr) return false;
      for (int i = 0; i < count; ++i) {
        if (field.kind == Kind::text_list) {
          const char* text = text_entry(field, items, i);
          if (document.add(field.entry, text != nullptr ? text : "", list) == nullptr) return false;
          continue;
        }
        xmlNode* entry = document.add_element(field.entry, list);
        if (entry == nullptr ||
            !build_children(*field.entries, entry_at(field, items, i), document, entry)) {
          return false;
        }
      }
      return true;
    }
    case Kind::none:
      return true;
  }
  return true;
}

}  // namespace

char* text_dup(const char* text) {
  if (text == nullptr) return nullptr;
  const std::size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(KV_MALLOC(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

int take_text(const Field& field, void* base, const char* text) {
  const char* value = text != nullptr ? text : "";
  switch (field.kind) {
    case Kind::text: {
      char* copy = text_dup(value);
      if (copy == nullptr) return kFamilyNoMemory;
      KV_FREE(text_at(field, base));
      text_at(field, base) = copy;
      return 0;
    }
    case Kind::fixed_text:
      utf8_copy(static_cast<char*>(field.at(base)), field.size, value);
      return 0;
    case Kind::integer:
      int_at(field.at, base) = number_of(value);
      return 0;
    case Kind::base64: {
      if (value[0] == '\0') return 0;
      unsigned char* decoded = nullptr;
      const int size = base64_decode(value, &decoded);
      const std::unique_ptr<unsigned char, MallocFree> owner(decoded);
      if (size < 0) return kFamilyNoMemory;
      if (size == 0) return 0;  // only data replaces what an earlier element gave
      auto* copy = static_cast<unsigned char*>(KV_MALLOC(static_cast<std::size_t>(size)));
      if (copy == nullptr) return kFamilyNoMemory;
      std::memcpy(copy, decoded, static_cast<std::size_t>(size));
      KV_FREE(bytes_at(field, base));
      bytes_at(field, base) = copy;
      int_at(field.at_count, base) = size;
      return 0;
    }
    case Kind::none:
    case Kind::list:
    case Kind::text_list:
    case Kind::literal:
      return 0;
  }
  return 0;
}

int take_element(const Table& table, const xmlNode* element, void* record, void* store) {
  if (element == nullptr || element->name == nullptr) return 0;
  if (table.hooks.parse != nullptr) {
    const int taken = table.hooks.parse(element, record, store);
    if (taken != 0) return taken;
  }
  int taken = 0;
  for (std::size_t r = 0; r < table.count; ++r) {
    const Row& row = table.rows[r];
    if (xmlStrcmp(element->name, x(row.element)) != 0) continue;
    if (take_row(table, row, element, record, store) < 0) return kFamilyNoMemory;
    taken = 1;
  }
  return taken;
}

int parse_children(const Table& table, const xmlNode* parent, void* record, void* store) {
  int result = 0;
  for (const xmlNode* child = parent != nullptr ? xmlFirstElementChild(const_cast<xmlNode*>(parent))
                                                : nullptr;
       child != nullptr && result == 0;
       child = xmlNextElementSibling(const_cast<xmlNode*>(child))) {
    if (take_element(table, child, record, store) < 0) result = kFamilyNoMemory;
  }
  return result;
}

bool build_children(const Table& table, const void* record, RequestDocument& document,
                    xmlNode* parent) {
  for (std::size_t r = 0; r < table.count; ++r) {
    if (!build_field(table.rows[r], record, document, parent)) return false;
  }
  return table.hooks.build == nullptr || table.hooks.build(record, document, parent);
}

std::string build_document(const Table& table, const void* record) {
  if (record == nullptr) return {};
  RequestDocument document(table.mc);
  if (!document.ok() || !build_children(table, record, document, document.root())) return {};
  if (table.mc == RequestDocument::Mc::later && document.add_mc() == nullptr) return {};
  return document.serialise();
}

void* new_record(const Table& table) { return cleared(table.record_size); }

void* copy_record(const Table& table, const void* record) {
  if (record == nullptr) return nullptr;
  void* copy = new_record(table);
  if (copy == nullptr) return nullptr;
  if (!copy_fields(table, record, copy)) {
    release_record(table, copy);
    return nullptr;
  }
  return copy;
}

void release_entries(const Table& table, void* items, int count) {
  if (items == nullptr) return;
  auto* bytes = static_cast<char*>(items);
  for (int i = 0; i < count; ++i) {
    release_fields(table, bytes + static_cast<std::size_t>(i) * table.record_size);
  }
  KV_FREE(items);
}

void release_record(const Table& table, void* record) {
  if (record == nullptr) return;
  release_fields(table, record);
  KV_FREE(record);
}

}  // namespace kv::dm
