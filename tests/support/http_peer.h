// The scripted HTTP peer (tests/support/http_peer.py, python3) as a test object: started
// on a kernel-chosen loopback port, scripted and read through its control requests,
// ended by its pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kv::test {

struct PeerPart {
  std::string name, file_name, type, sha256;
  std::size_t size = 0;
  std::string content;  // the part's bytes
};

struct PeerRequest {
  std::string method, path;
  bool expect_continue = false;
  std::string end;  // "done", "hangup" (the client left mid-answer) or "open"
  std::vector<PeerPart> parts;
};

class HttpPeer {
 public:
  HttpPeer();
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url(const std::string& path) const;
  // Appends answers, one per line as the peer reads them.
  void script(const std::vector<std::string>& answers);
  void reset();
  // The record once n requests have been answered (or, with `begun`, have arrived), or
  // at `limit`.
  std::vector<PeerRequest> wait(std::size_t n,
                                std::chrono::milliseconds limit = std::chrono::seconds(20),
                                bool begun = false);

 private:
  std::string control(const std::string& method, const std::string& path, const std::string& body);
  pid_t pid_ = -1;
  int port_ = 0;
};

// Hex of `bytes` (the peer's "hex" answers).
std::string hex_of(const std::string& bytes);
// SHA-256 of `bytes` in lower-case hex.
std::string sha256_hex(const void* bytes, std::size_t size);

}  // namespace kv::test
