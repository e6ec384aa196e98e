// One-to-one instant messages: the two send exports, and the handlers of received
// messages and of answers (SIP stack's thread) and of offline messages (a
// data-management worker). None of them looks at the logged-in flag.
#include "engine/service_message.h"

#include <cstring>
#include <mutex>
#include <string>

#include "dm/xml_operator.h"
#include "engine/service_session.h"
#include "engine/service_state.h"
#include "engine/ui_alloc.h"
#include "engine/ui_record_copy.h"
#include "foundation/utf8_cut.h"
#include "kestrivox/service_engine.h"
#include "kestrivox/ui_events.h"
#include "kestrivox/ui_release.h"

namespace kv::engine {
namespace {

// The user interface's message kinds beside the XML types they stand for: whether
// service_message_send_1to1 sends the kind, and whether a live message of the type
// is raised with it.
struct KindRow {
  int kind;
  int xml_type;
  bool sent;
  bool live;
};
constexpr KindRow kKinds[] = {
    {1, XML_MESSAGE_TYPE_MESSAGE, true, true},
    {3, XML_MESSAGE_TYPE_IPA, false, true},
    {4, XML_MESSAGE_TYPE_ACTION, true, true},
    {5, XML_MESSAGE_TYPE_PICTURE, true, true},
    {7, XML_MESSAGE_TYPE_RELATION_INVITE, false, false},
};

// A sent message's result by the status of its answer; any other status gives -1.
struct ResultRow {
  int status;
  int result;
};
constexpr ResultRow kSentResults[] = {
    {200, 0}, {202, 1}, {606, 3}, {422, 4}, {486, 5},
};

// What ui_util_parse_datatime writes each part into.
constexpr std::size_t kDatePart = 16;

bool empty(const char* text) { return text == nullptr || *text == '\0'; }

std::string own_id() {
  std::lock_guard lock(facade_lock());
  return field_text(settings_record().user_id);
}

// The callee of a message as the sessions build it: no display name, the peer id as
// user, the settings' SIP domain as host. False for an id the record cannot hold.
bool callee_of(const char* peer_id, t_sip_peer& callee) {
  if (empty(peer_id) || std::strlen(peer_id) >= sizeof callee.username) return false;
  callee = t_sip_peer{};
  std::memcpy(callee.username, peer_id, std::strlen(peer_id));
  std::lock_guard lock(facade_lock());
  utf8_copy(callee.host, field_text(settings_record().sip_server_domain));
  return true;
}

// A heap copy into `to`; false when `from` was given and could not be copied.
bool copy_text(char*& to, const char* from) {
  to = KV_UI_STRDUP(from);
  return from == nullptr || to != nullptr;
}

// The two parts of a "date time" text, empty without a blank.
struct DateParts {
  char date[kDatePart]{};
  char time[kDatePart]{};
  explicit DateParts(const char* text) { ui_util_parse_datatime(text, date, time); }
};

// A message record under construction: raised only when every copy was made, and
// released here otherwise.
class MessageRecord {
 public:
  MessageRecord()
      : record_(KV_UI_NEW(t_ui_event_param_message, 1)), complete_(record_ != nullptr) {}
  ~MessageRecord() { service_free_param_message(record_); }
  MessageRecord(const MessageRecord&) = delete;
  MessageRecord& operator=(const MessageRecord&) = delete;

  void text(char* t_ui_event_param_message::*field, const char* from) {
    if (record_ != nullptr && !copy_text(record_->*field, from)) complete_ = false;
  }
  void text(char* t_ui_event_param_message::*field, const std::string& from) {
    text(field, from.c_str());
  }
  void dates(const char* date_text) {
    const DateParts parts(date_text);
    text(&t_ui_event_param_message::date, parts.date);
    text(&t_ui_event_param_message::time, parts.time);
  }
  void set(int t_ui_event_param_message::*field, int value) {
    if (record_ != nullptr) record_->*field = value;
  }
  bool complete() const { return complete_; }
  // Hands the record to the user interface; nothing when a copy failed.
  void raise(int event, int wParam) {
    if (!complete_) return;
    t_ui_event_param_message* record = record_;
    record_ = nullptr;
    dispatch_event(event, wParam, reinterpret_cast<std::intptr_t>(record));
  }

