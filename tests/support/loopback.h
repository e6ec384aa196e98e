// Loopback sockets for the test servers and peers: 127.0.0.1 addresses, and
// sockets bound there on a port of the caller's or one the kernel picks.
#pragma once

#include <netinet/in.h>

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

}  // namespace kv::test
