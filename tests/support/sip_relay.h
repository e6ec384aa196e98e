// A UDP relay between our SIP stack and a plain SIP peer (sipp): what the stack
// sends must be an "mc=1;" frame (or the five-"0" keep-alive) and is forwarded
// restored; what the peer sends is forwarded plain or compressed. Every datagram
// is recorded with its arrival time, and chosen ones can be dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv::test {

class SipRelay {
 public:
  enum class From { stack, peer };
  struct Record {
    From from;
    std::chrono::steady_clock::time_point at;
    std::vector<std::uint8_t> wire;
    std::string text;  // restored text, or the plain text
    bool framed = false;
    bool keep_alive = false;
    bool dropped = false;
  };

  // The stack listens on 127.0.0.1:stack_port and the peer on 127.0.0.1:peer_port.
  SipRelay(int stack_port, int peer_port);
  ~SipRelay();
  SipRelay(const SipRelay&) = delete;
  SipRelay& operator=(const SipRelay&) = delete;

  int stack_facing_port() const { return stack_side_port_; }  // the stack sends here
  int peer_facing_port() const { return peer_side_port_; }    // the peer sends here
  void compress_towards_stack(bool on);
  // Sends what the stack sends to another peer port from now on.
  void set_peer_port(int port) { peer_port_.store(port); }
  // Off: datagrams are forwarded and not recorded (a benchmark's millions).
  void keep_records(bool on);
  void drop_next_from_peer(int count);
  // Drops the next datagram from the stack whose text starts with `start`.
  void drop_next_from_stack(const std::string& start);
  // Sends the server's keep-alive, five "0" compressed, to the stack in the
  // peer's place (sipp cannot send anything that is not SIP).
  void send_keep_alive_to_stack();
  std::vector<Record> records();
  // Waits at most `limit` until `done` holds for the records; what they were then.
  std::vector<Record> wait_for(std::chrono::milliseconds limit,
                               const std::function<bool(const std::vector<Record>&)>& done);
  // Datagrams from the stack that were neither a frame nor a keep-alive.
  int unframed_from_stack();

 private:
  void run();

  int stack_port_;
  std::atomic<int> peer_port_;
  int stack_side_fd_ = -1;
  int peer_side_fd_ = -1;
  int stack_side_port_ = 0;
  int peer_side_port_ = 0;
  int stop_fd_ = -1;
  std::mutex lock_;
  std::condition_variable recorded_;
  std::vector<Record> records_;
  bool compress_ = false;
  bool keep_ = true;
  int drop_from_peer_ = 0;
  std::string drop_from_stack_;  // empty: none
  int unframed_ = 0;
  std::thread thread_;
};

}  // namespace kv::test
