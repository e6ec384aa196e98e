#include "support/http_upload_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace kv::test {
namespace {

// The text of "key": "..." in one JSON line the peer wrote (its values hold no quotes).
std::string json_text(const std::string& line, const std::string& key, std::size_t from = 0) {
  const std::string mark = "\"" + key + "\": \"";
  const std::size_t at = line.find(mark, from);
  if (at == std::string::npos) return {};
  const std::size_t begin = at + mark.size();
  return line.substr(begin, line.find('"', begin) - begin);
}

std::string unhex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16)));
  }
  return bytes;
}

}  // namespace

HttpUploadPeer::HttpUploadPeer(int status) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  const std::string script = std::string(KV_SOURCE_DIR) + "/tests/support/http_upload_peer.py";
  const std::string status_text = std::to_string(status);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::execlp("python3", "python3", script.c_str(), status_text.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  out_ = pipe_fds[0];
  std::string line;
  if (pid_ > 0 && read_line(&line, std::chrono::seconds(20))) port_ = std::atoi(line.c_str());
}

HttpUploadPeer::~HttpUploadPeer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
}

bool HttpUploadPeer::read_line(std::string* line, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      *line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

bool HttpUploadPeer::next(UploadRequest* request, std::chrono::milliseconds limit) {
  std::string line;
  if (!read_line(&line, limit)) return false;
  request->path = json_text(line, "path");
  request->parts.clear();
  for (std::size_t at = line.find("\"name\": "); at != std::string::npos;
       at = line.find("\"name\": ", at + 1)) {
    UploadPart part;
    part.name = json_text(line, "name", at);
    part.file_name = json_text(line, "file_name", at);
    part.content = unhex(json_text(line, "hex", at));
    request->parts.push_back(part);
  }
  return true;
}

}  // namespace kv::test
