// What the fuzz targets over request families share: the rows of the request-type table
// that have a family (the first byte of an input picks one), and the request record such
// a target hands the family and gives back afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dm/dm_request_types.h"
#include "dm/dm_xml.h"
#include "foundation/mem.h"

namespace kv::fuzz {

inline const std::vector<const kv::dm::RequestType*>& family_rows() {
  static const std::vector<const kv::dm::RequestType*> rows = [] {
    std::vector<const kv::dm::RequestType*> out;
    for (int type = 0; type < kDmOperationCount; ++type) {
      const kv::dm::RequestType* row = kv::dm::request_type(type);
      if (row != nullptr && row->family != nullptr) out.push_back(row);
    }
    return out;
  }();
  return rows;
}

// Zero-filled and larger than any request record, so every family reads its own
// members as a fresh record's: NULL texts, zero numbers. NULL without memory.
inline void* new_request_record() {
  constexpr std::size_t kRecordBlock = 4096;
  void* record = KV_MALLOC(kRecordBlock);
  if (record != nullptr) std::memset(record, 0, kRecordBlock);
  return record;
}

// A request record and the family's result made from it, with the "Response" of an
// input (the bytes after the first) read into the result.
struct Exchange {
  void* record = nullptr;  // NULL when there was no memory for it
  void* result = nullptr;
};
inline Exchange read_reply(const kv::dm::Family& family, const std::uint8_t* data,
                           std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const kv::dm::XmlDoc doc = kv::dm::parse_reply(text.c_str());
  const xmlNode* response = kv::dm::response_root(doc.get());
  Exchange out;
  out.record = new_request_record();
  if (out.record == nullptr) return out;
  out.result = family.make_result(out.record);
  if (out.result != nullptr && response != nullptr) {
    (void)family.parse(response, out.result, out.record);
  }
  return out;
}

// Releases the result, then the request record unless the family took it as the result.
inline void release_exchange(const kv::dm::Family& family, void* result, void* record) {
  if (result != nullptr) family.release(result);
  if (result == record) return;
  if (family.release_record != nullptr) {
    family.release_record(record);
  } else {
    KV_FREE(record);
  }
}

}  // namespace kv::fuzz
