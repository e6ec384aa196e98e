// Every user-interface record pinned field by field: order, kind, and the width of
// each fixed text and integer, as the record tables of the interface give them. The
// releases, copies and converters walk the descriptions blindly, so a field that is
// one byte wider or a count that names the wrong member must fail here first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>
#include <vector>

#include "engine/ui_record_desc.h"

namespace {

using kv::ui::FieldDesc;
using kv::ui::FieldKind;
using kv::ui::RecordDesc;

struct Shape {
  FieldKind kind;
  std::size_t size;  // 0: not compared (an embedded record, whose size is the compiler's)
  const char* element = nullptr;
  const char* count = nullptr;
};

Shape text() { return {FieldKind::text, sizeof(char*)}; }
Shape chars(std::size_t n) { return {FieldKind::chars, n}; }
Shape bytes(const char* length) { return {FieldKind::bytes, sizeof(void*), nullptr, length}; }
Shape i32() { return {FieldKind::i32, 4}; }
Shape i8() { return {FieldKind::i8, 1}; }
Shape u16() { return {FieldKind::u16, 2}; }
Shape embedded(const char* record) { return {FieldKind::record, 0, record}; }
Shape pointer(const char* record) { return {FieldKind::record_ptr, sizeof(void*), record}; }
Shape array(const char* record, const char* count) {
  return {FieldKind::record_array, sizeof(void*), record, count};
}
Shape texts(const char* count) { return {FieldKind::text_array, sizeof(char**), nullptr, count}; }

struct Field {
  const char* name;
  Shape shape;
};

struct Record {
  const char* name;
  std::vector<Field> fields;
};

// In the order the interface lists the records; fields in layout order.
const Record kRecords[] = {
    {"t_ui_user",
     {
         {"vexoid", text()},
         {"imsi", text()},
         {"user", text()},
         {"password", text()},
         {"name", text()},
         {"tag", text()},
         {"iphonenumber", text()},
         {"iemail", text()},
         {"iqq", text()},
         {"imsn", text()},
         {"photo", embedded("t_ui_image")},
         {"photoId", text()},
         {"photoCount", i32()},
         {"birthday", text()},
         {"sex", i8()},
         {"usertype", i8()},
         {"smscenter", text()},
         {"referrer", text()},
         {"address", text()},
         {"hobby", text()},
         {"trade", text()},
         {"corporation", text()},
         {"university", text()},
         {"state", i32()},
         {"index", i32()},
         {"indexgroup", i32()},
         {"gifts", pointer("t_ui_gifts")},
         {"gift_flag", i32()},
         {"images", pointer("t_ui_images")},
         {"set_disturb", i32()},
         {"integral", i32()},
         {"mbill", i32()},
         {"mcoin", i32()},
         {"info", text()},
         {"version", text()},
         {"remark", text()},
         {"ref_type", i32()},
     }},
    {"t_ui_group",
     {
         {"name", text()},
     }},
    {"t_ui_event_param_info",
     {
         {"contacts", array("t_ui_user", "contact_count")},
         {"contact_count", i32()},
         {"max", i32()},
         {"groups", array("t_ui_group", "group_count")},
         {"group_count", i32()},
         {"info", text()},
         {"version", text()},
         {"isSearchFinish", i32()},
     }},
    {"t_ui_user_list",
     {
         {"users", array("t_ui_user", "user_count")},
         {"user_count", i32()},
         {"title", text()},
         {"value", i32()},
     }},
    {"t_ui_remark",
     {
         {"contact_vexoid", chars(12)},
         {"remark", chars(64)},
     }},
    {"t_ui_event_param_vexoid",
     {
         {"value", i32()},
         {"vexoid", text()},
         {"text", text()},
     }},
    {"t_ui_event_param_vexoids",
     {
         {"count", i32()},
         {"vexoids", texts("count")},
     }},
    {"t_ui_server_cfg",
     {
         {"sip_ip", text()},
         {"dm_ip", text()},
         {"mdsc_ip", text()},
         {"sip_port", i32()},
         {"dm_port", i32()},
         {"mdsc_port", i32()},
         {"smscenter", text()},
     }},
    {"t_ui_event_integral",
     {
         {"vexoid", text()},
         {"integral", i32()},
         {"mbill", i32()},
         {"mcoin", i32()},
     }},
    {"t_ui_event_version",
     {
         {"version", text()},
         {"flag", i32()},
         {"url", text()},
         {"desc", text()},
     }},
    {"t_ui_tags",
     {
         {"count", i32()},
         {"items", texts("count")},
     }},
    {"t_ui_event_param_message",
     {
         {"vexoid", text()},
         {"type", i32()},
         {"display_name", text()},
         {"photoid", text()},
         {"content", text()},
         {"result", i32()},
         {"text", text()},
         {"session_code", text()},
         {"date", text()},
         {"time", text()},
     }},
    {"t_ui_event_param_notice",
     {
         {"items", array("t_ui_event_param_message", "count")},
         {"count", i32()},
     }},
    {"t_ui_gift",
     {
         {"giftid", i32()},
         {"giftCount", i32()},
         {"giftLevel", i32()},
         {"kind", i32()},
         {"vexoid", text()},
         {"to_vexoid", text()},
         {"photoid", text()},
         {"display", text()},
         {"date", text()},
         {"content", text()},
         {"reserved", i32()},
         {"price", i32()},
     }},
    {"t_ui_gifts",
     {
         {"count", i32()},
         {"gifts", array("t_ui_gift", "count")},
         {"gift_id", i32()},
         {"num_begin", i32()},
         {"num_offset", i32()},
         {"mbill", i32()},
         {"mcoin", i32()},
         {"tip", text()},
         {"to_vexoid", text()},
         {"to_name", text()},
     }},
    {"t_ui_image",
     {
         {"id", i32()},
         {"file_name", text()},
         {"buf", bytes("len")},
         {"len", i32()},
         {"res_id", text()},
         {"res_size", i32()},
         {"res_type", i32()},
         {"count_comment", i32()},
         {"count_score", text()},
         {"place", i32()},
         {"owner_vexoid", text()},
         {"owner_displayname", text()},
     }},
    {"t_ui_images",
     {
         {"value", i32()},
         {"images", array("t_ui_image", "count")},
         {"count", i32()},
     }},
    {"t_ui_url",
     {
         {"id", i32()},
         {"url", text()},
         {"file_name", text()},
     }},
    {"t_ui_note",
     {
         {"id", text()},
         {"note_id", text()},
         {"res_id", text()},
         {"res_type", i32()},
         {"owner_vexoid", text()},
         {"owner_displayname", text()},
         {"vexoid", text()},
         {"displayname", text()},
         {"photoid", text()},
         {"point", text()},
         {"content", text()},
         {"date", text()},
         {"tip", text()},
         {"state", i32()},
         {"type", i32()},
         {"replies", array("t_ui_note", "reply_count")},
         {"reply_count", i32()},
     }},
    {"t_ui_notes",
     {
         {"notes", array("t_ui_note", "count")},
         {"count", i32()},
         {"res_id", text()},
         {"res_type", i32()},
         {"num_begin", i32()},
         {"num_offset", i32()},
         {"total", i32()},
     }},
    {"t_ui_chatroom",
     {
         {"id", text()},
         {"name", text()},
         {"display", text()},
         {"type", text()},
         {"photo", embedded("t_ui_image")},
         {"count", i32()},
         {"member_count", i32()},
         {"members", array("t_ui_user", "member_count")},
         {"notice", i32()},
         {"value", i32()},
     }},
    {"t_ui_chatroom_list",
     {
         {"value", i32()},
         {"title", text()},
         {"room_count", i32()},
         {"rooms", array("t_ui_chatroom", "room_count")},
         {"version", i32()},
     }},
    {"t_ui_chatroom_tree",
     {
         {"count", i32()},
         {"groups", array("t_ui_chatroom_list", "count")},
         {"version", i32()},
     }},
    {"t_ui_chat_room_info",
     {
         {"room_id", chars(12)},
         {"online_count", i32()},
     }},
    {"t_ui_chat_info_multi",
     {
         {"count", i32()},
         {"rooms", array("t_ui_chat_room_info", "count")},
     }},
    {"t_ui_usermark",
     {
         {"vexoid", chars(12)},
         {"name", chars(20)},
         {"giftId", i32()},
         {"giftCount", i32()},
         {"giftLevel", i32()},
     }},
    {"t_ui_chat_info_one",
     {
         {"room_code", chars(12)},
         {"count", u16()},
         {"members", array("t_ui_usermark", "count")},
         {"value", i32()},
     }},
    {"t_ui_event_inqueue",
     {
         {"count", i32()},
         {"entries", array("t_ui_usermark", "count")},
     }},
    {"t_chat_room_msg",
     {
         {"vexoid", chars(12)},
         {"text", text()},
         {"type", i32()},
     }},
    {"t_ui_chatroom_members",
     {
         {"vexo_id", text()},
         {"user_name", text()},
         {"cuser_type", i32()},
         {"photoid", text()},
         {"sex", i32()},
     }},
    {"t_ui_chatroom_member_info",
     {
         {"room_id", chars(10)},
         {"room_name", chars(60)},
         {"room_desc", chars(120)},
         {"version", i32()},
         {"croomtype", i32()},
         {"photo", embedded("t_ui_image")},
         {"memberMax", i32()},
         {"queueMax", i32()},
         {"talkDuration", i32()},
         {"chatroom_members_count", i32()},
         {"chatroom_members", array("t_ui_chatroom_members", "chatroom_members_count")},
     }},
    {"t_ui_chatroom_thread",
     {
         {"owner_vexoid", text()},
         {"owner_displayname", text()},
         {"datetime", text()},
         {"content", text()},
         {"type", i32()},
     }},
    {"t_ui_chatroom_threads",
     {
         {"room_id", chars(12)},
         {"threads", array("t_ui_chatroom_thread", "count")},
         {"count", i32()},
         {"version", i32()},
     }},
};

const char* kind_name(FieldKind kind) {
  switch (kind) {
    case FieldKind::text:
      return "text";
    case FieldKind::chars:
      return "chars";
    case FieldKind::bytes:
      return "bytes";
    case FieldKind::i32:
      return "i32";
    case FieldKind::i8:
      return "i8";
    case FieldKind::u16:
      return "u16";
    case FieldKind::record:
      return "record";
    case FieldKind::record_ptr:
      return "record_ptr";
    case FieldKind::record_array:
      return "record_array";
    case FieldKind::text_array:
      return "text_array";
  }
  return "?";
}

std::string or_none(const char* text) { return text == nullptr ? "(none)" : text; }

TEST(RecordLayout, EveryRecordHasTheGivenFieldsInOrder) {
  EXPECT_EQ(std::size(kv::ui::kAllRecords), std::size(kRecords)) << "records added or lost";
  for (const Record& expected : kRecords) {
    SCOPED_TRACE(expected.name);
    const RecordDesc* desc = kv::ui::find_record(expected.name);
    ASSERT_NE(desc, nullptr) << "record missing";
    EXPECT_EQ(desc->fields.size(), expected.fields.size()) << "fields added or lost";
    const std::size_t both = std::min(desc->fields.size(), expected.fields.size());
    for (std::size_t i = 0; i < both; ++i) {
      const Field& want = expected.fields[i];
      const FieldDesc& got = desc->fields[i];
      SCOPED_TRACE(std::string(expected.name) + "." + want.name);
      EXPECT_STREQ(got.name, want.name);
      EXPECT_STREQ(kind_name(got.kind), kind_name(want.shape.kind));
      if (want.shape.size != 0) {
        EXPECT_EQ(got.size, want.shape.size);
      }
      EXPECT_EQ(got.element == nullptr ? "(none)" : got.element().name,
                or_none(want.shape.element));
      EXPECT_EQ(or_none(got.count_name), or_none(want.shape.count));
    }
  }
}

}  // namespace
