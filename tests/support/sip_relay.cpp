#include "support/sip_relay.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/loopback.h"
#include "support/sip_udp_peer.h"
#include "support/sip_wire.h"

namespace kv::test {
namespace {

void send_to(int fd, int port, const std::vector<std::uint8_t>& bytes) {
  const sockaddr_in to = loopback_address(port);
  sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
         sizeof to);
}

}  // namespace

SipRelay::SipRelay(int stack_port, int peer_port) : stack_port_(stack_port), peer_port_(peer_port) {
  stack_side_fd_ = bind_loopback(SOCK_DGRAM, &stack_side_port_);
  peer_side_fd_ = bind_loopback(SOCK_DGRAM, &peer_side_port_);
  enable_arrival_stamps(stack_side_fd_);
  enable_arrival_stamps(peer_side_fd_);
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { run(); });
}

SipRelay::~SipRelay() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(stop_fd_, &one, sizeof one);
  thread_.join();
  close(stack_side_fd_);
  close(peer_side_fd_);
  close(stop_fd_);
}

void SipRelay::compress_towards_stack(bool on) {
  const std::lock_guard hold(lock_);
  compress_ = on;
}

void SipRelay::keep_records(bool on) {
  const std::lock_guard hold(lock_);
  keep_ = on;
}

void SipRelay::drop_next_from_peer(int count) {
  const std::lock_guard hold(lock_);
  drop_from_peer_ = count;
}

void SipRelay::drop_next_from_stack(const std::string& start) {
  const std::lock_guard hold(lock_);
  drop_from_stack_ = start;
}

void SipRelay::send_keep_alive_to_stack() {
  Record record;
  record.from = From::peer;
  record.at = std::chrono::steady_clock::now();
  record.wire = sip_wire_encode("00000");
  record.text = "00000";
  record.framed = true;
  record.keep_alive = true;
  send_to(stack_side_fd_, stack_port_, record.wire);
  const std::lock_guard hold(lock_);
  records_.push_back(std::move(record));
  recorded_.notify_all();
}

std::vector<SipRelay::Record> SipRelay::records() {
  const std::lock_guard hold(lock_);
  return records_;
}

std::vector<SipRelay::Record> SipRelay::wait_for(
    std::chrono::milliseconds limit, const std::function<bool(const std::vector<Record>&)>& done) {
  std::unique_lock hold(lock_);
  recorded_.wait_for(hold, limit, [&] { return done(records_); });
  return records_;
}

int SipRelay::unframed_from_stack() {
  const std::lock_guard hold(lock_);
  return unframed_;
}

void SipRelay::run() {
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    pollfd fds[] = {{stop_fd_, POLLIN, 0}, {stack_side_fd_, POLLIN, 0}, {peer_side_fd_, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0 || (fds[0].revents & POLLIN) != 0) break;
    for (int i = 1; i < 3; ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      Record record;
      const ssize_t got = receive_stamped(fds[i].fd, buffer, nullptr, record.at);
      if (got < 0) continue;
      record.wire.assign(buffer.begin(), buffer.begin() + got);
      const std::lock_guard hold(lock_);
      if (i == 1) {
        record.from = From::stack;
        record.framed = sip_wire_is_framed(record.wire);
        record.keep_alive = std::string(record.wire.begin(), record.wire.end()) == "00000";
        if (record.framed) {
          auto text = sip_wire_decode(record.wire);
          record.framed = text.has_value();
          if (text.has_value()) {
            while (!text->empty() && text->back() == '\0') text->pop_back();
            record.text = *text;
            if (!drop_from_stack_.empty() && record.text.rfind(drop_from_stack_, 0) == 0) {
              drop_from_stack_.clear();
              record.dropped = true;
            } else {
              send_to(peer_side_fd_, peer_port_,
                      std::vector<std::uint8_t>(record.text.begin(), record.text.end()));
            }
          }
        }
        if (!record.framed && !record.keep_alive) ++unframed_;
      } else {
        record.from = From::peer;
        record.text.assign(record.wire.begin(), record.wire.end());
        if (drop_from_peer_ > 0) {
          --drop_from_peer_;
          record.dropped = true;
        } else if (compress_) {
          send_to(stack_side_fd_, stack_port_, sip_wire_encode(record.text + std::string(1, '\0')));
        } else {
          send_to(stack_side_fd_, stack_port_, record.wire);
        }
      }
      if (keep_) records_.push_back(std::move(record));
      recorded_.notify_all();
    }
  }
}

}  // namespace kv::test
