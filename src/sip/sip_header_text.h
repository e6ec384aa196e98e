// Texts from callers that go into header lines: display names quoted with their
// quotes and backslashes escaped, user parts and hosts only of URI characters,
// so that no value can end a header line or start another.
#pragma once

#include <string>
#include <string_view>

#include "sip/sip_callbacks.h"

namespace kv::sip {

// "name" with '"' and '\' escaped; false when the name holds a control character.
bool quoted_display_name(std::string_view name, std::string& out);
// Whether `user` is a non-empty user part made only of URI characters.
bool uri_user_ok(std::string_view user);
// Whether `host` is a non-empty host name, IPv4 or bracketed IPv6 address.
bool uri_host_ok(std::string_view host);

// The To text of a request to `peer`: "\"name\" <sip:user@host>", or
// "<sip:user@host>" without a display name; an empty host becomes
// `default_host`. False when a part cannot be written safely.
bool peer_to_text(const t_sip_peer& peer, const char* default_host, std::string& out);

}  // namespace kv::sip
