// A "Response" through the parse and the release of one request-type row with a family,
// the row picked by the first byte; a family joins by taking its row in the table.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/dm/family_rows.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& rows = kv::fuzz::family_rows();
  if (size == 0 || rows.empty()) return 0;
  const kv::dm::Family& family = *rows[data[0] % rows.size()]->family;
  const kv::fuzz::Exchange exchange = kv::fuzz::read_reply(family, data, size);
  if (exchange.record == nullptr) return 0;
  kv::fuzz::release_exchange(family, exchange.result, exchange.record);
  return 0;
}
