// The UDP receive path: restore a datagram, then parse it as the stack does and
// find where an answer would go.
#include <cstddef>
#include <cstdint>

#include "sip/stack/osip_headers.h"
#include "sip/stack/response_destination.h"
#include "sip/stack/transport_udp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    parser_init();
    return true;
  }();
  (void)ready;
  char text[3001];
  std::size_t text_len = 0;
  if (kv::sipstack::restore_datagram(data, size, text, sizeof text, text_len) !=
      kv::sipstack::Datagram::message)
    return 0;
  osip_event_t* event = osip_parse(text, text_len);
  if (event != nullptr) {
    if (event->sip != nullptr && MSG_IS_RESPONSE(event->sip)) {
      kv::sipstack::Destination to;
      kv::sipstack::response_destination(event->sip, to);
    }
    osip_event_free(event);
  }
  return 0;
}
