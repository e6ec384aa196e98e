// A "Response" through the parse and the release of one request-type row with a family,
// the row picked by the first byte; a family joins by taking its row in the table.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dm/dm_xml.h"
#include "tests/fuzz/dm/family_rows.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& rows = kv::fuzz::family_rows();
  if (size == 0 || rows.empty()) return 0;
  const kv::dm::Family& family = *rows[data[0] % rows.size()]->family;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const kv::dm::XmlDoc doc = kv::dm::parse_reply(text.c_str());
  const xmlNode* response = kv::dm::response_root(doc.get());

  void* record = kv::fuzz::new_request_record();
  if (record == nullptr) return 0;
  void* result = family.make_result(record);
  if (result != nullptr && response != nullptr) (void)family.parse(response, result, record);
  kv::fuzz::release_exchange(family, result, record);
  return 0;
}
