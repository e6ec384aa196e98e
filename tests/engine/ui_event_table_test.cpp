// The event table pinned row by row: code, name, what wParam and lParam carry, and
// the release of the payload, written out from the interface's event list. The
// dispatcher, the bridge and the undelivered-event path release through the table,
// so a row naming the wrong record or release would free the wrong shape.
#include <gtest/gtest.h>

#include <string>

#include "engine/ui_event_table.h"

namespace {

using kv::ui::EventDesc;
using kv::ui::PayloadKind;
using kv::ui::WParamKind;

constexpr WParamKind zero = WParamKind::zero;
constexpr WParamKind ok_fail = WParamKind::ok_fail;
constexpr WParamKind result = WParamKind::result;
constexpr WParamKind index = WParamKind::index;
constexpr WParamKind count = WParamKind::count;
constexpr WParamKind arg = WParamKind::arg;

struct Payload {
  PayloadKind kind;
  kv::ui::RecordDescFn record;
  kv::ui::ReleasePayload release;
  const char* record_name;
  const char* release_name;
};

const Payload nothing{PayloadKind::none, nullptr, nullptr, "(none)", "(none)"};
const Payload integer{PayloadKind::integer, nullptr, nullptr, "(none)", "(none)"};
const Payload text{PayloadKind::text, nullptr, &kv::ui::detail::release_text, "(none)",
                   "ui_util_free"};
// A record released with fn(record), fn(record, 1) or fn(array, wParam).
#define RECORD(T, fn)                                                                           \
  Payload {                                                                                     \
    PayloadKind::record, &kv::ui::record_desc<T>, &kv::ui::detail::release_record<&fn>, #T, #fn \
  }
#define ONE(T, fn)                                                                               \
  Payload {                                                                                      \
    PayloadKind::record_one, &kv::ui::record_desc<T>, &kv::ui::detail::release_one<&fn>, #T, #fn \
  }
#define COUNTED(T, fn)                                                                           \
  Payload {                                                                                      \
    PayloadKind::record_counted, &kv::ui::record_desc<T>, &kv::ui::detail::release_counted<&fn>, \
        #T, #fn                                                                                  \
  }

struct Row {
  int code;
  const char* name;
  WParamKind wparam;
  Payload payload;
};

// Every used code from 0x720 to 0x78E; 0x722 and 0x736 are not used.
// clang-format off
const Row kRows[] = {
    {0x720, "EVENT_LOGIN_RESULT", result, nothing},
    {0x721, "EVENT_LOGOUT_RESULT", ok_fail, nothing},
    {0x723, "EVENT_SESSION_CALL_PROCEEDING", index, nothing},
    {0x724, "EVENT_SESSION_CALL_ESTABLISHED", index, nothing},
    {0x725, "EVENT_SESSION_ACCEPTED", index, nothing},
    {0x726, "EVENT_SESSION_INCOMING_CALL", index, ONE(t_ui_user, service_free_user)},
    {0x727, "EVENT_SESSION_RELEASED", index, integer},
    {0x728, "EVENT_MESSAGE_IPA_RECEIVED", zero, RECORD(t_ui_event_param_message, service_free_param_message)},
    {0x729, "EVENT_MESSAGE_RECEIVED", zero, RECORD(t_ui_event_param_message, service_free_param_message)},
    {0x72A, "EVENT_MESSAGE_SENT", ok_fail, RECORD(t_ui_event_param_message, service_free_param_message)},
    {0x72B, "EVENT_USERINFO_REGISTER", ok_fail, ONE(t_ui_user, service_free_user)},
    {0x72C, "EVENT_USERINFO_UNREGISTER", ok_fail, nothing},
    {0x72D, "EVENT_USERINFO_GET", ok_fail, ONE(t_ui_user, service_free_user)},
    {0x72E, "EVENT_USERINFO_UPDATE", ok_fail, ONE(t_ui_user, service_free_user)},
    {0x72F, "EVENT_USERINFO_GET_VEXOID", result, text},
    {0x730, "EVENT_CONTACT_GET", ok_fail, RECORD(t_ui_event_param_info, service_free_param_info)},
    {0x731, "EVENT_CONTACT_INFO", ok_fail, RECORD(t_ui_event_param_info, service_free_param_info)},
    {0x732, "EVENT_RELATION_INVITE", zero, RECORD(t_ui_event_param_message, service_free_param_message)},
    {0x733, "EVENT_RELATION_ANSWER", zero, RECORD(t_ui_event_param_message, service_free_param_message)},
    {0x734, "EVENT_CONTACT_DELETE", ok_fail, text},
    {0x735, "EVENT_CONTACT_SEARCH", ok_fail, RECORD(t_ui_event_param_info, service_free_param_info)},
    {0x737, "EVENT_CONTACT_NOTIFY_TO_SYNC", zero, nothing},
    {0x738, "EVENT_MEDIA_STATE_IDLE", index, text},
    {0x739, "EVENT_MEDIA_STATE_GRANTED", index, nothing},
    {0x73A, "EVENT_MEDIA_STATE_LISTEN", index, RECORD(t_ui_usermark, service_free_user_mark)},
    {0x73B, "EVENT_MEDIA_STATE_IN_QUEUE", index, RECORD(t_ui_event_inqueue, service_free_param_userList)},
    {0x73C, "EVENT_AUDIO_EXCEPTION", zero, nothing},
    {0x73D, "EVENT_AUDIO_PLAYER_START", arg, nothing},
    {0x73E, "EVENT_AUDIO_PLAYER_STOP", arg, nothing},
    {0x73F, "EVENT_AUDIO_RECORDER_START", arg, nothing},
    {0x740, "EVENT_AUDIO_RECORDER_STOP", arg, nothing},
    {0x741, "EVENT_VERSION_CHECK", ok_fail, RECORD(t_ui_event_version, service_free_version)},
    {0x742, "EVENT_SIP_EXCEPTION", result, nothing},
    {0x743, "EVENT_CHATROOMS_TREE_GET", ok_fail, RECORD(t_ui_chatroom_tree, service_free_chatroom_tree)},
    {0x744, "EVENT_CHATROOMS_STATE_MULTI", ok_fail, RECORD(t_ui_chat_info_multi, service_free_chat_info_multi)},
    {0x745, "EVENT_CHATROOMS_STATE_ONE", ok_fail, RECORD(t_ui_chat_info_one, service_free_chat_info_one)},
    {0x746, "EVENT_MEDIA_CHAT_ADDUSER", index, RECORD(t_ui_usermark, service_free_user_mark)},
    {0x747, "EVENT_MEDIA_CHAT_DELUSER", index, RECORD(t_ui_usermark, service_free_user_mark)},
    {0x748, "EVENT_MEDIA_STATE_CONNECT", ok_fail, integer},
    {0x749, "EVENT_MEDIA_STATE_DISCONNECT", zero, integer},
    {0x74A, "EVENT_MEDIA_CHAT_SHORTAGE", index, nothing},
    {0x74B, "EVENT_MEDIA_INQUEUE_REPLY", ok_fail, integer},
    {0x74C, "EVENT_MEDIA_OUTQUEUE_REPLY", zero, integer},
    {0x74D, "EVENT_SERVER_CFG_GET", zero, RECORD(t_ui_server_cfg, service_free_server_cfg)},
    {0x74E, "EVENT_CHATROOMS_MESSAGE", index, RECORD(t_chat_room_msg, service_free_chatroom_msg)},
    {0x74F, "EVENT_CHATROOMS_KICK_USER", index, RECORD(t_ui_usermark, service_free_user_mark)},
    {0x750, "EVENT_CHATROOMS_FORBIDDEN", index, nothing},
    {0x751, "EVENT_CHATROOMS_MEMBER_GET", zero, RECORD(t_ui_chatroom_member_info, service_free_chatroom_member_info)},
    {0x752, "EVENT_NOTICE_GET", ok_fail, RECORD(t_ui_event_param_notice, service_free_notice)},
    {0x753, "EVENT_USER_INTEGRAL", ok_fail, RECORD(t_ui_event_integral, service_free_user_integral)},
    {0x754, "EVENT_IMAGE_DOWNLOAD", ok_fail, RECORD(t_ui_image, service_free_image)},
    {0x755, "EVENT_IMAGE_UPLOAD", ok_fail, RECORD(t_ui_url, service_free_url)},
    {0x756, "EVENT_CONTACT_SYNCED", zero, RECORD(t_ui_event_param_info, service_free_param_info)},
    {0x757, "EVENT_USERINFO_REGISTER_BY_PHONE", result, text},
    {0x758, "EVENT_USERINFO_GETBACK_ACCOUNT", result, RECORD(t_ui_event_param_vexoids, service_free_param_vexoids)},
    {0x759, "EVENT_USERINFO_GENERATE_TEMPCODE", ok_fail, nothing},
    {0x75A, "EVENT_USERINFO_ACCOUNT_CHECK", ok_fail, RECORD(t_ui_event_param_vexoid, service_free_param_vexoid)},
    {0x75B, "EVENT_USERINFO_SET_PASSWORD", ok_fail, nothing},
    {0x75C, "EVENT_CHATROOM_SEARCH", ok_fail, RECORD(t_ui_chatroom_list, service_free_chatroom_list)},
    {0x75D, "EVENT_CHATROOM_SUBSCRIPT", result, text},
    {0x75E, "EVENT_CHATROOM_APPLY", result, text},
    {0x75F, "EVENT_CHATROOM_CONFRIM", ok_fail, text},
    {0x760, "EVENT_CHATROOM_EXIT", ok_fail, text},
    {0x761, "EVENT_CHATROOM_MODIFY", ok_fail, text},
    {0x762, "EVENT_CHATROOMS_RECOMMEND_GET", ok_fail, RECORD(t_ui_chatroom_list, service_free_chatroom_list)},
    {0x763, "EVENT_CHATROOMS_RECOMMEND_ALLOW", ok_fail, integer},
    {0x764, "EVENT_CHATROOM_THREAD_GET", ok_fail, RECORD(t_ui_chatroom_threads, service_free_chatroom_threads)},
    {0x765, "EVENT_CHATROOM_THREAD_PUT", ok_fail, text},
    {0x766, "EVENT_CHATROOMS_SHUTUP", index, RECORD(t_ui_usermark, service_free_user_mark)},
    {0x767, "EVENT_CHATROOM_PRIVATE_CREATE", result, RECORD(t_ui_chatroom_member_info, service_free_chatroom_member_info)},
    {0x768, "EVENT_CHATROOM_PRIVATE_UPDATE", result, RECORD(t_ui_chatroom_member_info, service_free_chatroom_member_info)},
    {0x769, "EVENT_CHATROOM_PRIVATE_MEMBER_ADD", result, RECORD(t_ui_chatroom_member_info, service_free_chatroom_member_info)},
    {0x76A, "EVENT_CHATROOM_PRIVATE_MEMBER_DEL", result, RECORD(t_ui_chatroom_member_info, service_free_chatroom_member_info)},
    {0x76B, "EVENT_CHATROOM_PRIVATE_SETTING", ok_fail, RECORD(t_ui_chatroom_member_info, service_free_chatroom_member_info)},
    {0x76C, "EVENT_USERINFO_BIND_PHONE_TEMPCODE", ok_fail, nothing},
    {0x76D, "EVENT_USERINFO_UPDATE_PHONENUM", ok_fail, nothing},
    {0x76E, "EVENT_CONTACT_REMARK", ok_fail, RECORD(t_ui_remark, service_free_remark)},
    {0x76F, "EVENT_USERINFO_TAGS_HOBBY", ok_fail, RECORD(t_ui_tags, service_free_tags)},
    {0x770, "EVENT_USERINFO_TAGS_TRADE", ok_fail, RECORD(t_ui_tags, service_free_tags)},
    {0x771, "EVENT_USERINFO_TAGS_UNIVERSITY", ok_fail, RECORD(t_ui_tags, service_free_tags)},
    {0x772, "EVENT_SYSTEM_NOTICE_CHATROOM_BLACK", zero, RECORD(t_ui_event_param_message, service_free_param_message)},
    {0x773, "EVENT_CHATROOMS_GIFT", ok_fail, RECORD(t_ui_chat_info_one, service_free_chat_info_one)},
    {0x774, "EVENT_GIFT_SEND", result, RECORD(t_ui_gifts, service_free_gifts)},
    {0x775, "EVENT_GIFT_SEND_TRY", result, RECORD(t_ui_gifts, service_free_gifts)},
    {0x776, "EVENT_GIFT_LIST_TOP_USER", result, RECORD(t_ui_gifts, service_free_gifts)},
    {0x777, "EVENT_GIFT_LIST_COUNT", result, RECORD(t_ui_gifts, service_free_gifts)},
    {0x778, "EVENT_GIFT_LIST_RECORD_RECV", result, RECORD(t_ui_gifts, service_free_gifts)},
    {0x779, "EVENT_GIFT_LIST_RECORD_SENT", result, RECORD(t_ui_gifts, service_free_gifts)},
    {0x77A, "EVENT_CONTACT_PREFER_TREE", count, COUNTED(t_ui_user_list, service_free_user_list)},
    {0x77B, "EVENT_RESOURCE_DOWNLOAD", ok_fail, RECORD(t_ui_image, service_free_image)},
    {0x77C, "EVENT_RESOURCE_UPLOAD", ok_fail, RECORD(t_ui_image, service_free_image)},
    {0x77D, "EVENT_RESOURCE_REMOVE", ok_fail, RECORD(t_ui_image, service_free_image)},
    {0x77E, "EVENT_RESOURCE_PHOTO_CHANGE", ok_fail, RECORD(t_ui_image, service_free_image)},
    {0x77F, "EVENT_RESOURCE_LIST_GET", ok_fail, RECORD(t_ui_images, service_free_images)},
    {0x780, "EVENT_RESOURCE_LIST_HIT_TOP", ok_fail, RECORD(t_ui_images, service_free_images)},
    {0x781, "EVENT_RESOURCE_LIST_HIT_MINE", ok_fail, RECORD(t_ui_images, service_free_images)},
    {0x782, "EVENT_RES_NOTE_LIST_GET", ok_fail, RECORD(t_ui_notes, service_free_notes)},
    {0x783, "EVENT_RES_NOTE_REMOVE", ok_fail, ONE(t_ui_note, service_free_note)},
    {0x784, "EVENT_RES_NOTE_SCORE", result, ONE(t_ui_note, service_free_note)},
    {0x785, "EVENT_RES_NOTE_COMMENT", result, ONE(t_ui_note, service_free_note)},
    {0x786, "EVENT_RES_NOTE_REPLY", result, ONE(t_ui_note, service_free_note)},
    {0x787, "EVENT_MY_NEWS", ok_fail, RECORD(t_ui_notes, service_free_notes)},
    {0x788, "EVENT_NEWS_UPDATE", zero, text},
    {0x789, "EVENT_CONTACT_PHOTOID_GET", zero, RECORD(t_ui_event_param_vexoid, service_free_param_vexoid)},
    {0x78A, "EVENT_BACKGROUND", zero, text},
    {0x78B, "EVENT_USERINFO_SETTING", ok_fail, integer},
    {0x78C, "EVENT_GIFT_LIST_GET", result, RECORD(t_ui_gifts, service_free_gifts)},
    {0x78D, "EVENT_MESSAGE_GET", ok_fail, RECORD(t_ui_event_param_notice, service_free_notice)},
    {0x78E, "EVENT_LOCATION_REPORT", ok_fail, integer},
};
// clang-format on
#undef RECORD
#undef ONE
#undef COUNTED

const char* wparam_name(WParamKind kind) {
  switch (kind) {
    case WParamKind::zero:
      return "zero";
    case WParamKind::ok_fail:
      return "ok_fail";
    case WParamKind::result:
      return "result";
    case WParamKind::index:
      return "index";
    case WParamKind::count:
      return "count";
    case WParamKind::arg:
      return "arg";
  }
  return "?";
}

const char* payload_name(PayloadKind kind) {
  switch (kind) {
    case PayloadKind::none:
      return "none";
    case PayloadKind::integer:
      return "integer";
    case PayloadKind::text:
      return "text";
    case PayloadKind::record:
      return "record";
    case PayloadKind::record_one:
      return "record_one";
    case PayloadKind::record_counted:
      return "record_counted";
  }
  return "?";
}

TEST(EventTable, EveryRowIsAsGiven) {
  ASSERT_EQ(std::size(kv::ui::kEvents), std::size(kRows)) << "rows added or lost";
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    const Row& want = kRows[i];
    const EventDesc& got = kv::ui::kEvents[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(got.code, want.code);
    EXPECT_STREQ(got.name, want.name);
    EXPECT_STREQ(wparam_name(got.wparam), wparam_name(want.wparam));
    EXPECT_STREQ(payload_name(got.payload), payload_name(want.payload.kind));
    EXPECT_EQ(std::string(got.record == nullptr ? "(none)" : got.record().name),
              want.payload.record_name);
    EXPECT_TRUE(got.release == want.payload.release)
        << "the payload is not released by " << want.payload.release_name;
  }
}

}  // namespace
