// Reply frames and "Response" documents from the network: the frame reader, the
// decipher step, and the server-configuration parse into the store and a record.
// The first byte picks the layer, so plain documents reach the parser without
// having to survive the cipher.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "dm/dm_core.h"
#include "dm/dm_family.h"
#include "dm/dm_frame.h"
#include "dm/dm_server_cfg.h"
#include "dm/dm_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const bool ready = [] {
    dm_init("127.0.0.1", 1);
    return true;
  }();
  (void)ready;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    int status = 0;
    char* document = nullptr;
    (void)kv::dm::reply_status(input);
    dm_Util_DmResponseParse(input.data(), static_cast<int>(input.size()), &status, &document);
    std::free(document);
    document = nullptr;
    if (kv::dm::decode_reply(input, &status, &document)) std::free(document);
  } else {
    const std::string text(input.begin(), input.end());
    const kv::dm::XmlDoc doc = kv::dm::parse_reply(text.c_str());
    auto* cfg = static_cast<t_dm_server_cfg*>(kv::dm::new_record(kv::dm::server_cfg_table()));
    dm_Util_ServerCfgParse(kv::dm::response_root(doc.get()), cfg);
    dm_Util_ServerCfgFree(cfg);
    (void)dm_get_server_cfg();
  }
  return 0;
}
