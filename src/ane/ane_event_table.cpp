/*
 * Maps each event code of one unbroken range to a function that turns the event's lParam into a
 * script object and to the release for its payload. The table is a constexpr array filled by row
 * helpers, one for each payload shape, whose static_asserts compare the rows with the engine's own
 * event list, so a mismatch stops the build. At run time event_param_row only checks the range and
 * indexes. Payload pointers travel as integers in lParam, and a converter casts them back to the
 * type its row was built for.
 */
#include "ane/ane_event_table.h"

#include <array>

#include "ane/ane_convert.h"

namespace kv::ane {

namespace {

using kv::ui::PayloadKind;

// The unnamed first parameter is there because all converters share the signature that a row
// stores. Where intptr_t has 64 bits, the cast keeps the low 32 bits of lParam.
FREObject as_int(std::int32_t, std::intptr_t lParam) {
  FREObject out = nullptr;
  FRENewObjectFromInt32(static_cast<std::int32_t>(lParam), &out);
  return out;
}

FREObject as_null(std::int32_t, std::intptr_t) { return nullptr; }

FREObject as_text(std::int32_t, std::intptr_t lParam) {
  const auto* text = reinterpret_cast<const char*>(lParam);
  // The runtime takes UTF-8 only; a server's text in another encoding stays out.
  return text != nullptr && is_utf8(text) ? c2a_string(text) : nullptr;
}

// Takes the record type out of a converter's signature: &c2a_t_ui_user, which takes a const
// t_ui_user*, gives t_ui_user. This primary template has no body, so a function of another shape
// does not compile.
template <class Fn>
struct Converted;
template <class Record>
struct Converted<FREObject (*)(const Record*)> {
  using type = Record;
};
template <auto Fn>
using ConvertedRecord = typename Converted<decltype(Fn)>::type;

// Each converter gets its own instantiation, a plain function whose address fits in a row. The
// cast trusts the row, which is why record_row compares the record names at compile time.
template <auto Fn>
FREObject as_record(std::int32_t, std::intptr_t lParam) {
  // An lParam of 0 becomes a NULL record, for which c2a_record returns null.
  return Fn(reinterpret_cast<const ConvertedRecord<Fn>*>(lParam));
}

// The engine's own row for a code, read field by field (the sanitizers' builds take no
// pointer comparison in a constant expression). The release comes from it, so the
// bridge frees each payload exactly as the engine says it was made.
constexpr bool engine_raises(std::uint32_t code) {
  for (const kv::ui::EventDesc& e : kv::ui::kEvents) {
    if (e.code == static_cast<int>(code)) return true;
  }
  return false;
}

constexpr kv::ui::EventDesc engine_row(std::uint32_t code) {
  for (const kv::ui::EventDesc& e : kv::ui::kEvents) {
    if (e.code == static_cast<int>(code)) return e;
  }
  // The stand-by row for a code the engine does not list: payload none and null functions. It
  // passes the payload checks of integer_row and text_row and releases nothing.
  return {static_cast<int>(code), "",      kv::ui::WParamKind::zero,
          PayloadKind::none,      nullptr, nullptr};
}

constexpr kv::ui::ReleasePayload engine_release(std::uint32_t code) {
  return engine_row(code).release;
}

constexpr PayloadKind engine_payload(std::uint32_t code) { return engine_row(code).payload; }

// Compares characters because strcmp is not usable in a constant expression. The loop stops at the
// first difference or at the end of a, and the last test is true only if both texts end together:
// "ab" and "abc" stop at NUL against c and differ.
constexpr bool same_text(const char* a, const char* b) {
  while (*a != 0 && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

template <std::uint32_t Code>
constexpr EventParamRow integer_row() {
  // These rows carry no release, so a text or record attached to such a code would never be freed;
  // the assertion refuses to build that.
  static_assert(engine_payload(Code) == PayloadKind::none ||
                engine_payload(Code) == PayloadKind::integer);
  return {Code, &as_int, nullptr};
}

// The parameter is null; what the engine attached is still released.
template <std::uint32_t Code>
constexpr EventParamRow null_row() {
  // No check of the payload kind is needed, because as_null does not look at lParam and the
  // release is the engine's own.
  return {Code, &as_null, engine_release(Code)};
}

template <std::uint32_t Code>
constexpr EventParamRow text_row() {
  // as_text reads lParam as a char pointer, so a code that carries an integer or a record must not
  // get this row.
  static_assert(engine_payload(Code) == PayloadKind::none ||
                engine_payload(Code) == PayloadKind::text);
  return {Code, &as_text, engine_release(Code)};
}

template <std::uint32_t Code, auto Fn>
constexpr EventParamRow record_row() {
  // engine_raises has to come first: for an unlisted code the row's record function is null and
  // could not be called. The names then tie the type the converter reads to the type the engine
  // releases.
  static_assert(engine_raises(Code) && same_text(engine_row(Code).record().name,
                                                 kv::ui::record_desc<ConvertedRecord<Fn>>().name),
                "the converter takes the record the engine's row releases");
  return {Code, &as_record<Fn>, engine_release(Code)};
}

// A code the engine never raises, so its release is named here.
template <std::uint32_t Code, auto Fn, auto Release>
constexpr EventParamRow unraised_record_row() {
  // Stops the build once the engine lists this code, because the release named here could then
  // differ from the engine's. Such a row should become a record_row.
  static_assert(!engine_raises(Code));
  return {Code, &as_record<Fn>, &kv::ui::detail::release_record<Release>};
}

// These two codes fix the table's size, so they must be its lowest and highest. A row too many
// does not compile, and a row too few leaves an empty entry at the end that the order check below
// rejects.
constexpr std::uint32_t kFirst = EVENT_LOGIN_RESULT;
constexpr std::uint32_t kLast = EVENT_LOCATION_REPORT;

// clang-format off
constexpr std::array<EventParamRow, kLast - kFirst + 1> kRows = {
    integer_row<EVENT_LOGIN_RESULT>(),
    integer_row<EVENT_LOGOUT_RESULT>(),
    integer_row<0x722>(),
    integer_row<EVENT_SESSION_CALL_PROCEEDING>(),
    integer_row<EVENT_SESSION_CALL_ESTABLISHED>(),
    integer_row<EVENT_SESSION_ACCEPTED>(),
    record_row<EVENT_SESSION_INCOMING_CALL, &c2a_t_ui_user>(),
    integer_row<EVENT_SESSION_RELEASED>(),
    record_row<EVENT_MESSAGE_IPA_RECEIVED, &c2a_t_ui_event_param_message>(),
    record_row<EVENT_MESSAGE_RECEIVED, &c2a_t_ui_event_param_message>(),
    record_row<EVENT_MESSAGE_SENT, &c2a_t_ui_event_param_message>(),
    record_row<EVENT_USERINFO_REGISTER, &c2a_t_ui_user>(),
    null_row<EVENT_USERINFO_UNREGISTER>(),
    record_row<EVENT_USERINFO_GET, &c2a_t_ui_user>(),
    record_row<EVENT_USERINFO_UPDATE, &c2a_t_ui_user>(),
    text_row<EVENT_USERINFO_GET_VEXOID>(),
    record_row<EVENT_CONTACT_GET, &c2a_t_ui_event_param_info>(),
    record_row<EVENT_CONTACT_INFO, &c2a_t_ui_event_param_info>(),
    record_row<EVENT_RELATION_INVITE, &c2a_t_ui_event_param_message>(),
    record_row<EVENT_RELATION_ANSWER, &c2a_t_ui_event_param_message>(),
    text_row<EVENT_CONTACT_DELETE>(),
    record_row<EVENT_CONTACT_SEARCH, &c2a_t_ui_event_param_info>(),
    unraised_record_row<0x736, &c2a_t_ui_event_param_info, &service_free_param_info>(),
    null_row<EVENT_CONTACT_NOTIFY_TO_SYNC>(),
    text_row<EVENT_MEDIA_STATE_IDLE>(),
    text_row<EVENT_MEDIA_STATE_GRANTED>(),
    record_row<EVENT_MEDIA_STATE_LISTEN, &c2a_t_ui_usermark>(),
    record_row<EVENT_MEDIA_STATE_IN_QUEUE, &c2a_t_ui_event_inqueue>(),
    null_row<EVENT_AUDIO_EXCEPTION>(),
    null_row<EVENT_AUDIO_PLAYER_START>(),
    null_row<EVENT_AUDIO_PLAYER_STOP>(),
    null_row<EVENT_AUDIO_RECORDER_START>(),
    null_row<EVENT_AUDIO_RECORDER_STOP>(),
    record_row<EVENT_VERSION_CHECK, &c2a_t_ui_event_version>(),
    null_row<EVENT_SIP_EXCEPTION>(),
    record_row<EVENT_CHATROOMS_TREE_GET, &c2a_t_ui_chatroom_tree>(),
    record_row<EVENT_CHATROOMS_STATE_MULTI, &c2a_t_ui_chat_info_multi>(),
    record_row<EVENT_CHATROOMS_STATE_ONE, &c2a_t_ui_chat_info_one>(),
    record_row<EVENT_MEDIA_CHAT_ADDUSER, &c2a_t_ui_usermark>(),
    record_row<EVENT_MEDIA_CHAT_DELUSER, &c2a_t_ui_usermark>(),
    integer_row<EVENT_MEDIA_STATE_CONNECT>(),
    integer_row<EVENT_MEDIA_STATE_DISCONNECT>(),
    text_row<EVENT_MEDIA_CHAT_SHORTAGE>(),
    integer_row<EVENT_MEDIA_INQUEUE_REPLY>(),
    integer_row<EVENT_MEDIA_OUTQUEUE_REPLY>(),
    record_row<EVENT_SERVER_CFG_GET, &c2a_server_cfg>(),
    record_row<EVENT_CHATROOMS_MESSAGE, &c2a_t_chat_room_msg>(),
    record_row<EVENT_CHATROOMS_KICK_USER, &c2a_t_ui_usermark>(),
    null_row<EVENT_CHATROOMS_FORBIDDEN>(),
    record_row<EVENT_CHATROOMS_MEMBER_GET, &c2a_t_ui_chatroom_member_info>(),
    record_row<EVENT_NOTICE_GET, &c2a_t_ui_event_param_notice>(),
    record_row<EVENT_USER_INTEGRAL, &c2a_t_ui_event_integral>(),
    record_row<EVENT_IMAGE_DOWNLOAD, &c2a_t_ui_image>(),
    record_row<EVENT_IMAGE_UPLOAD, &c2a_t_ui_url>(),
    record_row<EVENT_CONTACT_SYNCED, &c2a_t_ui_event_param_info>(),
    text_row<EVENT_USERINFO_REGISTER_BY_PHONE>(),
    record_row<EVENT_USERINFO_GETBACK_ACCOUNT, &c2a_t_ui_event_param_vexoids>(),
    null_row<EVENT_USERINFO_GENERATE_TEMPCODE>(),
    record_row<EVENT_USERINFO_ACCOUNT_CHECK, &c2a_t_ui_event_param_vexoid>(),
    null_row<EVENT_USERINFO_SET_PASSWORD>(),
    record_row<EVENT_CHATROOM_SEARCH, &c2a_t_ui_chatroom_list>(),
    text_row<EVENT_CHATROOM_SUBSCRIPT>(),
    text_row<EVENT_CHATROOM_APPLY>(),
    text_row<EVENT_CHATROOM_CONFRIM>(),
    text_row<EVENT_CHATROOM_EXIT>(),
    text_row<EVENT_CHATROOM_MODIFY>(),
    record_row<EVENT_CHATROOMS_RECOMMEND_GET, &c2a_t_ui_chatroom_list>(),
    integer_row<EVENT_CHATROOMS_RECOMMEND_ALLOW>(),
    record_row<EVENT_CHATROOM_THREAD_GET, &c2a_t_ui_chatroom_threads>(),
    text_row<EVENT_CHATROOM_THREAD_PUT>(),
    record_row<EVENT_CHATROOMS_SHUTUP, &c2a_t_ui_usermark>(),
    record_row<EVENT_CHATROOM_PRIVATE_CREATE, &c2a_t_ui_chatroom_member_info>(),
    record_row<EVENT_CHATROOM_PRIVATE_UPDATE, &c2a_t_ui_chatroom_member_info>(),
    record_row<EVENT_CHATROOM_PRIVATE_MEMBER_ADD, &c2a_t_ui_chatroom_member_info>(),
    record_row<EVENT_CHATROOM_PRIVATE_MEMBER_DEL, &c2a_t_ui_chatroom_member_info>(),
    record_row<EVENT_CHATROOM_PRIVATE_SETTING, &c2a_t_ui_chatroom_member_info>(),
    null_row<EVENT_USERINFO_BIND_PHONE_TEMPCODE>(),
    null_row<EVENT_USERINFO_UPDATE_PHONENUM>(),
    record_row<EVENT_CONTACT_REMARK, &c2a_t_ui_remark>(),
    record_row<EVENT_USERINFO_TAGS_HOBBY, &c2a_t_ui_tags>(),
    record_row<EVENT_USERINFO_TAGS_TRADE, &c2a_t_ui_tags>(),
    record_row<EVENT_USERINFO_TAGS_UNIVERSITY, &c2a_t_ui_tags>(),
    record_row<EVENT_SYSTEM_NOTICE_CHATROOM_BLACK, &c2a_t_ui_event_param_message>(),
    record_row<EVENT_CHATROOMS_GIFT, &c2a_t_ui_chat_info_one>(),
    record_row<EVENT_GIFT_SEND, &c2a_t_ui_gifts>(),
    record_row<EVENT_GIFT_SEND_TRY, &c2a_t_ui_gifts>(),
    record_row<EVENT_GIFT_LIST_TOP_USER, &c2a_t_ui_gifts>(),
    record_row<EVENT_GIFT_LIST_COUNT, &c2a_t_ui_gifts>(),
    record_row<EVENT_GIFT_LIST_RECORD_RECV, &c2a_t_ui_gifts>(),
    record_row<EVENT_GIFT_LIST_RECORD_SENT, &c2a_t_ui_gifts>(),
    record_row<EVENT_CONTACT_PREFER_TREE, &c2a_t_ui_user_list>(),
    record_row<EVENT_RESOURCE_DOWNLOAD, &c2a_t_ui_image>(),
    record_row<EVENT_RESOURCE_UPLOAD, &c2a_t_ui_image>(),
    record_row<EVENT_RESOURCE_REMOVE, &c2a_t_ui_image>(),
    record_row<EVENT_RESOURCE_PHOTO_CHANGE, &c2a_t_ui_image>(),
    record_row<EVENT_RESOURCE_LIST_GET, &c2a_t_ui_images>(),
    record_row<EVENT_RESOURCE_LIST_HIT_TOP, &c2a_t_ui_images>(),
    record_row<EVENT_RESOURCE_LIST_HIT_MINE, &c2a_t_ui_images>(),
    record_row<EVENT_RES_NOTE_LIST_GET, &c2a_t_ui_notes>(),
    record_row<EVENT_RES_NOTE_REMOVE, &c2a_t_ui_note>(),
    record_row<EVENT_RES_NOTE_SCORE, &c2a_t_ui_note>(),
    record_row<EVENT_RES_NOTE_COMMENT, &c2a_t_ui_note>(),
    record_row<EVENT_RES_NOTE_REPLY, &c2a_t_ui_note>(),
    record_row<EVENT_MY_NEWS, &c2a_t_ui_notes>(),
    text_row<EVENT_NEWS_UPDATE>(),
    null_row<EVENT_CONTACT_PHOTOID_GET>(),
    text_row<EVENT_BACKGROUND>(),
    integer_row<EVENT_USERINFO_SETTING>(),
    record_row<EVENT_GIFT_LIST_GET, &c2a_t_ui_gifts>(),
    record_row<EVENT_MESSAGE_GET, &c2a_t_ui_event_param_notice>(),
    integer_row<EVENT_LOCATION_REPORT>(),
};
// clang-format on

constexpr bool rows_in_code_order() {
  // event_param_row finds a row by subtraction alone, so a misplaced row would hand a payload to
  // another event's converter and release. A missing, doubled or swapped row breaks this equality
  // for at least one index.
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    if (kRows[i].code != kFirst + i) return false;
  }
  return true;
}
static_assert(rows_in_code_order(), "one row per code, in code order");

// Length of the sequence that the lead byte `b` starts, 0 when it starts none.
constexpr int sequence_length(unsigned char b) {
  // Bytes from 0x80 to 0xBF only continue a sequence, 0xC0 and 0xC1 could only start overlong
  // forms, and 0xF5 upwards would pass U+10FFFF; all of these fall through to 0.
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

}  // namespace

const EventParamRow* event_param_row(std::uint32_t code) {
  // Codes outside the table give NULL, which the caller has to expect. The lower bound also keeps
  // the unsigned subtraction from wrapping. As an example, the row for 0x722 stands at index 2, so
  // the table starts at 0x720 and 0x736 is found at index 22.
  if (code < kFirst || code > kLast) return nullptr;
  return &kRows[code - kFirst];
}

// Walks the text one sequence at a time up to its NUL, so the text must be terminated and not
// NULL; as_text tests for NULL first. An empty text passes.
bool is_utf8(const char* text) {
  // Read as unsigned bytes, because plain char may be signed and 0xC3 would then compare as a
  // negative number.
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0) {
    const int n = sequence_length(*p);
    if (n == 0) return false;
    // The second byte's range excludes overlong forms, surrogates and values past U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // Three cases these limits turn away at the second byte: E0 80 80, an overlong U+0000; ED A0
    // 80, the surrogate U+D800; and F4 90 80 80, which would be U+110000.
    if (*p == 0xE0) low = 0xA0;
    if (*p == 0xED) high = 0x9F;
    if (*p == 0xF0) low = 0x90;
    if (*p == 0xF4) high = 0x8F;
    for (int i = 1; i < n; ++i) {
      const unsigned char c = p[i];
      // A text cut off inside a sequence fails here too: after a lone C3 the next byte is the NUL,
      // which lies below 0x80, so the loop does not read past the end.
      if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF)) return false;
    }
    // The bytes skipped were all found to be continuation bytes, so the step cannot jump over the
    // terminating NUL.
    p += n;
  }
  return true;
}

}  // namespace kv::ane
