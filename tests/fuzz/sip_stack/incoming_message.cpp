// A received text through the stack's incoming handling: parse, Via fix-up,
// transaction match or creation, one run of the state machines, release.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sip/stack/sip_stack.h"
#include "sip/stack/stack_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = eXosip_init() == 0;
  if (!ready || size > 4096) return 0;
  kv::sipstack::Stack& s = kv::sipstack::stack();
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::lock_guard lock(s.lock);
  kv::sipstack::incoming_message(s, text.c_str(), text.size(), nullptr, "127.0.0.1", 5999);
  kv::sipstack::transactions_run(s);
  // Each input starts from an empty stack.
  kv::sipstack::transactions_release(s);
  kv::sipstack::transactions_init(s);
  s.events.clear();
  return 0;
}
