// The SIP transport: the compressed send and restoring parse of a typical
// REGISTER, and request/answer round trips through the stack on loopback.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "foundation/msg_codec.h"
#include "sip/stack/osip_headers.h"
#include "sip/stack/sip_stack.h"
#include "sip/stack/transport_udp.h"
#include "support/loopback.h"

namespace {

const std::string kRegister =
    "REGISTER sip:poc.kestrivox.net SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.168.1.20:6096;rport;branch=z9hG4bK1f3a9c2e7b\r\n"
    "Route: <sip:10.0.0.9;lr>\r\n"
    "From: \"alice\" <sip:13800000001@poc.kestrivox.net>;tag=8a7d6c5b4a\r\n"
    "To: \"alice\" <sip:13800000001@poc.kestrivox.net>\r\n"
    "Call-ID: 5f4e3d2c1b0a99887766@192.168.1.20\r\n"
    "CSeq: 20 REGISTER\r\n"
    "Contact: <sip:13800000001@192.168.1.20:6096>\r\n"
    "Authorization: Digest username=\"13800000001@poc.kestrivox.net\", "
    "realm=\"poc.kestrivox.net\", nonce=\"\", uri=\"sip:poc.kestrivox.net\", "
    "response=\"0123456789abcdef0123456789abcdef\", algorithm=MD5\r\n"
    "Max-Forwards: 70\r\n"
    "User-Agent: Vu-orb Client v1.0\r\n"
    "Expires: 360\r\n"
    "Content-Length: 0\r\n\r\n";

void BM_CompressAndParseRegister(benchmark::State& state) {
  parser_init();
  unsigned char frame[3001];
  char text[3001];
  for (auto _ : state) {
    int frame_len = sizeof frame;
    msg_codec_compress(frame, &frame_len, reinterpret_cast<const unsigned char*>(kRegister.c_str()),
                       static_cast<int>(kRegister.size() + 1));
    std::size_t text_len = 0;
    kv::sipstack::restore_datagram(frame, static_cast<std::size_t>(frame_len), text, sizeof text,
                                   text_len);
    osip_event_t* event = osip_parse(text, text_len);
    benchmark::DoNotOptimize(event);
    osip_event_free(event);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRegister.size()));
}
BENCHMARK(BM_CompressAndParseRegister);

// One OPTIONS from a plain peer, its event, our 200, and the peer's receipt.
void BM_RoundTripsThroughTheStack(benchmark::State& state) {
  int stack_port = 0;
  const int stack_fd = kv::test::bind_loopback(SOCK_DGRAM, &stack_port);
  int peer_port = 0;
  const int peer_fd = kv::test::bind_loopback(SOCK_DGRAM, &peer_port);
  eXosip_init();
  eXosip_set_option(SIP_OPT_IPV4_FOR_VIA, "127.0.0.1");
  eXosip_set_socket(SIP_TRANSPORT_UDP, stack_fd, stack_port);
  const sockaddr_in to = kv::test::loopback_address(stack_port);
  char reply[4096];
  long n = 0;
  for (auto _ : state) {
    const std::string id = std::to_string(++n);
    const std::string request =
        "OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
        std::to_string(peer_port) + ";rport;branch=z9hG4bK" + id +
        "\r\nFrom: <sip:peer@127.0.0.1>;tag=p\r\nTo: <sip:alice@127.0.0.1>"
        "\r\nCall-ID: " +
        id +
        "\r\nCSeq: 1 OPTIONS\r\n"
        "Content-Length: 0\r\n\r\n";
    sendto(peer_fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to),
           sizeof to);
    eXosip_event_t* event = eXosip_event_wait(5000);
    if (event == nullptr) {
      state.SkipWithError("no event from the stack");
      break;
    }
    eXosip_lock();
    eXosip_message_send_answer(event->tid, 200, nullptr);
    eXosip_unlock();
    eXosip_event_free(event);
    pollfd p{peer_fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) {
      state.SkipWithError("no answer from the stack");
      break;
    }
    benchmark::DoNotOptimize(recv(peer_fd, reply, sizeof reply, 0));
  }
  state.SetItemsProcessed(state.iterations());
  eXosip_quit();
  close(peer_fd);
}
BENCHMARK(BM_RoundTripsThroughTheStack)->UseRealTime();

}  // namespace
