#include "sip/stack/challenge.h"

#include <osipparser2/osip_parser.h>

#include <cstdio>
#include <string>

#include "foundation/random.h"
#include "sip/stack/digest.h"

namespace kv::sipstack {
namespace {

std::string unquoted(const char* text) {
  std::string value = text != nullptr ? text : "";
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  return value;
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Whether a qop list ("auth,auth-int") offers "auth" itself.
bool offers_auth(const std::string& list) {
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::size_t first = start;
    std::size_t last = end;
    while (first < last && (list[first] == ' ' || list[first] == '\t')) ++first;
    while (last > first && (list[last - 1] == ' ' || list[last - 1] == '\t')) --last;
    if (list.compare(first, last - first, "auth") == 0) return true;
    start = end + 1;
  }
  return false;
}

// The request-URI as the digest covers it.
bool uri_text(const osip_message_t* request, std::string& out) {
  char* text = nullptr;
  if (request->req_uri == nullptr || osip_uri_to_str(request->req_uri, &text) != 0) return false;
  out = text;
  osip_free(text);
  return true;
}

// Adds a header made of the given values; 0 or -1.
int add_header(osip_message_t* request, bool proxy, std::string_view username,
               std::string_view realm, std::string_view nonce, const std::string& uri,
               const std::string& response, const char* opaque, const std::string& cnonce,
               const std::string& nc) {
  osip_authorization_t* header = nullptr;
  if (osip_authorization_init(&header) != 0) return -1;
  osip_authorization_set_auth_type(header, osip_strdup("Digest"));
  osip_authorization_set_username(header, osip_strdup(quoted(username).c_str()));
  osip_authorization_set_realm(header, osip_strdup(quoted(realm).c_str()));
  osip_authorization_set_nonce(header, osip_strdup(quoted(nonce).c_str()));
  osip_authorization_set_uri(header, osip_strdup(quoted(uri).c_str()));
  osip_authorization_set_response(header, osip_strdup(quoted(response).c_str()));
  osip_authorization_set_algorithm(header, osip_strdup("MD5"));
  if (!cnonce.empty()) {
    osip_authorization_set_cnonce(header, osip_strdup(quoted(cnonce).c_str()));
    osip_authorization_set_message_qop(header, osip_strdup("auth"));
    osip_authorization_set_nonce_count(header, osip_strdup(nc.c_str()));
  }
  if (opaque != nullptr && *opaque != '\0')
    osip_authorization_set_opaque(header, osip_strdup(opaque));
  osip_list_add(proxy ? &request->proxy_authorizations : &request->authorizations, header, -1);
  osip_message_force_update(request);
  return 0;
}

}  // namespace

bool read_challenge(const osip_message_t* answer, Challenge& out) {
  if (answer == nullptr || (answer->status_code != 401 && answer->status_code != 407)) return false;
  const bool proxy = answer->status_code == 407;
  auto* challenge = static_cast<osip_www_authenticate_t*>(
      osip_list_get(proxy ? &answer->proxy_authenticates : &answer->www_authenticates, 0));
  if (challenge == nullptr || challenge->auth_type == nullptr ||
      osip_strcasecmp(challenge->auth_type, "Digest") != 0)
    return false;
  const std::string nonce = unquoted(challenge->nonce);
  const std::string algorithm = unquoted(challenge->algorithm);
  const bool qop_given = challenge->qop_options != nullptr;
  const bool qop_auth = qop_given && offers_auth(unquoted(challenge->qop_options));
  if (nonce.empty() || (!algorithm.empty() && osip_strcasecmp(algorithm.c_str(), "MD5") != 0) ||
      (qop_given && !qop_auth))
    return false;
  out = Challenge{};
  out.proxy = proxy;
  out.realm = unquoted(challenge->realm);
  out.nonce = nonce;
  out.opaque = challenge->opaque != nullptr ? challenge->opaque : "";
  out.qop_auth = qop_auth;
  return true;
}

int add_challenge_credentials(osip_message_t* request, Challenge& challenge,
                              std::string_view userid, std::string_view password) {
  std::string uri;
  if (request == nullptr || request->sip_method == nullptr || !uri_text(request, uri)) return -1;
  std::string response;
  std::string cnonce;
  std::string nc;
  ++challenge.nonce_count;
  if (challenge.qop_auth) {
    char text[24];
    std::snprintf(text, sizeof text, "%08x%08x", kv::random::next_u32(), kv::random::next_u32());
    cnonce = text;
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(challenge.nonce_count));
    nc = text;
    response = digest_response_auth(userid, challenge.realm, password, request->sip_method, uri,
                                    challenge.nonce, nc, cnonce);
  } else {
    response = digest_response(userid, challenge.realm, password, request->sip_method, uri,
                               challenge.nonce);
  }
  return add_header(request, challenge.proxy, userid, challenge.realm, challenge.nonce, uri,
                    response, challenge.opaque.c_str(), cnonce, nc);
}

int add_preemptive_authorization(osip_message_t* request, std::string_view username,
                                 std::string_view realm, std::string_view password) {
  std::string uri;
  if (request == nullptr || request->sip_method == nullptr || !uri_text(request, uri)) return -1;
  const std::string response =
      digest_response(username, realm, password, request->sip_method, uri, "");
  return add_header(request, false, username, realm, "", uri, response, nullptr, "", "");
}

}  // namespace kv::sipstack
