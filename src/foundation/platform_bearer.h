// Network-bearer shim: the stored access point name and the hook every new socket
// passes before it is bound or connected. A bearer-specific build would attach the
// socket to the chosen bearer in the hook.
#pragma once

#include <string>

void platform_set_apn(const char* apn);
void platform_socket_hook(int socket_fd);

namespace kv {
// The stored name and whether one was ever stored.
struct ApnState {
  bool stored = false;
  std::string name;
};
ApnState platform_apn();
}  // namespace kv
