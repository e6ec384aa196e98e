// How long one turn of the stack thread waits on its sockets, from the time left
// until the next transaction timer: never 2 s or longer, and a timer due within
// the next 0.9 s is served after about 100 ms.
#pragma once

#include <sys/time.h>

namespace kv::sipstack {

timeval turn_wait(timeval next_timer);

}  // namespace kv::sipstack
