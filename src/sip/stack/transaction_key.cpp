#include "sip/stack/transaction_key.h"

#include <osipparser2/osip_parser.h>

#include <cctype>
#include <cstring>

namespace kv::sipstack {
namespace {

constexpr char kCookie[] = "z9hG4bK";

const char* text_or_null(const char* text) {
  return text != nullptr && *text != '\0' ? text : nullptr;
}

const osip_via_t* top_via(const osip_message_t* msg) {
  return static_cast<const osip_via_t*>(osip_list_get(&msg->vias, 0));
}

const char* branch_of(const osip_via_t* via) {
  osip_generic_param_t* branch = nullptr;
  osip_via_param_get_byname(const_cast<osip_via_t*>(via), const_cast<char*>("branch"), &branch);
  return branch != nullptr ? text_or_null(branch->gvalue) : nullptr;
}

const char* from_tag(const osip_message_t* msg) {
  osip_generic_param_t* tag = nullptr;
  if (msg->from != nullptr)
    osip_generic_param_get_byname(&msg->from->gen_params, const_cast<char*>("tag"), &tag);
  return tag != nullptr ? text_or_null(tag->gvalue) : nullptr;
}

// Host names compare without regard to case.
void append_lower(std::string& key, const char* text) {
  for (; *text != '\0'; ++text)
    key += static_cast<char>(std::tolower(static_cast<unsigned char>(*text)));
}

}  // namespace

std::string server_key(const osip_message_t* request) {
  std::string key;
  const osip_via_t* via = request != nullptr ? top_via(request) : nullptr;
  if (via == nullptr || text_or_null(via->host) == nullptr || request->cseq == nullptr ||
      text_or_null(request->cseq->method) == nullptr ||
      text_or_null(request->sip_method) == nullptr)
    return key;
  const char* method = request->cseq->method;
  if (std::strcmp(method, "ACK") == 0) method = "INVITE";
  const char* branch = branch_of(via);
  if (branch != nullptr && std::strncmp(branch, kCookie, sizeof kCookie - 1) == 0) {
    key = "s|";
    key += branch;
  } else {
    const char* tag = from_tag(request);
    if (request->call_id == nullptr || text_or_null(request->call_id->number) == nullptr ||
        text_or_null(request->cseq->number) == nullptr)
      return key;
    key = "o|";
    key += request->call_id->number;
    if (request->call_id->host != nullptr) {
      key += '@';
      key += request->call_id->host;
    }
    key += '|';
    key += request->cseq->number;
    key += '|';
    if (tag != nullptr) key += tag;
  }
  key += '|';
  append_lower(key, via->host);
  key += ':';
  if (text_or_null(via->port) != nullptr) key += via->port;
  key += '|';
  key += method;
  return key;
}

std::string client_key(const osip_message_t* message) {
  std::string key;
  const osip_via_t* via = message != nullptr ? top_via(message) : nullptr;
  const char* branch = via != nullptr ? branch_of(via) : nullptr;
  if (branch == nullptr || message->cseq == nullptr ||
      text_or_null(message->cseq->method) == nullptr)
    return key;
  key = "c|";
  key += branch;
  key += '|';
  key += message->cseq->method;
  return key;
}

}  // namespace kv::sipstack
