#include "support/sip_wire.h"

#include <cstring>

#include "foundation/quicklz.h"
#include "support/sip_quicklz_reader.h"
#include "support/sip_udp_peer.h"

namespace kv::test {
namespace {

constexpr char kPrefix[] = "mc=1;";
constexpr std::size_t kPrefixLen = 5;
constexpr std::size_t kMaxText = 65536;

}  // namespace

bool sip_wire_is_framed(const std::vector<std::uint8_t>& datagram) {
  return datagram.size() > kPrefixLen && std::memcmp(datagram.data(), kPrefix, kPrefixLen) == 0;
}

std::optional<std::string> sip_wire_decode(const std::vector<std::uint8_t>& datagram) {
  std::optional<std::string> text;
  if (sip_wire_is_framed(datagram)) {
    const auto restored = sip_quicklz_restore(
        std::span(datagram.data() + kPrefixLen, datagram.size() - kPrefixLen), kMaxText);
    if (restored.has_value()) text = std::string(restored->begin(), restored->end());
  }
  return text;
}

std::vector<std::uint8_t> sip_wire_encode(const std::string& text) {
  std::vector<std::uint8_t> out(kPrefixLen + text.size() + kv::qlz::kMaxOverhead);
  std::memcpy(out.data(), kPrefix, kPrefixLen);
  const std::size_t block =
      kv::qlz::compress(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                        std::span(out.data() + kPrefixLen, out.size() - kPrefixLen));
  out.resize(block == 0 ? 0 : kPrefixLen + block);
  return out;
}

std::string sip_header_line(const std::string& text, const std::string& name) {
  const std::size_t at = text.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const std::size_t start = at + 2;
  return text.substr(start, text.find("\r\n", start) - start);
}

std::string sip_answer_of(const std::string& request, const std::string& status_line,
                          const std::string& extra) {
  return "SIP/2.0 " + status_line + "\r\n" + sip_header_line(request, "Via") + "\r\n" +
         sip_header_line(request, "From") + "\r\n" + sip_header_line(request, "To") +
         ";tag=r1\r\n" + sip_header_line(request, "Call-ID") + "\r\n" +
         sip_header_line(request, "CSeq") + "\r\n" + extra + "Content-Length: 0\r\n\r\n";
}

std::string sip_tag_in(const std::string& header_line) {
  const auto at = header_line.find("tag=");
  if (at == std::string::npos) return "";
  const auto end = header_line.find_first_of(";>\r\n ", at + 4);
  return header_line.substr(at + 4, end == std::string::npos ? std::string::npos : end - at - 4);
}

std::string sip_answer_with_body(const std::string& request, const std::string& status_line,
                                 const std::string& extra, const std::string& body,
                                 const std::string& tag) {
  std::string to = sip_header_line(request, "To");
  if (to.find("tag=") == std::string::npos) to += ";tag=" + tag;
  std::string text = "SIP/2.0 " + status_line + "\r\n" + sip_header_line(request, "Via") + "\r\n" +
                     sip_header_line(request, "From") + "\r\n" + to + "\r\n" +
                     sip_header_line(request, "Call-ID") + "\r\n" +
                     sip_header_line(request, "CSeq") + "\r\n" + extra;
  if (!body.empty()) text += "Content-Type: application/sdp\r\n";
  return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string sip_receive_starting(SipUdpPeer& peer, const std::string& start,
                                 std::chrono::milliseconds limit,
                                 std::vector<std::string>* skipped) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    const auto datagram = peer.receive(std::chrono::milliseconds(50));
    if (!datagram) continue;
    const auto text = sip_wire_decode(datagram->bytes);
    if (!text) continue;
    if (text->rfind(start, 0) == 0) return *text;
    if (skipped != nullptr) skipped->push_back(*text);
  }
  return "";
}

}  // namespace kv::test
