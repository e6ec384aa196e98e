#include "engine/ulog.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "dm/dm_http.h"
#include "engine/service_state.h"
#include "foundation/clock.h"

namespace kv::engine {
namespace {

constexpr char kTraceFile[] = "ZozUzodo.txt";
constexpr std::size_t kNameMax = 59;

std::mutex g_lock;
int g_fd = -1;  // under g_lock

bool upload_name_safe(const char* name) {
  if (name == nullptr || *name == '\0' || std::strlen(name) > kNameMax) return false;
  for (const char* c = name; *c != '\0'; ++c) {
    const bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                    (*c >= '0' && *c <= '9') || *c == '-' || *c == '_' || *c == '.';
    if (!ok) return false;
  }
  return true;
}

// Never through a link, and private to the user even when it existed before.
int open_private(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0 && (flags & O_ACCMODE) != O_RDONLY && ::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// "<file>_<seconds>", or with "-<n>" after it when a rotation of the same second exists.
bool rotate(const std::string& path, long seconds, std::string* rotated) {
  for (int n = 0; n < 1000; ++n) {
    std::string name = path + "_" + std::to_string(seconds);
    if (n > 0) name += "-" + std::to_string(n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
      *rotated = name;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

std::vector<unsigned char> read_back(const std::string& path, long size) {
  std::vector<unsigned char> bytes;
  const int fd = open_private(path, O_RDONLY);
  if (fd < 0) return bytes;
  bytes.resize(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(done);
  return bytes;
}

}  // namespace

void ulog_close() {
  std::lock_guard hold(g_lock);
  if (g_fd >= 0) ::close(g_fd);
  g_fd = -1;
}

}  // namespace kv::engine

using namespace kv::engine;

int ulog_write(const char* name, int line, const char* text, const char* extra1,
               const char* extra2) {
  const EngineSettings own = engine_settings();
  const std::string path = own.trace_folder + "/" + kTraceFile;
  std::unique_lock hold(g_lock);
  if (g_fd < 0) g_fd = open_private(path, O_WRONLY | O_APPEND | O_CREAT);
  if (g_fd < 0) return 0;
  const auto since_epoch = kv::clock::wall_now().time_since_epoch();
  const long seconds =
      static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  const long micros = static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count() % 1000000);
  char head[64];
  std::snprintf(head, sizeof head, "[%ld.%06ld]%d:", seconds, micros, line);
  std::string entry = head;
  if (text != nullptr) entry += text;
  if (extra1 != nullptr) entry.append("|").append(extra1);
  if (extra2 != nullptr) entry.append("|").append(extra2);
  write_all(g_fd, entry);
  const off_t end = ::lseek(g_fd, 0, SEEK_END);
  const long size = end < 0 ? 0 : static_cast<long>(end);
  if (size <= own.ulog_threshold) return static_cast<int>(size);
  ::close(g_fd);
  g_fd = -1;
  std::string rotated;
  if (!rotate(path, seconds, &rotated)) return static_cast<int>(size);
  hold.unlock();
  const std::vector<unsigned char> bytes = read_back(rotated, size);
  if (bytes.empty() || !upload_name_safe(name)) return static_cast<int>(size);
  const std::string upload_name = std::string(name) + ".txt";
  const std::string url = "http://" + own.log_host + "/upload/ulog";
  char* kept = ::strdup(rotated.c_str());
  if (kept == nullptr) return static_cast<int>(size);
  int id = 0;
  if (dm_http_upload(&id, upload_name.c_str(), url.c_str(), bytes.data(),
                     static_cast<int>(bytes.size()), &ulog_upload_cb, kept) != 1) {
    std::free(kept);
  }
  return static_cast<int>(size);
}

void ulog_upload_cb(int ok, void* rotated_name) {
  if (rotated_name == nullptr) return;
  // A failed upload keeps the moved file: it is the only copy.
  if (ok != 0) ::unlink(static_cast<const char*>(rotated_name));
  std::free(rotated_name);
}
