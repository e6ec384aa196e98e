// The SIP datagram frame as a test peer reads and writes it: "mc=1;" checked
// here; the QuickLZ block is restored by the peers' own reader and written by
// the foundation's block writer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv::test {

class SipUdpPeer;

// The text of an "mc=1;" datagram (its trailing NUL kept); nullopt when the
// prefix is not exactly "mc=1;" or the block does not restore.
std::optional<std::string> sip_wire_decode(const std::vector<std::uint8_t>& datagram);
bool sip_wire_is_framed(const std::vector<std::uint8_t>& datagram);
std::vector<std::uint8_t> sip_wire_encode(const std::string& text);

// The header line of `name` in a SIP text, without its line end; "" when absent.
std::string sip_header_line(const std::string& text, const std::string& name);
// An answer to `request` as a peer writes it: its Via, From, To (with a tag),
// Call-ID and CSeq echoed, then `extra` header lines and no body.
std::string sip_answer_of(const std::string& request, const std::string& status_line,
                          const std::string& extra = "");

// The tag of a From or To header line; "" without one.
std::string sip_tag_in(const std::string& header_line);
// An answer to `request` as a peer writes it, with `body` as SDP when not empty:
// its To gets `tag` unless it has one already.
std::string sip_answer_with_body(const std::string& request, const std::string& status_line,
                                 const std::string& extra, const std::string& body,
                                 const std::string& tag);

// The next framed SIP text `peer` receives within `limit` whose first line
// starts with `start`, "" when none; the others go to `skipped` when given.
std::string sip_receive_starting(SipUdpPeer& peer, const std::string& start,
                                 std::chrono::milliseconds limit,
                                 std::vector<std::string>* skipped = nullptr);

}  // namespace kv::test
