// A fake data-management centre/server over loopback: TCP frames, or the same frame
// posted over HTTP as the multipart part "param". It deciphers with mc_cipher (never
// the engine's codec), parses "Request" strictly, records each request and answers
// from a script.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/mc_cipher.h"

namespace kv::test {

struct DmRequest {
  std::string header;    // the 12 header characters as received
  std::string code;      // header bytes 8-11
  Bytes body;            // the enciphered body
  std::string document;  // the deciphered document, padding removed
  bool deciphered = false;
  bool well_formed = false;  // strict parse succeeded and the root is "Request"
  std::vector<std::pair<std::string, std::string>> children;  // root children in order
  // The whole tree: "name=text" per leaf, "name{...}" around nested children, ";" between.
  std::string tree;
  std::string http_head;     // HTTP side: request line and headers
  std::string http_body;     // HTTP side: the whole request body
  std::string part_headers;  // HTTP side: headers of the "param" part

  // Text of the first child named `name`, or "<absent>".
  std::string child(const std::string& name) const;
};

struct DmAnswer {
  enum class Kind {
    response,  // a framed enciphered document with `status`
    raw,       // `raw` bytes as they are
    silence,   // nothing, the connection held open until the peer or the server ends
    close,     // closes at once
    trickle,   // the response frame one byte at a time
    stall,     // the first byte of the response frame, then silence
    linger,    // the whole response frame, then the connection held open
  };
  Kind kind = Kind::response;
  std::string status = "0200";
  std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Response/>\n";
  Bytes raw;
  int http_code = 200;

  static DmAnswer response(std::string status, std::string document);
  static DmAnswer bytes(Bytes raw, int http_code = 200);
  static DmAnswer of(Kind kind);
};

using DmScript = std::function<DmAnswer(const DmRequest&)>;

// A "Response" document with these children (texts escaped).
std::string dm_response(const std::vector<std::pair<std::string, std::string>>& children);
// The reply frame: "%08d" of the body length, the 4 status characters, the body.
Bytes dm_reply_frame(const std::string& status, const std::string& document);
// A request frame as this server reads it: header, code, deciphered document, tree.
DmRequest dm_read_frame(std::span<const std::uint8_t> frame);

class DmFakeServer {
 public:
  enum class Mode { tcp, http };
  explicit DmFakeServer(Mode mode = Mode::tcp);
  ~DmFakeServer();
  DmFakeServer(const DmFakeServer&) = delete;
  DmFakeServer& operator=(const DmFakeServer&) = delete;

  int port() const { return port_; }
  std::string url() const;  // HTTP side
  void set_script(DmScript script);
  std::vector<DmRequest> requests() const;
  int connections() const;
  // Waits (at most `limit`, a guard against a hung test) for n recorded requests.
  bool wait_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits (at most `limit`) until the client has closed n connections that the server
  // was holding silent.
  bool wait_peer_hangups(int n, std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  void accept_loop();
  void serve(int fd);
  void serve_tcp(int fd);
  void serve_http(int fd);
  void answer_tcp(int fd, const DmAnswer& answer);
  bool read_exact(int fd, std::uint8_t* out, std::size_t n);
  void hold(int fd);
  DmAnswer record(DmRequest request);

  Mode mode_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex lock_;
  std::condition_variable recorded_;
  DmScript script_;
  std::vector<DmRequest> requests_;
  int connections_ = 0;
  int peer_hangups_ = 0;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;  // finished ones are joined as new connections come
  std::thread acceptor_;
};

// A loopback port that refuses connections for as long as this lives (bound, never
// listening).
class RefusedPort {
 public:
  RefusedPort();
  ~RefusedPort();
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace kv::test
