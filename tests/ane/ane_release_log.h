// Every release of a user-interface record, as the extension calls it: the test binary
// defines the engine's release functions itself and exports them, so the extension's
// calls bind here first; each is logged and handed on to libKestrivox.so's own.
// Calls the engine's releases make among themselves are not logged, only the outer one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv::test {

struct Release {
  std::string function;
  const void* record;
  int count;  // the count argument, or -1 for a release that takes none

  bool operator==(const Release&) const = default;
};

// The releases logged since the last call, oldest first, whose record is one of `of`.
std::vector<Release> take_releases(const std::vector<const void*>& of);
// Forgets what was logged.
void clear_releases();

}  // namespace kv::test
