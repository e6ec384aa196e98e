// Where an answer goes: the top Via's maddr, else its non-empty received, else
// its host; the port is rport's value, else the Via port, else 6096.
#pragma once

#include <string>

struct osip_message;

namespace kv::sipstack {

inline constexpr int kDefaultSipPort = 6096;

struct Destination {
  std::string host;
  int port = 0;
};

// false when the message has no top Via with a host.
bool response_destination(osip_message* response, Destination& out);

}  // namespace kv::sipstack
