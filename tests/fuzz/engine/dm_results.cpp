// A "Response" read by the family of one request-type row (picked by the first byte, as
// for dm_family_rows), then delivered through the row's slot to the handlers the engine
// registers. The events are held until the family has released its result, so a record
// that shares a block with it, or counts entries it never got, is read after the free;
// then each record is walked as its description says and released as its owner does.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "dm/dm_core.h"
#include "dm/dm_request_types.h"
#include "dm/dm_slots.h"
#include "engine/service_state.h"
#include "engine/ui_event_table.h"
#include "engine/ui_record_walk.h"
#include "kestrivox/kestrivox.h"
#include "tests/fuzz/dm/family_rows.h"

namespace {

// Slots whose handlers adopt the reply's account (0, 5, 11), start the contact poller
// (2) or ask for the contacts again (36): each starts requests on threads of their own,
// which a fuzz run must not.
bool starts_threads(int slot) {
  return slot == 0 || slot == 2 || slot == 5 || slot == 11 || slot == 36;
}

// The result codes the rest of the first byte picks: success for the seeds (bytes below
// the number of rows), then failures the handlers answer in their own ways.
constexpr int kCodes[] = {0, 1, 201, 444, 456};

struct Held {
  int code;
  int wParam;
  std::intptr_t lParam;
};
std::vector<Held> g_held;

void hold(int code, int wParam, std::intptr_t lParam) { g_held.push_back({code, wParam, lParam}); }

// Reads one byte of each block the walk reaches, freeing nothing.
void touch(void* block) {
  if (block == nullptr) return;
  volatile unsigned char byte = *static_cast<unsigned char*>(block);
  (void)byte;
}

void walk(const Held& e) {
  const kv::ui::EventDesc* desc = kv::ui::find_event(e.code);
  if (desc == nullptr || e.lParam == 0) return;
  void* payload = reinterpret_cast<void*>(e.lParam);
  switch (desc->payload) {
    case kv::ui::PayloadKind::text:
      touch(payload);
      break;
    case kv::ui::PayloadKind::record:
    case kv::ui::PayloadKind::record_one:
      kv::ui::release_array(desc->record(), payload, 1, touch);
      break;
    case kv::ui::PayloadKind::record_counted:
      kv::ui::release_array(desc->record(), payload, e.wParam, touch);
      break;
    case kv::ui::PayloadKind::none:
    case kv::ui::PayloadKind::integer:
      break;
  }
}

// The engine's handlers, as a logged-in facade with the service running has them.
bool registered() {
  static const bool once = [] {
    serviceSetEventCallback(&hold);
    serviceRegisterDmEvent();
    kv::engine::g_logged_in = 1;
    kv::engine::g_dm_started = 1;
    return true;
  }();
  return once;
}

}  // namespace

// A block the machine cannot give comes back NULL, as it does outside the sanitizer, so
// what runs here is the families' own answer to a lack of memory.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& rows = kv::fuzz::family_rows();
  if (size == 0 || rows.empty() || !registered()) return 0;
  const kv::dm::RequestType& type = *rows[data[0] % rows.size()];
  if (starts_threads(type.slot)) return 0;
  const kv::dm::Family& family = *type.family;
  const kv::fuzz::Exchange exchange = kv::fuzz::read_reply(family, data, size);
  if (exchange.record == nullptr) return 0;
  void* const result = exchange.result;
  void* const record = exchange.record;
  const kv::dm::AnySlot slot = kv::dm::slot_pointer(kv::dm::callbacks(), type.slot);
  if (result != nullptr && (slot != nullptr || family.delivery == kv::dm::Delivery::always)) {
    char failed[] = "failed";
    const int code = kCodes[(data[0] / rows.size()) % std::size(kCodes)];
    family.deliver(slot, t_dm_error{0, code, code != 0 ? failed : nullptr}, result, record);
  }
  kv::fuzz::release_exchange(family, result, record);
  for (const Held& e : g_held) {
    walk(e);
    kv::ui::release_payload(e.code, e.wParam, e.lParam);
  }
  g_held.clear();
  return 0;
}
