// The torture messages of RFC 4475 through each way in: UDP plain, UDP
// compressed and TCP. Valid or not, none may stop the stack: after each one a
// plain request still gets its event and its answer.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/loopback.h"
#include "support/sip_wire.h"
#include "tests/sip/stack_fixture.h"

namespace {

using namespace std::chrono_literals;
using kv::test::Event;
using kv::test::SipUdpPeer;

struct Torture {
  std::string name;
  std::string text;
};

// The RFC's messages as the files hold them: LF becomes CRLF, and "{LEN}" the
// length of the body after the blank line.
std::vector<Torture> torture_messages() {
  std::vector<Torture> found;
  for (const auto& file : std::filesystem::directory_iterator(KV_SIP_TORTURE)) {
    if (file.path().extension() != ".sip") continue;
    std::ifstream in(file.path(), std::ios::binary);
    std::stringstream raw;
    raw << in.rdbuf();
    std::string text;
    for (const char c : raw.str()) {
      if (c == '\n') text += '\r';
      text += c;
    }
    const std::size_t length = text.find("{LEN}");
    if (length != std::string::npos) {
      const std::size_t body = text.find("\r\n\r\n") + 4;
      text.replace(length, 5, std::to_string(text.size() - body));
    }
    found.push_back({file.path().stem().string(), text});
  }
  std::sort(found.begin(), found.end(),
            [](const Torture& a, const Torture& b) { return a.name < b.name; });
  return found;
}

enum class Way { udp_plain, udp_compressed, tcp };

class TortureThrough : public kv::test::StackTest, public ::testing::WithParamInterface<Way> {};

// A TCP connection to the stack that sends one text and reads what comes back.
class Connection {
 public:
  explicit Connection(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = kv::test::loopback_address(port);
    connected_ = connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Connection() { close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool send_text(const std::string& text) {
    return connected_ &&
           send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  std::string read_until(const std::string& wanted) {
    std::string got;
    char buffer[4096];
    pollfd p{fd_, POLLIN, 0};
    while (got.find(wanted) == std::string::npos && poll(&p, 1, 5000) > 0) {
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

TEST_P(TortureThrough, TheStackStaysAliveAndAnswersTheNextRequest) {
  const Way way = GetParam();
  const auto messages = torture_messages();
  ASSERT_GE(messages.size(), 30u);
  SipUdpPeer peer;
  for (const Torture& m : messages) {
    SCOPED_TRACE(m.name);
    std::unique_ptr<Connection> torture_link;
    switch (way) {
      case Way::udp_plain:
        ASSERT_TRUE(peer.send_to(port_, m.text));
        break;
      case Way::udp_compressed:
        ASSERT_TRUE(peer.send_to(port_, kv::test::sip_wire_encode(m.text + std::string(1, '\0'))));
        break;
      case Way::tcp:
        torture_link = std::make_unique<Connection>(port_);
        ASSERT_TRUE(torture_link->send_text(m.text));
        break;
    }
    const std::string probe_id = "probe-" + m.name;
    const std::string probe =
        kv::test::peer_request("OPTIONS", peer.port(), probe_id, way == Way::tcp ? "TCP" : "UDP");
    Connection probe_link(port_);
    if (way == Way::tcp) {
      ASSERT_TRUE(probe_link.send_text(probe));
    } else {
      ASSERT_TRUE(peer.send_to(port_, probe));
    }
    // What the torture message made comes first; the probe's event follows.
    Event event;
    while (!event || kv::test::call_id_of(event->request) != probe_id) {
      event = kv::test::next_event();
      ASSERT_TRUE(event) << "no event for the request after it";
    }
    ASSERT_EQ(answer(event->tid, 200), 0);
    if (way == Way::tcp) {
      EXPECT_NE(probe_link.read_until("Call-ID: " + probe_id).find("SIP/2.0 200 OK"),
                std::string::npos);
    } else {
      std::string text;
      while (text.find("Call-ID: " + probe_id) == std::string::npos) {
        const auto datagram = peer.receive(5s);
        ASSERT_TRUE(datagram.has_value()) << "no answer to the request after it";
        text = kv::test::sip_wire_decode(datagram->bytes).value_or("");
      }
      EXPECT_EQ(text.rfind("SIP/2.0 200 OK\r\n", 0), 0u);
    }
    EXPECT_TRUE(eXosip_running());
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, TortureThrough,
                         ::testing::Values(Way::udp_plain, Way::udp_compressed, Way::tcp),
                         [](const ::testing::TestParamInfo<Way>& way) {
                           switch (way.param) {
                             case Way::udp_plain:
                               return std::string("UdpPlain");
                             case Way::udp_compressed:
                               return std::string("UdpCompressed");
                             case Way::tcp:
                               return std::string("Tcp");
                           }
                           return std::string();
                         });

}  // namespace
