#include "ane/ane_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kv::ane {

AneFile::AneFile(const char* name, FileMode mode) {
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC |
                    (mode == FileMode::truncate ? O_TRUNC : O_APPEND);
  kv::net::UniqueFd fd(::open(name, flags, 0600));
  // The mode of open() applies only to a file it creates; one left from before may be
  // readable by others. A file that cannot be made private is not written.
  if (fd && ::fchmod(fd.get(), 0600) != 0) fd = kv::net::UniqueFd();
  fd_ = std::move(fd);
}

bool AneFile::write(std::string_view bytes) const {
  if (!fd_) return false;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace kv::ane
