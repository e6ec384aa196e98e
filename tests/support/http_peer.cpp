#include "support/http_peer.h"

#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "support/loopback.h"

extern char** environ;

namespace kv::test {
namespace {

std::vector<std::string> split(const std::string& line, char by) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, by)) out.push_back(field);
  if (!line.empty() && line.back() == by) out.emplace_back();
  return out;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Reads until `fd` closes or `limit` passes without a byte.
std::string read_all(int fd, int limit_ms) {
  std::string out;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, limit_ms) != 1) break;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

std::string hex_of(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string sha256_hex(const void* bytes, std::size_t size) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(static_cast<const unsigned char*>(bytes), size, digest);
  return hex_of(std::string(reinterpret_cast<const char*>(digest), sizeof digest));
}

HttpPeer::HttpPeer() {
  int out[2];
  if (::pipe(out) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char python[] = "python3";
  char script[] = KV_HTTP_PEER_SCRIPT;
  char* argv[] = {python, script, nullptr};
  if (posix_spawnp(&pid_, "python3", &actions, nullptr, argv, environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string line;
  while (pid_ > 0 && line.find('\n') == std::string::npos) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) break;
    char c = 0;
    if (::read(out[0], &c, 1) != 1) break;
    line.push_back(c);
  }
  ::close(out[0]);
  std::sscanf(line.c_str(), "PORT %d", &port_);
}

HttpPeer::~HttpPeer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string HttpPeer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string HttpPeer::control(const std::string& method, const std::string& path,
                              const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  const sockaddr_in address = loopback_address(port_);
  std::string reply;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                "Content-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      reply = read_all(fd, 60000);
    }
  }
  ::close(fd);
  const std::size_t head_end = reply.find("\r\n\r\n");
  return head_end == std::string::npos ? std::string() : reply.substr(head_end + 4);
}

void HttpPeer::script(const std::vector<std::string>& answers) {
  std::string body;
  for (const std::string& answer : answers) body += answer + "\n";
  control("POST", "/__script", body);
}

void HttpPeer::reset() { control("POST", "/__reset", ""); }

std::vector<PeerRequest> HttpPeer::wait(std::size_t n, std::chrono::milliseconds limit,
                                        bool begun) {
  const std::string text =
      control("GET",
              "/__wait?n=" + std::to_string(n) + "&ms=" + std::to_string(limit.count()) +
                  (begun ? "&begun=1" : ""),
              "");
  std::vector<PeerRequest> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const std::vector<std::string> f = split(line, '\t');
    if (f.size() >= 5 && f[0] == "REQ") {
      out.push_back({f[1], f[2], f[3] == "1", f[4], {}});
    } else if (f.size() >= 7 && f[0] == "PART" && !out.empty()) {
      out.back().parts.push_back(
          {f[1], f[2], f[3], f[4], static_cast<std::size_t>(std::stoul(f[5])), from_hex(f[6])});
    }
  }
  return out;
}

}  // namespace kv::test
