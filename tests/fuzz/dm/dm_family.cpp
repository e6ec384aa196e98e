// Replies read through a family table with every kind of row (a list of entries that
// holds its own list, fixed texts, Base64 bytes, a store), then copied, rebuilt as a
// request and released.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dm/dm_family.h"
#include "dm/dm_xml.h"

namespace {

struct Leaf {
  char* text;
  char tag[4];
};

struct Entry {
  char* name;
  int count;
  Leaf* leaves;
  unsigned char* data;
  int length;
};

struct Record {
  char* title;
  char code[6];
  int level;
  int count;
  Entry* entries;
  unsigned char* photo;
  int photo_len;
};

struct Store {
  char title[5];
  int level;
};

constexpr auto kLeafRows = kv::dm::rows<Leaf>({
    {"text", kv::dm::text<&Leaf::text>},
    {"tag", kv::dm::fixed_text<&Leaf::tag>},
});
constexpr kv::dm::TableOf<Leaf> kLeafTable = kv::dm::table(kLeafRows);

constexpr auto kEntryRows = kv::dm::rows<Entry>({
    {"name", kv::dm::text<&Entry::name>},
    {"count", kv::dm::integer<&Entry::count>},
    {"leaves", kv::dm::list<&Entry::count, &Entry::leaves>(kLeafTable, nullptr)},
    {"data", kv::dm::base64<&Entry::data, &Entry::length>},
});
constexpr kv::dm::TableOf<Entry> kEntryTable = kv::dm::table(kEntryRows);

constexpr auto kRows = kv::dm::rows<Record, Store>({
    {"title", kv::dm::text<&Record::title>, kv::dm::fixed_text<&Store::title>},
    {"code", kv::dm::fixed_text<&Record::code>},
    {"level", kv::dm::integer<&Record::level>, kv::dm::integer<&Store::level>},
    {"count", kv::dm::integer<&Record::count>},
    {"entries", kv::dm::list<&Record::count, &Record::entries>(kEntryTable, "entry")},
    {"photo", kv::dm::base64<&Record::photo, &Record::photo_len>},
    {"kind", kv::dm::literal("1")},
});
constexpr kv::dm::TableOf<Record, Store> kTable = kv::dm::table(kRows);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const kv::dm::XmlDoc doc = kv::dm::parse_reply(text.c_str());
  Store store{};
  Record* record = kv::dm::new_record(kTable);
  if (record == nullptr) return 0;
  (void)kv::dm::parse_children(kTable, kv::dm::response_root(doc.get()), record, &store);
  Record* copy = kv::dm::copy_record(kTable, static_cast<const Record*>(record));
  (void)kv::dm::build_document(kTable, copy);
  kv::dm::release_record(kTable, copy);
  kv::dm::release_record(kTable, record);
  return 0;
}
