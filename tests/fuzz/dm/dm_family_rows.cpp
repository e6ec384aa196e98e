// A "Response" through the parse and the release of one request-type row with a family,
// the row picked by the first byte; a family joins by taking its row in the table.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dm/dm_request_types.h"
#include "dm/dm_xml.h"
#include "foundation/mem.h"

namespace {

// Zero-filled and larger than any request record, so every family reads its own
// members as a fresh record's: NULL texts, zero numbers.
constexpr std::size_t kRecordBlock = 4096;

const std::vector<const kv::dm::RequestType*>& family_rows() {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || family_rows().empty()) return 0;
  const kv::dm::Family& family = *family_rows()[data[0] % family_rows().size()]->family;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const kv::dm::XmlDoc doc = kv::dm::parse_reply(text.c_str());
  const xmlNode* response = kv::dm::response_root(doc.get());

  void* record = KV_MALLOC(kRecordBlock);
  if (record == nullptr) return 0;
  std::memset(record, 0, kRecordBlock);
  void* result = family.make_result(record);
  if (result != nullptr && response != nullptr) (void)family.parse(response, result, record);
  if (result != nullptr) family.release(result);
  if (result == record) return 0;
  if (family.release_record != nullptr) {
    family.release_record(record);
  } else {
    KV_FREE(record);
  }
  return 0;
}
