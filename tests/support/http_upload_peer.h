// The multipart upload peer (tests/support/http_upload_peer.py) as a test object: on a
// kernel-chosen loopback port, answering every upload with one status, read back
// request by request.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kv::test {

struct UploadPart {
  std::string name, file_name, content;
};

struct UploadRequest {
  std::string path;
  std::vector<UploadPart> parts;
};

class HttpUploadPeer {
 public:
  explicit HttpUploadPeer(int status = 200);
  ~HttpUploadPeer();
  HttpUploadPeer(const HttpUploadPeer&) = delete;
  HttpUploadPeer& operator=(const HttpUploadPeer&) = delete;

  int port() const { return port_; }
  // The next request, or false when none arrives within `limit`.
  bool next(UploadRequest* request, std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  bool read_line(std::string* line, std::chrono::milliseconds limit);
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
  std::string pending_;
};

}  // namespace kv::test