 private:
  t_ui_event_param_message* record_;
  bool complete_;
};

using M = t_ui_event_param_message;

// The sender's two texts, which every received kind but the black-list notice carries.
void sender_texts(MessageRecord& record, const std::string& vexoid, const std::string& name) {
  record.text(&M::vexoid, vexoid);
  record.text(&M::display_name, name);
}

// Messages, pictures and actions: dropped without a sender, a content or a code.
void chat_message(const std::string& vexoid, const std::string& name, const t_ipa_message& m) {
  if (vexoid.empty() || empty(m.content)) return;
  const std::string code =
      m.sessioncode != nullptr ? m.sessioncode : one_to_one_code(own_id(), vexoid);
  if (code.empty()) return;
  MessageRecord record;
  sender_texts(record, vexoid, name);
  record.text(&M::content, m.content);
  record.text(&M::session_code, code);
  record.text(&M::photoid, m.photo);
  record.dates(m.date);
  record.set(&M::type, received_kind(m.type));
  record.raise(EVENT_MESSAGE_RECEIVED, 0);
}

void alert(const std::string& vexoid, const std::string& name, const t_ipa_message& m) {
  if (empty(m.content) || empty(m.sessioncode)) return;
  MessageRecord record;
  sender_texts(record, vexoid, name);
  record.text(&M::photoid, m.photo);
  record.text(&M::content, m.content);
  record.set(&M::type, received_kind(m.type));
  record.text(&M::session_code, m.sessioncode);
  record.dates(m.date);
  record.raise(EVENT_MESSAGE_IPA_RECEIVED, 0);
}

void relation(const std::string& vexoid, const std::string& name, const t_ipa_message& m) {
  MessageRecord record;
  sender_texts(record, vexoid, name);
  record.text(&M::photoid, m.photo);
  record.dates(m.date);
  if (m.type == XML_MESSAGE_TYPE_RELATION_INVITE) {
    record.text(&M::content, m.content);
    record.raise(EVENT_RELATION_INVITE, 0);
    return;
  }
  record.set(&M::result, m.type == XML_MESSAGE_TYPE_RELATION_ACCEPT ? 1 : 0);
  record.raise(EVENT_RELATION_ANSWER, 0);
}

void black_list(const t_ipa_message& m) {
  MessageRecord record;
  record.text(&M::text, m.croomid);
  record.text(&M::content, m.content);
  record.raise(EVENT_SYSTEM_NOTICE_CHATROOM_BLACK, 0);
}

void news(const t_ipa_message& m) {
  char* content = KV_UI_STRDUP(m.content);
  if (m.content != nullptr && content == nullptr) return;
  dispatch_event(EVENT_NEWS_UPDATE, 0, reinterpret_cast<std::intptr_t>(content));
}

// One offline message into its list entry; false when a copy failed.
bool offline_entry(const t_dm_message& from, M& to) {
  bool ok = copy_text(to.vexoid, from.vexoid) && copy_text(to.display_name, from.displayname) &&
            copy_text(to.photoid, from.photo) && copy_text(to.session_code, from.sessioncode) &&
            copy_text(to.content, from.content);
  if (ok && from.date != nullptr) {
    const DateParts parts(from.date);
    ok = copy_text(to.date, parts.date) && copy_text(to.time, parts.time);
  }
  to.type = offline_kind(from.type);
  return ok;
}

}  // namespace

int message_xml_type(int kind) {
  for (const KindRow& row : kKinds)
    if (row.kind == kind && row.sent) return row.xml_type;
  return -1;
}

int received_kind(int xml_type) {
  for (const KindRow& row : kKinds)
    if (row.xml_type == xml_type && row.live) return row.kind;
  return 0;
}

int offline_kind(int type) {
  for (const KindRow& row : kKinds)
    if (row.xml_type == type) return row.kind;
  return 0;
}

int sent_result(int status) {
  for (const ResultRow& row : kSentResults)
    if (row.status == status) return row.result;
  return -1;
}

void ui_event_message_recv_cb(t_sip_peer sender, const t_ipa_message* message) {
  if (message == nullptr) return;
  const std::string vexoid = field_text(sender.username);
  const std::string name = field_text(sender.displayname);
  switch (message->type) {
    case XML_MESSAGE_TYPE_MESSAGE:
    case XML_MESSAGE_TYPE_PICTURE:
    case XML_MESSAGE_TYPE_ACTION:
      chat_message(vexoid, name, *message);
      break;
    case XML_MESSAGE_TYPE_IPA:
      alert(vexoid, name, *message);
      break;
    case XML_MESSAGE_TYPE_RELATION_INVITE:
    case XML_MESSAGE_TYPE_RELATION_ACCEPT:
    case XML_MESSAGE_TYPE_RELATION_REJECT:
      relation(vexoid, name, *message);
      break;
    case XML_MESSAGE_TYPE_CHANNEL_BLACK:
      black_list(*message);
      break;
    case XML_MESSAGE_TYPE_NEWS:
      news(*message);
      break;
    default:  // channel applications and unknown types raise nothing
      break;
  }
}

void ui_event_message_sent_cb(int one, int status, const char* to_user, const char* call_id) {
  // Every answer is reported here; a provisional one settles nothing.
  if (status >= 100 && status < 200) return;
  if (one == 1 && !empty(call_id) && !empty(to_user)) {
    MessageRecord record;
    record.text(&M::text, call_id);
    record.text(&M::session_code, one_to_one_code(own_id(), to_user));
    const int result = sent_result(status);
    record.set(&M::result, result);
    if (record.complete()) {
      record.raise(EVENT_MESSAGE_SENT, result == 0 || result == 1 ? 0 : -1);
      return;
    }
  }
  dispatch_event(EVENT_MESSAGE_SENT, -1, 0);
}

std::intptr_t OfflineMessages::build(const t_dm_error&, t_dm_message* messages, int count) {
  if (messages == nullptr) return 0;
  auto* list = KV_UI_NEW(t_ui_event_param_notice, 1);
  if (list == nullptr) return 0;
  const int n = count > 0 ? count : 0;
  list->items = n > 0 ? KV_UI_NEW(M, static_cast<std::size_t>(n)) : nullptr;
  list->count = list->items != nullptr ? n : 0;
  bool ok = n == 0 || list->items != nullptr;
  for (int i = 0; ok && i < list->count; ++i) ok = offline_entry(messages[i], list->items[i]);
  if (!ok) {
    service_free_notice(list);
    return 0;
  }
  return reinterpret_cast<std::intptr_t>(list);
}

}  // namespace kv::engine

using namespace kv::engine;

extern "C" {

int service_message_send_1to1(int kind, const char** message_id, const char* session_code,
                              const char* peer_id, const char* text) {
  // The Call-ID stays readable until this thread sends again.
  thread_local char call_id[SIP_CALL_ID_SIZE];
  t_sip_peer callee{};
  const int type = message_xml_type(kind);
  if (type < 0 || text == nullptr || !callee_of(peer_id, callee)) return -1;
  const int result =
      ui_to_session_ipa_message(type, callee, text, call_id, sizeof call_id, session_code);
  if (message_id != nullptr) *message_id = call_id;
  return result;
}

// An alert has no message id to hand back.
int service_message_ipa(const char** /*message_id*/, const char* session_code, const char* peer_id,
                        const char* text) {
  t_sip_peer callee{};
  if (text == nullptr || !callee_of(peer_id, callee)) return -1;
  return ui_to_session_ipa_alert(callee, text, session_code);
}

}  // extern "C"
