#include "support/loopback.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace kv::test {

sockaddr_in loopback_address(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

int bind_loopback(int type, int* port) {
  int fd = -1;
  if (port != nullptr) {
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = loopback_address(*port);
    const int bound =
        fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0
            ? local_port(fd)
            : 0;
    if (bound != 0) {
      *port = bound;
    } else if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }
  return fd;
}

int local_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

int free_port_pair() {
  for (int tries = 0; tries < 200; ++tries) {
    int port = 0;
    const int a = bind_loopback(SOCK_DGRAM, &port);
    if (a < 0) continue;
    ::close(a);
    port &= ~1;
    if (port < 1024 || port > 65000) continue;
    int even = port;
    int odd = port + 1;
    const int e = bind_loopback(SOCK_DGRAM, &even);
    const int o = bind_loopback(SOCK_DGRAM, &odd);
    if (e >= 0) ::close(e);
    if (o >= 0) ::close(o);
    if (e >= 0 && o >= 0) return port;
  }
  return -1;
}

std::vector<KernelSocket> kernel_sockets(const char* table) {
  std::vector<KernelSocket> sockets;
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    KernelSocket s;
    unsigned state = 0;
    if (std::sscanf(line.c_str(), " %*d: %x:%x %x:%x %x %lx:%lx", &s.local_ip, &s.local_port,
                    &s.remote_ip, &s.remote_port, &state, &s.tx_queue, &s.rx_queue) == 7) {
      sockets.push_back(s);
    }
  }
  return sockets;
}

}  // namespace kv::test
