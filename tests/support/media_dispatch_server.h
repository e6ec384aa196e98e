// A media dispatch server for tests: accepts TCP connections on an ephemeral loopback
// port, reads each 18-byte request and answers as the test scripts it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv::test {

class MediaDispatchServer {
 public:
  // What the server does with a request: send `chunks` one after another (each once the
  // client has read the one before), then close, or hold the connection open until the
  // client leaves.
  struct Script {
    std::vector<std::vector<std::uint8_t>> chunks;
    bool hold_open = false;
  };

  // The 46-byte reply: command, session id, address and port, each NUL-padded.
  static std::vector<std::uint8_t> reply(const std::string& command, const std::string& ip,
                                         const std::string& port,
                                         const std::string& session = "77");

  explicit MediaDispatchServer(Script script);
  ~MediaDispatchServer();
  MediaDispatchServer(const MediaDispatchServer&) = delete;
  MediaDispatchServer& operator=(const MediaDispatchServer&) = delete;

  int port() const { return port_; }
  // Every request received so far, 18 bytes each (fewer when the client sent less).
  std::vector<std::vector<std::uint8_t>> requests();
  // Waits (bounded) until `n` requests have arrived.
  bool wait_requests(std::size_t n);
  // Releases connections held open.
  void release();

 private:
  void serve();
  void answer(int fd);

  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::vector<std::uint8_t>> requests_;
  bool released_ = false;
  std::thread thread_;
};

}  // namespace kv::test
