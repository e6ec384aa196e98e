#include "ane/ane_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kv::ane {

AneFile::AneFile(const char* name, FileMode mode) {
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC |
                    (mode == FileMode::truncate ? O_TRUNC : O_APPEND);
  fd_ = ::open(name, flags, 0600);
}

AneFile::~AneFile() {
  if (fd_ >= 0) ::close(fd_);
}

AneFile::AneFile(AneFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

AneFile& AneFile::operator=(AneFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

bool AneFile::write(std::string_view bytes) const {
  if (fd_ < 0) return false;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace kv::ane
