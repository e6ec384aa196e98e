#include "sip/sip_register.h"

#include <osipparser2/osip_parser.h>

#include <optional>
#include <string>

#include "foundation/trace.h"
#include "sip/poc_configuration.h"
#include "sip/sip_callbacks.h"
#include "sip/sip_header_text.h"
#include "sip/sip_reg_record.h"
#include "sip/stack/sip_stack.h"

namespace {

constexpr int kChallengeLimit = 3;
constexpr int kConflictLimit = 3;

enum : int { kNotRegistered = 0, kRegistered = 1, kPending = 2, kUnregisterPending = 3 };

// The configuration and state flags, read before g_RR's lock is taken: their
// lock is held while g_RR's is taken elsewhere, never the other way round.
struct Account {
  t_poc_configuration cfg;
  t_poc_local_uri uri;
  bool started;
};

Account account() {
  return {kv::sip::poc_config(), kv::sip::poc_local_uri(), kv::sip::sip_state().started != 0};
}

struct Report {
  int op;
  int status;
};

void report(const std::optional<Report>& r) {
  if (!r.has_value()) return;
  const t_sip_callbacks callbacks = kv::sip::sip_callbacks();
  if (callbacks.On_Result != nullptr) callbacks.On_Result(-1, r->op, r->status, nullptr);
}

void set_display_name(osip_message_t* reg, const char* name) {
  std::string quoted;
  if (!kv::sip::quoted_display_name(name, quoted)) {
    KV_TRACE("ui_register: display name left out (control characters)");
    return;
  }
  for (osip_from_t* party : {reg->from, reg->to})
    if (party != nullptr) osip_from_set_displayname(party, osip_strdup(quoted.c_str()));
}

// ui_register and ui_register_remove_all with g_RR's lock held.
int send_initial(t_sip_reg_record& rr, const Account& a, bool wildcard) {
  if (!a.started) return -1;
  eXosip_lock();
  if (rr.rid > 0) {
    if (eXosip_register_remove(rr.rid) != 0)
      KV_TRACE("ui_register: can not find reg_id %d trn", rr.rid);
    rr.rid = 0;
  }
  osip_message_t* reg = nullptr;
  const int rid = eXosip_register_build_initial_register(
      a.uri.aor, a.uri.registrar, wildcard ? "*" : rr.contact,
      wildcard ? 0 : a.cfg.user.reg_expires, &reg);
  int result = -1;
  if (rid <= 0) {
    KV_TRACE("[ERROR]ui_register: Build initial register failed");
  } else {
    if (a.cfg.user.displayname[0] != '\0') set_display_name(reg, a.cfg.user.displayname);
    osip_message_set_route(reg, a.uri.route);
    result = eXosip_register_send_register(rid, reg);
    if (result == 0) {
      rr.rid = static_cast<std::int16_t>(rid);
      if (!wildcard) rr.reg_state = kPending;
      rr.flag409 = wildcard ? 1 : 0;
    } else {
      KV_TRACE("[ERROR]ui_register: eXosip_register_send_register failed");
      eXosip_register_remove(rid);
    }
  }
  eXosip_unlock();
  return result;
}

// Sends the un-REGISTER of `rr`, lock held: 0, -1, or SIP_ERR_BUSY while the
// registration's REGISTER is still under way.
int send_unregister(const t_sip_reg_record& rr) {
  osip_message_t* reg = nullptr;
  int result = eXosip_register_build_register(rr.rid, 0, &reg);
  if (result == 0) result = eXosip_register_send_register(rr.rid, reg) == 0 ? 0 : -1;
  return result;
}

// How a registration event is classed for the table below.
enum class Answer {
  success,
  conflict,          // 409
  conflict_limit,    // the third 409 in a row
  challenge,         // 401 or 407 that the stack answers again
  challenge_limit,   // 401 or 407 past the limit, or one that cannot be answered
  challenge_no_reg,  // 401 or 407 for a registration the stack no longer has
  other,
  timeout,
};

enum class Effect { none, register_again, clean_up, remove };

constexpr int kAny = -1;
constexpr int kKeep = -1;

struct RegRow {
  Answer answer;
  int flag409;    // or kAny
  int state;      // or kAny (the rows before it took the named states)
  int report_op;  // 0: nothing reported
  Effect effect;
  int new_state;  // or kKeep
};

// First matching row wins.
constexpr RegRow kRegRows[] = {
    {Answer::success, 0, kPending, SIP_OP_REGISTER, Effect::none, kRegistered},
    {Answer::success, 0, kUnregisterPending, SIP_OP_UNREGISTER, Effect::none, kNotRegistered},
    {Answer::success, 0, kAny, 0, Effect::none, kKeep},
    {Answer::success, 1, kUnregisterPending, SIP_OP_UNREGISTER, Effect::none, kNotRegistered},
    {Answer::success, 1, kAny, 0, Effect::register_again, kKeep},
    {Answer::conflict, kAny, kAny, 0, Effect::clean_up, kKeep},
    {Answer::conflict_limit, kAny, kAny, SIP_OP_REGISTER, Effect::none, kNotRegistered},
    {Answer::challenge, kAny, kAny, 0, Effect::none, kKeep},
    {Answer::challenge_limit, kAny, kPending, SIP_OP_REGISTER, Effect::remove, kNotRegistered},
    {Answer::challenge_limit, kAny, kUnregisterPending, SIP_OP_UNREGISTER, Effect::remove,
     kRegistered},
    // The limit reached on a refresh is reported as refresh failures are.
    {Answer::challenge_limit, kAny, kRegistered, SIP_OP_REGISTER, Effect::remove, kKeep},
    {Answer::challenge_limit, kAny, kAny, 0, Effect::remove, kKeep},
    {Answer::challenge_no_reg, kAny, kAny, 0, Effect::none, kKeep},
    {Answer::other, kAny, kPending, SIP_OP_REGISTER, Effect::none, kNotRegistered},
    {Answer::other, kAny, kUnregisterPending, SIP_OP_UNREGISTER, Effect::none, kRegistered},
    {Answer::other, kAny, kAny, SIP_OP_REGISTER, Effect::none, kKeep},
    {Answer::timeout, kAny, kAny, SIP_OP_REGISTER, Effect::none, kKeep},
};

const RegRow* row_for(Answer answer, int flag409, int state) {
  for (const RegRow& row : kRegRows) {
    if (row.answer == answer && (row.flag409 == kAny || row.flag409 == flag409) &&
        (row.state == kAny || row.state == state))
      return &row;
  }
  return nullptr;
}

// Classes the event; stack lock held.
Answer answer_of(const eXosip_event_t* event, const t_sip_reg_record& rr) {
  if (event->type == SIP_EVT_REG_SUCCESS) return Answer::success;
  if (event->response == nullptr) return Answer::timeout;
  const int status = event->response->status_code;
  if (status == 409)
    return rr.conflicts + 1 >= kConflictLimit ? Answer::conflict_limit : Answer::conflict;
  if (status != 401 && status != 407) return Answer::other;
  const int retry = eXosip_register_get_retry(rr.rid);
  if (retry < 0) return Answer::challenge_no_reg;
  if (!eXosip_challenge_answerable(event->response) || retry >= kChallengeLimit)
    return Answer::challenge_limit;
  return Answer::challenge;
}

int status_of(const eXosip_event_t* event) {
  if (event->type == SIP_EVT_REG_SUCCESS) return 200;
  return event->response != nullptr ? event->response->status_code : SIP_STATUS_TIMEOUT;
}

// The un-REGISTER that waited for the REGISTER under way: it goes once that
// transaction has ended, and the answer to the REGISTER reports nothing.
void send_waiting_unregister(t_sip_reg_record& rr) {
  eXosip_lock();
  const int result = send_unregister(rr);
  eXosip_unlock();
  if (result == SIP_ERR_BUSY) return;
  rr.unregister_waiting = 0;
  if (result != 0) {
    KV_TRACE("ua_ev_reg_event_handle: the waiting un-REGISTER could not be sent");
    rr.reg_state = kNotRegistered;
  }
}

std::optional<Report> handle_locked(t_sip_reg_record& rr, const Account& a,
                                    const eXosip_event_t* event) {
  if (event->rid != rr.rid) {
    KV_TRACE("ua_ev_reg_event_handle: event of registration %d, ours is %d ignored", event->rid,
             rr.rid);
    return std::nullopt;
  }
  if (rr.unregister_waiting != 0) {
    send_waiting_unregister(rr);
    return std::nullopt;
  }
  eXosip_lock();
  const Answer answer = answer_of(event, rr);
  eXosip_unlock();
  const RegRow* row = row_for(answer, rr.flag409, rr.reg_state);
  if (row == nullptr) return std::nullopt;
  // Any final answer but a 409 ends a run of them, except the clean-up's own success.
  if (answer == Answer::conflict) {
    ++rr.conflicts;
  } else if (answer != Answer::timeout && !(answer == Answer::success && rr.flag409 != 0)) {
    rr.conflicts = 0;
  }
  switch (row->effect) {
    case Effect::register_again:
      send_initial(rr, a, false);
      break;
    case Effect::clean_up:
      send_initial(rr, a, true);
      break;
    case Effect::remove:
      // rid stays: the next ui_register removes it again, which fails harmlessly.
      eXosip_lock();
      eXosip_register_reset_retry(rr.rid);
      eXosip_register_remove(rr.rid);
      eXosip_unlock();
      break;
    case Effect::none:
      if (answer == Answer::challenge) KV_TRACE("SIP is retrying with auto info.");
      if (answer == Answer::other && row->state == kAny) KV_TRACE("Server internal error.");
      break;
  }
  if (row->new_state != kKeep) rr.reg_state = static_cast<std::uint8_t>(row->new_state);
  if (row->report_op == 0) return std::nullopt;
  return Report{row->report_op, status_of(event)};
}

}  // namespace

