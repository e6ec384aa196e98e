// The bridge's own files in the working directory: never through a symbolic link,
// readable by the user alone, written with unbuffered whole writes.
#pragma once

#include <string_view>

#include "foundation/net_io.h"

namespace kv::ane {

enum class FileMode { truncate, append };

// An open file descriptor owner; -1 when the open failed.
class AneFile {
 public:
  AneFile() = default;
  AneFile(const char* name, FileMode mode);

  bool is_open() const { return static_cast<bool>(fd_); }
  // One write call for the whole text (repeated only for what a short write left).
  bool write(std::string_view bytes) const;

 private:
  kv::net::UniqueFd fd_;
};

}  // namespace kv::ane
