// Session codes, the chat-room entry and the session exports. The codes live in the
// facade state under its lock; the getters hand back the calling thread's own copy.
#include "engine/service_session.h"

#include <cstring>

#include "engine/service_lower.h"
#include "engine/service_state.h"
#include "foundation/trace.h"
#include "foundation/utf8_cut.h"
#include "kestrivox/service_engine.h"
#include "media/media_center.h"
#include "media/media_session_table.h"

namespace kv::engine {
namespace {

constexpr std::size_t kIdDigits = 10;
constexpr std::size_t kCodeChars = kSessionCodeSize - 1;
constexpr int kChatPayloadType = 104;
constexpr int kChatPtime = 80;
constexpr int kPortLimit = 65535;

bool known_index(int index) { return index == kOneToOneSession || index == kChatSession; }

// Right-aligned in ten characters, padded with '0'; a longer id keeps its last ten, which
// both sides take alike.
std::string ten_digits(std::string_view id) {
  if (id.size() > kIdDigits) id.remove_prefix(id.size() - kIdDigits);
  return std::string(kIdDigits - id.size(), '0') + std::string(id);
}

std::string_view code_text(const char* text) {
  return std::string_view(text, strnlen(text, kCodeChars));
}

void store_code(int index, std::string_view code) {
  if (!known_index(index)) return;
  code = code.substr(0, kCodeChars);
  std::lock_guard lock(facade_lock());
  char* field = facade_state().session_codes[index];
  std::memset(field, 0, kSessionCodeSize);
  std::memcpy(field, code.data(), code.size());
}

}  // namespace

std::string one_to_one_code(std::string_view own_id, std::string_view peer_id) {
  const std::string a = ten_digits(own_id);
  const std::string b = ten_digits(peer_id);
  std::string code(2 * kIdDigits, '0');
  for (std::size_t i = 0; i < kIdDigits; ++i) {
    const auto x = static_cast<signed char>(a[i]);
    const auto y = static_cast<signed char>(b[i]);
    code[i] = static_cast<char>(x > y ? x : y);
    code[kIdDigits + i] = static_cast<char>(x > y ? y : x);
  }
  return code;
}

std::string session_code(int index) {
  if (!known_index(index)) return {};
  std::lock_guard lock(facade_lock());
  return std::string(code_text(facade_state().session_codes[index]));
}

int take_chat_port() {
  const int first = engine_settings().chat_port_first;
  std::lock_guard lock(facade_lock());
  int& next = facade_state().next_chat_port;
  // RTP on the port and RTCP on the next: start over before the pair leaves the range.
  if (next + 1 > kPortLimit || next < 1) next = first;
  const int port = next;
  next += 2;
  return port;
}

}  // namespace kv::engine

using namespace kv::engine;

extern "C" {

const char* service_get_sessionCode_1to1(const char* peer_id) {
  thread_local char copy[kSessionCodeSize];
  const std::string code =
      one_to_one_code(field_text(settings_record().user_id), peer_id == nullptr ? "" : peer_id);
  {
    std::lock_guard lock(facade_lock());
    std::memcpy(facade_state().one_to_one_code, code.c_str(), kSessionCodeSize);
  }
  std::memcpy(copy, code.c_str(), kSessionCodeSize);
  return copy;
}

const char* service_get_sessionCode_by_sessionId(int index) {
  thread_local char copy[2][kSessionCodeSize];
  if (!known_index(index)) return nullptr;
  std::lock_guard lock(facade_lock());
  std::memcpy(copy[index], facade_state().session_codes[index], kSessionCodeSize);
  return copy[index];
}

void service_set_sessionCode_by_sessionId(int index, const char* code) {
  if (code == nullptr) return;
  store_code(index, code_text(code));
}

int service_get_sessionId_by_sessionCode(const char* code) {
  if (code == nullptr) return -1;
  const std::string_view wanted(code);
  std::lock_guard lock(facade_lock());
  for (int index : {kOneToOneSession, kChatSession}) {
    if (code_text(facade_state().session_codes[index]) == wanted) return index;
  }
  return -1;
}

int service_get_sessionType(int index) { return index == kChatSession ? 2 : 1; }

void printSessionCodeList() {
  for (int index : {kOneToOneSession, kChatSession}) {
    KV_TRACE("session code %d: %s", index, session_code(index).c_str());
  }
}

int service_session_enter_chat(int* index, const char* room_id) {
  media_param_t param{};
  if (index == nullptr || room_id == nullptr || std::strlen(room_id) >= sizeof param.channelid) {
    return -1;
  }
  *index = kChatSession;
  store_code(kChatSession, room_id);
  const t_ui_poc_setting& setting = settings_record();
  param.sipSessionIndex = kChatSession;
  std::memcpy(param.channelid, room_id, std::strlen(room_id));
  kv::utf8_copy(param.local_ip, field_text(setting.local_ip));
  param.local_port = take_chat_port();
  param.payload_type = kChatPayloadType;
  param.ptime = kChatPtime;
  param.reserved1 = 0;
  param.reserved2 = 1;
  param.entry_of_rtp_proc = 1;
  media_set_display_name(field_text(setting.user_name).c_str());
  media_channel_connect(kChatSession, &param);
  return 0;
}

int service_session_exit_chat(int index) {
  media_channel_disconnect(index);
  return 0;
}

int service_session_leave_call(int index) {
  if (media_get_active_session() == index) media_set_active_session(-1);
  return lower::leave_call(index);
}

}  // extern "C"