int ui_register() {
  const Account a = account();
  return kv::sip::reg_record_step([&](t_sip_reg_record& rr) { return send_initial(rr, a, false); });
}

int ui_register_remove_all() {
  const Account a = account();
  return kv::sip::reg_record_step([&](t_sip_reg_record& rr) { return send_initial(rr, a, true); });
}

int ui_unregister() {
  return kv::sip::reg_record_step([](t_sip_reg_record& rr) {
    if (rr.reg_state == kNotRegistered || rr.reg_state == kUnregisterPending) {
      KV_TRACE("ui_unregister: Do not need to do unregister again");
      return 0;
    }
    eXosip_lock();
    int result = 0;
    if (rr.rid <= 0) {
      KV_TRACE("ui_unregister: No registration exists");
    } else {
      result = send_unregister(rr);
      if (result == SIP_ERR_BUSY) {
        rr.unregister_waiting = 1;
        result = 0;
      }
      if (result == 0) {
        rr.reg_state = kUnregisterPending;
        rr.flag409 = 0;
      }
    }
    if (result == 0) eXosip_publish_remove_all();
    eXosip_unlock();
    return result;
  });
}

void ua_ev_reg_event_handle(eXosip_event_t* event) {
  if (event == nullptr ||
      (event->type != SIP_EVT_REG_SUCCESS && event->type != SIP_EVT_REG_FAILURE))
    return;
  const Account a = account();
  const std::optional<Report> r =
      kv::sip::reg_record_step([&](t_sip_reg_record& rr) { return handle_locked(rr, a, event); });
  report(r);
}
