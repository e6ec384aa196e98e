// The matching keys and the status line of any received text: whatever parses
// gives the same keys for itself and for its copy, and a key never comes from
// a message without the fields it is made of.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sip/stack/osip_headers.h"
#include "sip/stack/status_line.h"
#include "sip/stack/transaction_key.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = parser_init() == 0;
  if (!ready || size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const int status = kv::sipstack::answer_status(text);
  if (status != 0 && (status < 100 || status > 699)) std::abort();
  osip_message_t* msg = nullptr;
  if (osip_message_init(&msg) != 0) return 0;
  if (osip_message_parse(msg, text.c_str(), text.size()) == 0) {
    const std::string server = kv::sipstack::server_key(msg);
    const std::string client = kv::sipstack::client_key(msg);
    if (!server.empty() && (osip_list_get(&msg->vias, 0) == nullptr || msg->cseq == nullptr))
      std::abort();
    osip_message_t* copy = nullptr;
    if (osip_message_clone(msg, &copy) == 0) {
      if (kv::sipstack::server_key(copy) != server || kv::sipstack::client_key(copy) != client)
        std::abort();
      osip_message_free(copy);
    }
  }
  osip_message_free(msg);
  return 0;
}
