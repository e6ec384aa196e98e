#include "ane/ane_object_functions.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ane/ane_convert.h"
#include "ane/ane_dump.h"
#include "ane/ane_fre_read.h"
#include "ane/ane_read.h"
#include "ane/ane_trace.h"
#include "foundation/mem.h"
#include "kestrivox/service_dm.h"
#include "kestrivox/service_engine.h"

namespace {

constexpr const char* kNoReturn = "\t\t\tNo return";
constexpr const char* kInvalidVector = "\t\t\tInvalid vector";
// The player's buffer holds one packet of decoded speech.
constexpr int kPlayerBufferSize = 3200;

// An argument the caller did not pass is absent.
FREObject arg(std::uint32_t argc, FREObject argv[], std::uint32_t index) {
  return index < argc && argv != nullptr ? argv[index] : nullptr;
}

std::int32_t arg_int(std::uint32_t argc, FREObject argv[], std::uint32_t index) {
  return kv::ane::fre_int32(arg(argc, argv, index)).value_or(0);
}

// The text without a copy (valid until the call returns), NULL when it is not a String.
const char* arg_text(std::uint32_t argc, FREObject argv[], std::uint32_t index) {
  const std::optional<std::string_view> text = kv::ane::fre_text(arg(argc, argv, index));
  return text ? text->data() : nullptr;
}

// A byte array's bytes when it is one and holds at least one byte.
std::optional<std::vector<std::uint8_t>> arg_bytes(std::uint32_t argc, FREObject argv[],
                                                   std::uint32_t index) {
  std::optional<std::vector<std::uint8_t>> bytes = kv::ane::fre_bytes(arg(argc, argv, index));
  if (bytes && bytes->empty()) bytes.reset();
  return bytes;
}

FREObject new_int(std::int32_t value) {
  FREObject object = nullptr;
  FRENewObjectFromInt32(value, &object);
  return object;
}

// An acquired byte array, released on every path.
class AcquiredBytes {
 public:
  explicit AcquiredBytes(FREObject object) {
    if (kv::ane::fre_is(object, FRE_KIND_BYTES) &&
        FREAcquireByteArray(object, &view_) == FRE_STATUS_OK)
      object_ = object;
  }
  ~AcquiredBytes() { release(); }
  // No other runtime call may be made while a byte array is acquired.
  void release() {
    if (object_ != nullptr) FREReleaseByteArray(object_);
    object_ = nullptr;
  }
  AcquiredBytes(const AcquiredBytes&) = delete;
  AcquiredBytes& operator=(const AcquiredBytes&) = delete;
  bool acquired() const { return object_ != nullptr; }
  std::span<std::uint8_t> bytes() const { return {view_.data, view_.size}; }

 private:
  FREObject object_ = nullptr;
  fre_byte_view view_{};
};

void trace_flag(const char* name, std::uint8_t value) { ane_trace_param_int(name, value); }

void trace_setting(const t_ui_poc_setting& s) {
  ane_trace_line("\t\t\tSet t_ui_poc_setting to:");
  ane_trace_param_string("user_id", s.user_id);
  ane_trace_param_string("user_name", s.user_name);
  ane_trace_param_secret("user_pwd", s.user_pwd);
  ane_trace_param_string("local_ip", s.local_ip);
  ane_trace_param_string("sip_server_ip", s.sip_server_ip);
  ane_trace_param_string("sip_server_domain", s.sip_server_domain);
  ane_trace_param_int("sip_server_port", s.sip_server_port);
  ane_trace_param_string("xdm_server_ip", s.xdm_server_ip);
  ane_trace_param_int("xdm_server_port", s.xdm_server_port);
  ane_trace_param_string("apn", s.apn);
  trace_flag("setting_am", s.setting_am);
  trace_flag("setting_isb", s.setting_isb);
  ane_trace_param_string("xdm_center_server_ip", s.xdm_center_server_ip);
  ane_trace_param_int("xdm_center_port", s.xdm_center_port);
}

// Parameter lines of a record's fields in their layout order, from the records' one
// description: texts as texts (the password masked), numbers as decimals. Embedded
// records are walked under their own prefix only where `nested` asks; blocks, arrays
// and pointers to other records have no line.
struct FieldLines {
  std::string prefix;
  bool nested;

