// The session record of a call between the engine and a loopback peer on `remote_port`:
// the engine's ports picked by the kernel, AMR payload type 104.
#pragma once

#include <cstring>

#include "media/media_engine.h"

inline media_param_t loopback_call(int remote_port) {
  media_param_t p{};
  std::strcpy(p.local_ip, "127.0.0.1");
  std::strcpy(p.remote_ip, "127.0.0.1");
  p.local_port = -1;
  p.remote_port = remote_port;
  p.payload_type = 104;
  p.ptime = 80;
  return p;
}
