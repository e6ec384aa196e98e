// A raw TCP peer for the plain room queries: it reads the 16-byte query (never framed or
// enciphered), records it as code, the two bytes after it and the id, answers with the
// script's bytes and closes. It binds any loopback address, so a media dispatch server
// on 127.0.0.1 and a room's media server on 127.0.0.2 can share one port.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv::test {

struct RoomQuery {
  std::string code;   // bytes 0-3
  std::string zeros;  // bytes 4-5 as they came
  std::string id;     // bytes 6-15, as they came (NUL padding included)
};

using RoomScript = std::function<std::vector<std::uint8_t>(const RoomQuery&)>;

class RoomQueryServer {
 public:
  // Listens on address:port (0: the kernel picks).
  RoomQueryServer(const char* address, int port);
  ~RoomQueryServer();
  RoomQueryServer(const RoomQueryServer&) = delete;
  RoomQueryServer& operator=(const RoomQueryServer&) = delete;

  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }
  void set_script(RoomScript script);
  std::vector<RoomQuery> queries() const;
  bool wait_queries(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  void loop();

  int fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex lock_;
  std::condition_variable recorded_;
  RoomScript script_;
  std::vector<RoomQuery> queries_;
  std::thread thread_;
};

// A reply: the code's digits padded with NUL bytes to 6, then `rest`.
std::vector<std::uint8_t> room_reply(const std::string& code,
                                     const std::vector<std::uint8_t>& rest);

}  // namespace kv::test
