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
#include "sip/stack/transport_udp.h"

namespace kv::sipstack {
namespace {

constexpr int kMinMessage = 6;
constexpr char kKeepAlive[] = "00000";

// Numbers, or a name of our own next hops that the resolver found; nothing is
// looked up here. `numeric_only`: the name came from the network (an answer's
// Via) and is never taken.
bool resolve(const Stack& s, const std::string& host, int port, bool numeric_only,
             sockaddr_in& out) {
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<std::uint16_t>(port));
  return inet_aton(host.c_str(), &out.sin_addr) != 0 ||
         (!numeric_only && s.hops.known(host, out.sin_addr));
}

bool is_register(osip_transaction_t* tr) {
  return tr != nullptr && tr->orig_request != nullptr && MSG_IS_REQUEST(tr->orig_request) &&
         std::strcmp(tr->orig_request->sip_method, "REGISTER") == 0;
}

}  // namespace

int udp_tl_send_message(Stack& s, osip_transaction_t* tr, const char* text, std::size_t len,
                        const std::string& host, int port, bool numeric_only) {
  if (s.udp_fd < 0 || text == nullptr) return -1;
  sockaddr_in to{};
  if (!resolve(s, host, port > 0 ? port : kDefaultSipPort, numeric_only, to)) {
    KV_TRACE("udp_tl_send_message: no address for %s, nothing sent", host.c_str());
    return -1;
  }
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

Datagram restore_datagram(const std::uint8_t* datagram, std::size_t len, char* text,
                          std::size_t text_cap, std::size_t& text_len) {
  text_len = 0;
  if (datagram == nullptr || text == nullptr || text_cap < 2 || len == 0 ||
      len > static_cast<std::size_t>(kUdpReadMax))
    return Datagram::undecodable;
  int restored = static_cast<int>(text_cap - 1);
  if (msg_codec_decompress(reinterpret_cast<unsigned char*>(text), &restored, datagram,
                           static_cast<int>(len)) != 0)
    return Datagram::undecodable;
  // The sender's NUL is part of the restored text; the parser takes the text only.
  while (restored > 0 && text[restored - 1] == '\0') --restored;
  text[restored] = '\0';
  text_len = static_cast<std::size_t>(restored);
  return restored < kMinMessage ? Datagram::keep_alive : Datagram::message;
}

bool udp_tl_read_message(Stack& s) {
  std::uint8_t datagram[kUdpBuffer];
  char text[kUdpBuffer];
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  const ssize_t got = recvfrom(s.udp_fd, datagram, kUdpReadMax, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &from_len);
  if (got <= 0) return false;
  std::size_t text_len = 0;
  switch (restore_datagram(datagram, static_cast<std::size_t>(got), text, sizeof text, text_len)) {
    case Datagram::undecodable:
      KV_TRACE("udp_tl_read_message: undecodable datagram of %zd bytes dropped", got);
      break;
    case Datagram::keep_alive:
      ++s.keep_alives_received;
      KV_TRACE("[SERVER] recv keep alive package from server! len=[%zu]", text_len);
      break;
    case Datagram::message: {
      char host[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
      incoming_message(s, text, text_len, nullptr, host, ntohs(from.sin_port));
      break;
    }
  }
  return true;
}

int udp_keep_alives_received() {
  Stack& s = stack();
  const std::lock_guard lock(s.lock);
  return s.keep_alives_received;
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