  void line(const char* field, const char* value) const {
    const std::string name = prefix + field;
    if (std::string_view(field) == "password") {
      ane_trace_param_secret(name.c_str(), value);
    } else {
      ane_trace_param_string(name.c_str(), value);
    }
  }
  void line(const char* field, std::int32_t value) const {
    ane_trace_param_int((prefix + field).c_str(), value);
  }
  void walk(const t_ui_image& r) const;
  void walk(const t_ui_user& r) const;
  void walk(const t_ui_chatroom_member_info& r) const;
};

#define KV_LINE_TEXT(field) line(#field, r.field);
#define KV_LINE_CHARS(field) line(#field, static_cast<const char*>(r.field));
#define KV_LINE_I32(field) line(#field, static_cast<std::int32_t>(r.field));
#define KV_LINE_I8(field) KV_LINE_I32(field)
#define KV_LINE_U16(field) KV_LINE_I32(field)
#define KV_LINE_RECORD(field) \
  if (nested) FieldLines{prefix + #field ".", nested}.walk(r.field);
#define KV_LINE_BYTES(field)
#define KV_LINE_PTR(field)
#define KV_LINE_ARRAY(field)
#define KV_LINE_TEXTS(field)
#define KV_LINE(kind, field, a, b) KV_LINE_##kind(field)
void FieldLines::walk(const t_ui_image& r) const { KV_UI_FIELDS_t_ui_image(KV_LINE) }
void FieldLines::walk(const t_ui_user& r) const { KV_UI_FIELDS_t_ui_user(KV_LINE) }
void FieldLines::walk(const t_ui_chatroom_member_info& r) const {
  KV_UI_FIELDS_t_ui_chatroom_member_info(KV_LINE)
}
#undef KV_LINE
#undef KV_LINE_TEXTS
#undef KV_LINE_ARRAY
#undef KV_LINE_PTR
#undef KV_LINE_BYTES
#undef KV_LINE_RECORD
#undef KV_LINE_U16
#undef KV_LINE_I8
#undef KV_LINE_I32
#undef KV_LINE_CHARS
#undef KV_LINE_TEXT

void free_private_room(t_ui_chatroom_member_info* room) {
  if (room == nullptr) return;
  a2c_free_t_ui_image(&room->photo);
  a2c_free_vector_t_ui_chatroom_members(room->chatroom_members, room->chatroom_members_count);
  KV_FREE(room->chatroom_members);
  KV_FREE(room);
}

// The four private-room functions differ only in their engine call and trace line.
template <class Call>
FREObject private_room(std::uint32_t argc, FREObject argv[], const char* trace, const char* code,
                       bool with_code, Call call) {
  t_ui_chatroom_member_info* room = nullptr;
  a2c_t_ui_chatroom_member_info(arg(argc, argv, 0), &room);
  ane_trace(trace);
  if (room != nullptr) FieldLines{"info.", true}.walk(*room);
  if (with_code) ane_trace_param_string("code", code);
  const int result = call(room);
  ane_trace_return_int(result);
  free_private_room(room);
  return new_int(result);
}

}  // namespace

FREObject ane_service_Poc_Setting(FREContext, void*, std::uint32_t argc, FREObject argv[]) {
  ane_trace("Calling servicePocSetting()");
  ane_trace_line("\t\t\tNo parameter");
  t_ui_poc_setting* setting = servicePocSetting();
  ane_trace_line(kNoReturn);
  ane_trace_line("\t\t\tCalling a2c_t_ui_poc_setting()");
  a2c_t_ui_poc_setting(arg(argc, argv, 0), setting);
  if (setting != nullptr) trace_setting(*setting);
  return nullptr;
}

FREObject ane_service_Image_Upload(FREContext, void*, std::uint32_t argc, FREObject argv[]) {
  const char* url = arg_text(argc, argv, 1);
  const char* type = arg_text(argc, argv, 2);
  const std::optional<std::vector<std::uint8_t>> data = arg_bytes(argc, argv, 3);
  if (!data) return new_int(0);
  const int length = static_cast<int>(data->size());
  ane_trace("Calling service_ImageUpload()");
  ane_trace_param_string("url", url);
  ane_trace_param_string("type", type);
  ane_trace_param_int("bufferLength", length);
  int task_id = 0;
  const int result = service_ImageUpload(&task_id, url, type, data->data(), length);
  ane_trace_return_int(result);
  kv::ane::c2a_out_int(arg(argc, argv, 0), task_id);
  return new_int(result);
}

FREObject ane_service_Audio_Player_Data(FREContext, void*, std::uint32_t argc, FREObject argv[]) {
  static unsigned char player[kPlayerBufferSize];
  int length = kPlayerBufferSize;
  kv::ane::PlayerDump dump(player);
  AcquiredBytes pcm(arg(argc, argv, 0));
  if (!pcm.acquired() || pcm.bytes().empty()) return nullptr;
  ane_trace("Calling service_audio_player_data()");
  service_audio_player_data(player, &length);
  length = std::clamp(length, 0, kPlayerBufferSize);
  ane_trace("Wrote length:");
  if (kv::ane::debug_mode()) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%d", length);
    ane_trace(digits);
  }
  dump.finish(player, {player, static_cast<std::size_t>(length)});
  // What reaches the script is what fits its array; lenOut says how much that was.
  const std::size_t copied = std::min(static_cast<std::size_t>(length), pcm.bytes().size());
  std::memcpy(pcm.bytes().data(), player, copied);
  pcm.release();
  kv::ane::c2a_out_int(arg(argc, argv, 1), static_cast<std::int32_t>(copied));
  return nullptr;
}

