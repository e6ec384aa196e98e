// Hex dumps of the speech that passes through the bridge, appended to
// "AnePlayerBytes.txt" and "AneRecorderBytes.txt" in the working directory. They hold
// the user's speech in the clear, so they are written in debug mode only.
// Addresses print at the full width of a pointer.
#pragma once

#include <cstdint>
#include <span>

#include "ane/ane_file.h"

namespace kv::ane {

// One record of the player dump: opened (debug mode only) with its first address line
// written before the caller looks at its arguments; finish() adds the rest after the
// engine call. Closed when it goes out of scope.
class PlayerDump {
 public:
  explicit PlayerDump(const void* buffer);
  // The address again, the length and, when there is any, the data between banners.
  void finish(const void* buffer, std::span<const std::uint8_t> pcm);

 private:
  AneFile file_;
};

// One whole record of the recorder dump: address (NULL when there is no buffer),
// length, the data between banners (the banners also for no data).
void dump_recorder(const void* buffer, std::span<const std::uint8_t> pcm);

}  // namespace kv::ane
