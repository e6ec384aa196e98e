#include "sip/stack/transaction_timers.h"

#include <osip2/osip_time.h>

// libosip2 exports the tests of its timer scans without declaring them.
extern "C" {
osip_event_t* __osip_ict_need_timer_a_event(osip_ict_t* ict, state_t state, int transactionid);
osip_event_t* __osip_ict_need_timer_b_event(osip_ict_t* ict, state_t state, int transactionid);
osip_event_t* __osip_ict_need_timer_d_event(osip_ict_t* ict, state_t state, int transactionid);
osip_event_t* __osip_ist_need_timer_g_event(osip_ist_t* ist, state_t state, int transactionid);
osip_event_t* __osip_ist_need_timer_h_event(osip_ist_t* ist, state_t state, int transactionid);
osip_event_t* __osip_ist_need_timer_i_event(osip_ist_t* ist, state_t state, int transactionid);
osip_event_t* __osip_nict_need_timer_e_event(osip_nict_t* nict, state_t state, int transactionid);
osip_event_t* __osip_nict_need_timer_f_event(osip_nict_t* nict, state_t state, int transactionid);
osip_event_t* __osip_nict_need_timer_k_event(osip_nict_t* nict, state_t state, int transactionid);
osip_event_t* __osip_nist_need_timer_j_event(osip_nist_t* nist, state_t state, int transactionid);
}

namespace kv::sipstack {
namespace {

template <class Context>
using TimerTest = osip_event_t* (*)(Context*, state_t, int);

// The first due event of `tests`, tried in order.
template <class Context, std::size_t N>
osip_event_t* first_due(Context* context, const osip_transaction_t* tr,
                        const TimerTest<Context> (&tests)[N]) {
  osip_event_t* event = nullptr;
  for (std::size_t i = 0; i < N && event == nullptr && context != nullptr; ++i)
    event = tests[i](context, tr->state, tr->transactionid);
  return event;
}

void keep_earliest(timeval& earliest, const timeval& candidate) {
  if (candidate.tv_sec != -1 && (earliest.tv_sec == -1 || earlier(candidate, earliest)))
    earliest = candidate;
}

}  // namespace

bool earlier(const timeval& a, const timeval& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

timeval transaction_clock_now() {
  timeval now{};
  osip_gettimeofday(&now, nullptr);
  return now;
}

void transaction_add_due_timer(osip_transaction_t* tr) {
  static constexpr TimerTest<osip_ict_t> kIct[] = {
      __osip_ict_need_timer_b_event, __osip_ict_need_timer_a_event, __osip_ict_need_timer_d_event};
  static constexpr TimerTest<osip_ist_t> kIst[] = {
      __osip_ist_need_timer_i_event, __osip_ist_need_timer_h_event, __osip_ist_need_timer_g_event};
  static constexpr TimerTest<osip_nict_t> kNict[] = {__osip_nict_need_timer_k_event,
                                                     __osip_nict_need_timer_f_event,
                                                     __osip_nict_need_timer_e_event};
  static constexpr TimerTest<osip_nist_t> kNist[] = {__osip_nist_need_timer_j_event};
  osip_event_t* event = nullptr;
  switch (tr->ctx_type) {
    case ICT:
      // As libosip2's scan: no timer while an event of the transaction waits.
      if (osip_fifo_size(tr->transactionff) < 1) event = first_due(tr->ict_context, tr, kIct);
      break;
    case IST:
      event = first_due(tr->ist_context, tr, kIst);
      break;
    case NICT:
      event = first_due(tr->nict_context, tr, kNict);
      break;
    case NIST:
      event = first_due(tr->nist_context, tr, kNist);
      break;
  }
  if (event != nullptr) osip_fifo_add(tr->transactionff, event);
}

timeval transaction_deadline(const osip_transaction_t* tr) {
  timeval earliest{-1, 0};
  switch (tr->ctx_type) {
    case ICT:
      if (tr->ict_context == nullptr) break;
      if (tr->state == ICT_CALLING) {
        keep_earliest(earliest, tr->ict_context->timer_b_start);
        keep_earliest(earliest, tr->ict_context->timer_a_start);
      } else if (tr->state == ICT_COMPLETED) {
        keep_earliest(earliest, tr->ict_context->timer_d_start);
      }
      break;
    case IST:
      if (tr->ist_context == nullptr) break;
      if (tr->state == IST_CONFIRMED) {
        keep_earliest(earliest, tr->ist_context->timer_i_start);
      } else if (tr->state == IST_COMPLETED) {
        keep_earliest(earliest, tr->ist_context->timer_h_start);
        keep_earliest(earliest, tr->ist_context->timer_g_start);
      }
      break;
    case NICT:
      if (tr->nict_context == nullptr) break;
      if (tr->state == NICT_COMPLETED) {
        keep_earliest(earliest, tr->nict_context->timer_k_start);
      } else if (tr->state == NICT_TRYING || tr->state == NICT_PROCEEDING) {
        keep_earliest(earliest, tr->nict_context->timer_f_start);
        keep_earliest(earliest, tr->nict_context->timer_e_start);
      }
      break;
    case NIST:
      if (tr->nist_context != nullptr && tr->state == NIST_COMPLETED)
        keep_earliest(earliest, tr->nist_context->timer_j_start);
      break;
  }
  return earliest;
}

}  // namespace kv::sipstack
