// UDP transport: every SIP message leaves as one "mc=1;" compressed datagram;
// received datagrams are restored (plain ones of 8 bytes or more pass as they
// are), and what restores to under 6 bytes is the server's keep-alive.
#include <arpa/inet.h>
#include <netdb.h>
#include <osipparser2/osip_message.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "foundation/msg_codec.h"
#include "foundation/trace.h"
#include "sip/stack/response_destination.h"
#include "sip/stack/stack_internal.h"

namespace kv::sipstack {
namespace {

constexpr int kMinMessage = 6;
constexpr char kKeepAlive[] = "00000";

bool resolve(const std::string& host, int port, sockaddr_in& out) {
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1;
  if (!ok) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0 && found != nullptr) {
      out.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
      ok = true;
    }
    if (found != nullptr) freeaddrinfo(found);
  }
  return ok;
}

bool is_register(osip_transaction_t* tr) {
  return tr != nullptr && tr->orig_request != nullptr && MSG_IS_REQUEST(tr->orig_request) &&
         std::strcmp(tr->orig_request->sip_method, "REGISTER") == 0;
}

}  // namespace

int udp_tl_send_message(Stack& s, osip_transaction_t* tr, const char* text, std::size_t len,
                        const std::string& host, int port) {
  if (s.udp_fd < 0 || text == nullptr) return -1;
  sockaddr_in to{};
  if (!resolve(host, port > 0 ? port : kDefaultSipPort, to)) return -1;
  unsigned char frame[kUdpBuffer];
  int frame_len = kUdpBuffer;
  // The terminating NUL travels too: the server's reader expects it.
  if (len + 1 > static_cast<std::size_t>(kUdpBuffer) ||
      msg_codec_compress(frame, &frame_len, reinterpret_cast<const unsigned char*>(text),
                         static_cast<int>(len + 1)) != 0) {
    KV_TRACE("udp_tl_send_message: message of %zu bytes too long to send", len);
    return -1;
  }
  const ssize_t sent = sendto(s.udp_fd, frame, static_cast<std::size_t>(frame_len), MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&to), sizeof to);
  int result = 0;
  if (sent < 0) {
    result = errno == ECONNREFUSED ? 1 : -1;
  } else if (is_register(tr) && settings_keepalive_ms() > 0) {
    Registration* reg = registration_of_transaction(s, tr->transactionid);
    if (reg != nullptr) {
      reg->learned = to;
      reg->learned_len = sizeof to;
    }
  }
  return result;
}

void udp_tl_read_message(Stack& s) {
  unsigned char datagram[kUdpBuffer];
  unsigned char text[kUdpBuffer];
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  const ssize_t got = recvfrom(s.udp_fd, datagram, kUdpReadMax, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &from_len);
  if (got <= 0) return;
  int text_len = kUdpBuffer - 1;
  if (msg_codec_decompress(text, &text_len, datagram, static_cast<int>(got)) != 0) {
    KV_TRACE("udp_tl_read_message: undecodable datagram of %zd bytes dropped", got);
    return;
  }
  // The sender's NUL is part of the restored text; the parser takes the text only.
  while (text_len > 0 && text[text_len - 1] == '\0') --text_len;
  if (text_len < kMinMessage) {
    KV_TRACE("[SERVER] recv keep alive package from server! len=[%d]", text_len);
    return;
  }
  text[text_len] = '\0';
  char host[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
  incoming_message(s, reinterpret_cast<const char*>(text), static_cast<std::size_t>(text_len),
                   s.udp_fd, host, ntohs(from.sin_port));
}

int udp_tl_keepalive(Stack& s) {
  int result = 0;
  if (s.udp_fd < 0) return result;
  for (const Registration& reg : s.registrations) {
    if (reg.learned_len == 0) continue;
    const ssize_t sent = sendto(s.udp_fd, kKeepAlive, 5, MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&reg.learned), reg.learned_len);
    if (sent <= 0) {
      KV_TRACE("Keep Alive sent on UDP ERROR!!!!!");
      result = -1;
      break;
    }
  }
  return result;
}

}  // namespace kv::sipstack
