// The bridge's own files in the working directory: never through a symbolic link,
// readable by the user alone, written with unbuffered whole writes.
#pragma once

#include <string_view>

namespace kv::ane {

enum class FileMode { truncate, append };

// An open file descriptor owner; -1 when the open failed.
class AneFile {
 public:
  AneFile() = default;
  AneFile(const char* name, FileMode mode);
  ~AneFile();
  AneFile(AneFile&& other) noexcept;
  AneFile& operator=(AneFile&& other) noexcept;
  AneFile(const AneFile&) = delete;
  AneFile& operator=(const AneFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  // One write call for the whole text (repeated only for what a short write left).
  bool write(std::string_view bytes) const;

 private:
  int fd_ = -1;
};

}  // namespace kv::ane
