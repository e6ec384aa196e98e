/*
 * Appends the address, length and hex text of audio buffers to two dump files, one for each
 * direction. open_dump opens a file in debug mode only and otherwise hands back a default AneFile.
 * PlayerDump spreads its record over its constructor and finish, on one file it holds, while
 * dump_recorder writes a whole record in one call.
 */
#include "ane/ane_dump.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "ane/ane_trace.h"
#include "foundation/md5_hex.h"

namespace kv::ane {

namespace {

constexpr const char* kPlayerName = "AnePlayerBytes.txt";
constexpr const char* kRecorderName = "AneRecorderBytes.txt";
constexpr std::string_view kStart = "========== Start of Data ==========\r\n";
constexpr std::string_view kEnd = "\r\n========== End of Data ==========\r\n";

AneFile open_dump(const char* name) {
  return debug_mode() ? AneFile(name, FileMode::append) : AneFile();
}

void write_address(const AneFile& file, const void* address) {
  char line[64];
  // Two hex digits for each byte of a pointer, zero-padded: 16 digits on a 64-bit platform.
  const int n = std::snprintf(line, sizeof line, "Pointer Address: 0x%0*" PRIxPTR "\r\n",
                              static_cast<int>(sizeof(std::uintptr_t) * 2),
                              reinterpret_cast<std::uintptr_t>(address));
  file.write(std::string_view(line, static_cast<std::size_t>(n)));
}

void write_length(const AneFile& file, std::size_t count) {
  char line[48];
  const int n = std::snprintf(line, sizeof line, "Data Length: %zu\r\n", count);
  file.write(std::string_view(line, static_cast<std::size_t>(n)));
}

void write_hex(const AneFile& file, std::span<const std::uint8_t> data) {
  // Written in slices so a long buffer never needs one string twice its size.
  constexpr std::size_t kSlice = 2048;
  std::string chunk;
  chunk.reserve(2 * kSlice);
  for (std::size_t at = 0; at < data.size(); at += kSlice) {
    // The string is reused, so the reserved 4096 characters serve each slice of 2048 bytes. A
    // buffer of 5000 bytes goes out as 2048, 2048 and 904.
    chunk.clear();
    kv::append_hex(chunk, data.subspan(at, std::min(kSlice, data.size() - at)));
    file.write(chunk);
  }
}

}  // namespace

PlayerDump::PlayerDump(const void* buffer) : file_(open_dump(kPlayerName)) {
  write_address(file_, buffer);
}

void PlayerDump::finish(const void* buffer, std::span<const std::uint8_t> pcm) {
  write_address(file_, buffer);
  write_length(file_, pcm.size());
  if (!pcm.empty()) {
    file_.write(kStart);
    write_hex(file_, pcm);
    file_.write(kEnd);
  }
  // The blank line ends the record, with or without data.
  file_.write("\r\n");
}

void dump_recorder(const void* buffer, std::span<const std::uint8_t> pcm) {
  const AneFile file = open_dump(kRecorderName);
  // Leaves before any hex text is built when there is no file to take it.
  if (!file.is_open()) return;
  write_address(file, buffer);
  write_length(file, pcm.size());
  file.write(kStart);
  write_hex(file, pcm);
  file.write(kEnd);
}

}  // namespace kv::ane
