#include "sip/stack/response_destination.h"

#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>

#include <cstdlib>

namespace kv::sipstack {
namespace {

// The value of a Via parameter, or null when absent; "" when present without value.
const char* via_param(osip_via_t* via, const char* name) {
  osip_generic_param_t* param = nullptr;
  if (osip_via_param_get_byname(via, const_cast<char*>(name), &param) != 0 || param == nullptr)
    return nullptr;
  return param->gvalue != nullptr ? param->gvalue : "";
}

int parse_port(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return (*end == '\0' && value > 0 && value <= 65535) ? static_cast<int>(value) : 0;
}

}  // namespace

bool response_destination(osip_message* response, Destination& out) {
  osip_via_t* via =
      response != nullptr ? static_cast<osip_via_t*>(osip_list_get(&response->vias, 0)) : nullptr;
  bool found = false;
  if (via != nullptr && via->host != nullptr) {
    const char* maddr = via_param(via, "maddr");
    const char* received = via_param(via, "received");
    if (maddr != nullptr && *maddr != '\0') {
      out.host = maddr;
    } else if (received != nullptr && *received != '\0') {
      out.host = received;
    } else {
      out.host = via->host;
    }
    int port = parse_port(via_param(via, "rport"));
    if (port == 0) port = parse_port(via->port);
    out.port = port != 0 ? port : kDefaultSipPort;
    found = true;
  }
  return found;
}

}  // namespace kv::sipstack
