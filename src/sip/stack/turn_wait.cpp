#include "sip/stack/turn_wait.h"

namespace kv::sipstack {

timeval turn_wait(timeval next_timer) {
  timeval wait = next_timer;
  if (wait.tv_sec >= 2) {
    wait.tv_sec = 1;
  } else if (wait.tv_usec < 900000) {
    wait.tv_usec = 100000;
  } else {
    wait.tv_usec = 10000;
    wait.tv_sec += 1;
  }
  return wait;
}

}  // namespace kv::sipstack
