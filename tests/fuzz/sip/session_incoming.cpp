// Received texts (up to four, split at NUL bytes) through the stack's incoming
// handling and the session layer's dispatchers: new INVITEs, CANCELs, ACKs and
// requests inside the dialog they open. Tags and branches come from a source of
// zeros, so a seed can name the dialog of the INVITE before it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "foundation/random.h"
#include "sip/poc_configuration.h"
#include "sip/sip_sdk.h"
#include "sip/sip_session.h"
#include "sip/stack/sip_stack.h"
#include "sip/stack/stack_internal.h"

namespace {

void zeros(std::span<std::uint8_t> out) { std::memset(out.data(), 0, out.size()); }

bool ready() {
  t_poc_configuration cfg{};
  std::strcpy(cfg.user.username, "alice");
  std::strcpy(cfg.user.local_ip, "127.0.0.1");
  if (PoC_configuration_init(cfg) != 0) return false;
  kv::random::set_source(zeros);
  sip_sdk_global_init();
  return eXosip_init() == 0;
}

void pump() {
  while (eXosip_event_t* event = eXosip_event_get()) {
    kv::sip::EventFamily family{};
    if (kv::sip::event_family_of(event->type, family)) {
      if (family == kv::sip::EventFamily::call_invite) ua_ev_call_invite_event_handle(event);
      if (family == kv::sip::EventFamily::call_noninvite) ua_ev_call_noninvite_event_handle(event);
      if (family == kv::sip::EventFamily::call_released) ua_ev_call_released_event_handle(event);
    }
    eXosip_event_free(event);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool is_ready = ready();
  if (!is_ready || size > 4096) return 0;
  kv::sipstack::Stack& s = kv::sipstack::stack();
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  for (int part = 0; part < 4 && start <= input.size(); ++part) {
    std::size_t end = input.find('\0', start);
    if (end == std::string::npos) end = input.size();
    const std::string text = input.substr(start, end - start);
    start = end + 1;
    {
      const std::lock_guard lock(s.lock);
      kv::sipstack::incoming_message(s, text.c_str(), text.size(), nullptr, "127.0.0.1", 5999);
      kv::sipstack::transactions_run(s);
    }
    pump();
  }
  // Each input starts from an empty stack and an empty SessionDB.
  SessionDB_clear();
  {
    const std::lock_guard lock(s.lock);
    kv::sipstack::calls_clear(s);
    kv::sipstack::subscriptions_clear(s);
    kv::sipstack::transactions_release(s);
    kv::sipstack::transactions_init(s);
    s.retransmissions.clear();
  }
  s.events.clear();
  return 0;
}