FREObject ane_service_Audio_Recorder_Data(FREContext, void*, std::uint32_t argc, FREObject argv[]) {
  const std::optional<std::vector<std::uint8_t>> pcm = arg_bytes(argc, argv, 0);
  const std::span<const std::uint8_t> bytes =
      pcm ? std::span<const std::uint8_t>(*pcm) : std::span<const std::uint8_t>();
  kv::ane::dump_recorder(pcm ? pcm->data() : nullptr, bytes);
  ane_trace("Calling service_audio_recorder_data()");
  // The copy comes from operator new, so it is aligned for the engine's 16-bit samples.
  service_audio_recorder_data(pcm ? reinterpret_cast<const short*>(pcm->data()) : nullptr,
                              static_cast<int>(bytes.size()));
  return nullptr;
}

FREObject ane_service_User_Info_Update(FREContext, void*, std::uint32_t argc, FREObject argv[]) {
  t_ui_user* user = nullptr;
  a2c_t_ui_user(arg(argc, argv, 0), 1, &user);
  ane_trace("Calling service_UserInfo_Update()");
  // The user's own fields only: the embedded photo has no line.
  if (user != nullptr) FieldLines{"", false}.walk(*user);
  const int result = service_UserInfo_Update(user);
  ane_trace_return_int(result);
  a2c_free_t_ui_user(user);
  KV_FREE(user);
  return new_int(result);
}

FREObject ane_service_Contact_Info_M(FREContext, void*, std::uint32_t argc, FREObject argv[]) {
  t_ui_user* users = nullptr;
  std::int32_t count = 0;
  a2c_vector_t_ui_user(arg(argc, argv, 0), &users, &count);
  if (users == nullptr || count < 1) {
    ane_trace_line(kInvalidVector);
    KV_FREE(users);
    return new_int(0);
  }
  ane_trace("Calling service_Contact_InfoM()");
  ane_trace_param_int("usersLength", count);
  const int result = service_Contact_InfoM(users, count);
  ane_trace_return_int(result);
  a2c_free_vector_t_ui_user(users, count);
  KV_FREE(users);
  return new_int(result);
}

FREObject ane_service_Chat_Delete_Rwl(FREContext, void*, std::uint32_t argc, FREObject argv[]) {
  const std::int32_t index = arg_int(argc, argv, 0);
  char** ids = nullptr;
  std::int32_t count = 0;
  a2c_vector_string(arg(argc, argv, 1), &ids, &count);
  if (ids == nullptr || count < 1) {
    ane_trace_line(kInvalidVector);
  } else {
    service_chat_del_rwl(index, const_cast<const char**>(ids), count);
  }
  for (std::int32_t i = 0; ids != nullptr && i < count; ++i) KV_FREE(ids[i]);
  KV_FREE(ids);
  return nullptr;
}

FREObject ane_service_Chatrooms_Private_Create(FREContext, void*, std::uint32_t argc,
                                               FREObject argv[]) {
  const char* code = arg_text(argc, argv, 1);
  return private_room(argc, argv, "Calling service_Chatrooms_Private_Create()", code, true,
                      [code](t_ui_chatroom_member_info* room) {
                        return service_chat_room_private_create(room, code);
                      });
}

FREObject ane_service_Chatrooms_Private_Update(FREContext, void*, std::uint32_t argc,
                                               FREObject argv[]) {
  return private_room(argc, argv, "Calling service_Chatrooms_Private_Update()", nullptr, false,
                      &service_chat_room_private_update);
}

FREObject ane_service_Chatrooms_Private_Member_Add(FREContext, void*, std::uint32_t argc,
                                                   FREObject argv[]) {
  return private_room(argc, argv, "Calling service_Chatrooms_Private_Member_Add()", nullptr, false,
                      &service_chat_room_private_member_add);
}

FREObject ane_service_Chatrooms_Private_Member_Delete(FREContext, void*, std::uint32_t argc,
                                                      FREObject argv[]) {
  return private_room(argc, argv, "Calling service_Chatrooms_Private_Member_Del()", nullptr, false,
                      &service_chat_room_private_member_del);
}

FREObject ane_service_Resource_Upload(FREContext, void*, std::uint32_t argc, FREObject argv[]) {
  const std::int32_t type = arg_int(argc, argv, 0);
  const std::optional<std::vector<std::uint8_t>> data = arg_bytes(argc, argv, 1);
  const char* content = arg_text(argc, argv, 2);
  const int length = data ? static_cast<int>(data->size()) : 0;
  ane_trace("Calling service_Resource_Upload()");
  ane_trace_param_int("resType", type);
  ane_trace_param_int("bufLen", length);
  ane_trace_param_string("content", content);
  service_resource_upload(type, data ? data->data() : nullptr, length, content);
  ane_trace_line(kNoReturn);
  return nullptr;
}
