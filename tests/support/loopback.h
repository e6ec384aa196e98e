// Loopback sockets for the test servers and peers: 127.0.0.1 addresses, and
// sockets bound there on a port of the caller's or one the kernel picks.
#pragma once

#include <netinet/in.h>

#include <vector>

namespace kv::test {

// 127.0.0.1:port.
sockaddr_in loopback_address(int port);
// A socket of `type` (SOCK_DGRAM or SOCK_STREAM, optionally with SOCK_NONBLOCK), close-on-exec,
// bound to 127.0.0.1:*port (0: the kernel picks); the bound port goes back into *port.
// -1 and *port untouched when the socket cannot be made or bound.
int bind_loopback(int type, int* port);
// The local port a socket is bound to; 0 when it is not bound.
int local_port(int fd);
// An even port whose odd neighbour is free too, for a room's RTP and RTCP; -1 when
// none was found.
int free_port_pair();

// One IPv4 socket of the kernel's tables (/proc/net/tcp, /proc/net/udp): addresses as the
// table prints them (127.0.0.1 is 0x0100007F), ports in host order, the queues in bytes.
struct KernelSocket {
  unsigned local_ip = 0;
  unsigned local_port = 0;
  unsigned remote_ip = 0;
  unsigned remote_port = 0;
  unsigned long tx_queue = 0;
  unsigned long rx_queue = 0;
};
// The sockets of `table`, read now; reading never holds a port.
std::vector<KernelSocket> kernel_sockets(const char* table);

}  // namespace kv::test
