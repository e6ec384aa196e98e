#include "sip/sip_header_text.h"

#include <cstring>

namespace kv::sip {
namespace {

bool alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The characters a field of `size` bytes holds, up to its NUL.
std::string_view field(const char* text, std::size_t size) {
  return std::string_view(text, strnlen(text, size));
}

}  // namespace

bool quoted_display_name(std::string_view name, std::string& out) {
  out = "\"";
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return true;
}

bool uri_user_ok(std::string_view user) {
  if (user.empty()) return false;
  for (const char c : user) {
    if (!alnum(c) && std::strchr("-_.!~*'()%&=+$,;?/", c) == nullptr) return false;
  }
  return true;
}

bool uri_host_ok(std::string_view host) {
  if (host.empty()) return false;
  for (const char c : host) {
    if (!alnum(c) && std::strchr("-.:[]", c) == nullptr) return false;
  }
  return true;
}

bool peer_to_text(const t_sip_peer& peer, const char* default_host, std::string& out) {
  const std::string_view user = field(peer.username, sizeof peer.username);
  std::string_view host = field(peer.host, sizeof peer.host);
  if (host.empty() && default_host != nullptr) host = default_host;
  const std::string_view name = field(peer.displayname, sizeof peer.displayname);
  std::string quoted;
  if (!uri_user_ok(user) || !uri_host_ok(host) || !quoted_display_name(name, quoted)) return false;
  out = "<sip:" + std::string(user) + "@" + std::string(host) + ">";
  if (!name.empty()) out = quoted + " " + out;
  return true;
}

}  // namespace kv::sip
