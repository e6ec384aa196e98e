#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "engine/public_headers_c.h"
#include "engine/ui_event_table.h"
#include "engine/ui_record_desc.h"
#include "engine/ui_record_walk.h"
#include "support/engine_records.h"

namespace {

using kv::ui::FieldDesc;
using kv::ui::FieldKind;
using kv::ui::kAllRecords;
using kv::ui::RecordDesc;

TEST(RecordLayout, CAndCppAgreeOnEveryRecord) {
  ASSERT_EQ(kv_c_record_count, static_cast<int>(std::size(kAllRecords)));
  EXPECT_EQ(kv_c_record_count, 33);
  for (int i = 0; i < kv_c_record_count; ++i) {
    const kv_c_record_layout& c = kv_c_records[i];
    const RecordDesc& cpp = *kAllRecords[i];
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(c.name, cpp.name);
    EXPECT_EQ(c.size, cpp.size);
    EXPECT_EQ(c.align, cpp.align);
  }
}

TEST(EventCodes, CAndCppAgree) {
  ASSERT_EQ(kv_c_event_count, static_cast<int>(std::size(kv::ui::kEvents)));
  for (int i = 0; i < kv_c_event_count; ++i) {
    SCOPED_TRACE(kv_c_events[i].name);
    EXPECT_EQ(kv_c_events[i].code, kv::ui::kEvents[i].code);
    EXPECT_STREQ(kv_c_events[i].name, kv::ui::kEvents[i].name);
  }
}

TEST(RecordLayout, FieldsWrittenInCReadBackThroughTheTables) {
  t_ui_user user{};
  t_ui_chat_info_one one{};
  t_ui_chatroom_member_info room{};
  kv_c_write_tail_fields(&user, &one, &room);

  const auto& user_desc = kv::ui::record_desc<t_ui_user>();
  const auto* photo = user_desc.field("photo");
  const auto* len = photo->element().field("len");
  int32_t photo_len = 0;
  std::memcpy(&photo_len, static_cast<char*>(kv::ui::field_at(&user, *photo)) + len->offset, 4);
  EXPECT_EQ(photo_len, 11);
  EXPECT_EQ(*static_cast<int8_t*>(kv::ui::field_at(&user, *user_desc.field("sex"))), -3);
  EXPECT_EQ(*static_cast<int8_t*>(kv::ui::field_at(&user, *user_desc.field("usertype"))), 4);
  EXPECT_EQ(*static_cast<int32_t*>(kv::ui::field_at(&user, *user_desc.field("ref_type"))), 37);

  const auto& one_desc = kv::ui::record_desc<t_ui_chat_info_one>();
  EXPECT_EQ(kv::ui::field_count(&one, *one_desc.field("members")), 65000);
  EXPECT_EQ(*static_cast<int32_t*>(kv::ui::field_at(&one, *one_desc.field("value"))), -9);

  const auto& room_desc = kv::ui::record_desc<t_ui_chatroom_member_info>();
  const auto* desc_field = room_desc.field("room_desc");
  EXPECT_EQ(desc_field->size, 120u);
  EXPECT_EQ(static_cast<char*>(kv::ui::field_at(&room, *desc_field))[118], 'z');
  EXPECT_EQ(*static_cast<int32_t*>(kv::ui::field_at(&room, *room_desc.field("talkDuration"))), 60);
  EXPECT_EQ(kv::ui::field_count(&room, *room_desc.field("chatroom_members")), 5);
}

TEST(RecordLayout, CCallersReleaseNothingSafely) { kv_c_release_nothing(); }

// The settings record: its fields in the given order with the given sizes (texts of
// 32, 16 and 34 characters, 32-bit ports, 8-bit flags), as C lays them out.
TEST(RecordLayout, TheSettingsRecordHasItsFieldsInOrder) {
  const struct {
    const char* name;
    std::size_t size;
  } expected[] = {{"user_id", 32},
                  {"user_name", 32},
                  {"user_pwd", 32},
                  {"local_ip", 32},
                  {"sip_server_ip", 32},
                  {"sip_server_domain", 32},
                  {"sip_server_port", 4},
                  {"xdm_server_ip", 32},
                  {"xdm_server_port", 4},
                  {"apn", 16},
                  {"setting_am", 1},
                  {"setting_isb", 1},
                  {"xdm_center_server_ip", 34},
                  {"xdm_center_port", 4}};
  ASSERT_EQ(kv_c_setting_field_count, static_cast<int>(std::size(expected)));
  std::size_t end = 0;
  for (int i = 0; i < kv_c_setting_field_count; ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_STREQ(kv_c_setting_fields[i].name, expected[i].name);
    EXPECT_EQ(kv_c_setting_fields[i].size, expected[i].size);
    EXPECT_GE(kv_c_setting_fields[i].offset, end) << "after the field before";
    end = kv_c_setting_fields[i].offset + kv_c_setting_fields[i].size;
  }
}

// The media layer's user reference is copied onto the head of t_ui_usermark.
TEST(RecordLayout, UsermarkStartsWithTheMediaUserReference) {
  const auto& mark = kv::ui::record_desc<t_ui_usermark>();
  ASSERT_GE(mark.fields.size(), 2u);
  EXPECT_STREQ(mark.fields[0].name, "vexoid");
  EXPECT_EQ(mark.fields[0].offset, 0u);
  EXPECT_EQ(mark.fields[0].size, 12u);
  EXPECT_STREQ(mark.fields[1].name, "name");
  EXPECT_EQ(mark.fields[1].offset, 12u);
  EXPECT_EQ(mark.fields[1].size, 20u);
}

// Each table is walked blindly by releases and converters, so a row that points at
// the wrong count or overlaps another would corrupt memory far from its cause.
TEST(RecordDescription, EveryTableIsWalkable) {
  for (const RecordDesc* desc : kAllRecords) {
    SCOPED_TRACE(desc->name);
    EXPECT_EQ(kv::ui::find_record(desc->name), desc);
    ASSERT_FALSE(desc->fields.empty());
    std::set<std::string> names;
    std::size_t end = 0;
    for (const FieldDesc& f : desc->fields) {
      SCOPED_TRACE(f.name);
      EXPECT_TRUE(names.insert(f.name).second) << "duplicate field";
      EXPECT_GE(f.offset, end) << "fields out of order or overlapping";
      end = f.offset + f.size;
      EXPECT_LE(end, desc->size);
      const bool nested = f.kind == FieldKind::record || f.kind == FieldKind::record_ptr ||
                          f.kind == FieldKind::record_array;
      EXPECT_EQ(f.element != nullptr, nested);
      const bool counted = f.kind == FieldKind::bytes || f.kind == FieldKind::record_array ||
                           f.kind == FieldKind::text_array;
      EXPECT_EQ(f.count_name != nullptr, counted);
      if (!counted) continue;
      const FieldDesc* count = desc->field(f.count_name);
      ASSERT_NE(count, nullptr);
      EXPECT_TRUE(count->kind == FieldKind::i32 || count->kind == FieldKind::u16);
      EXPECT_EQ(count->offset, f.count_offset);
      EXPECT_EQ(count->size, f.count_size);
    }
  }
}

void release_filled(const RecordDesc& desc, void* record) {
  kv::ui::release_array(desc, record, 1, std::free);
}

// The comparison that converter and reader tests lean on: equal fills compare equal,
// and a change anywhere is found and named by its path.
TEST(RecordCompare, FindsEachDifferenceByPath) {
  for (const RecordDesc* desc : kAllRecords) {
    SCOPED_TRACE(desc->name);
    void* a = kv::test::make_filled(*desc);
    void* b = kv::test::make_filled(*desc);
    EXPECT_EQ(kv::test::record_difference(*desc, a, b), "");
    release_filled(*desc, a);
    release_filled(*desc, b);
  }

  const RecordDesc& user_desc = kv::ui::record_desc<t_ui_user>();
  const struct {
    const char* path;
    void (*change)(t_ui_user* user);
  } cases[] = {
      {"gifts.gifts[1].content", [](t_ui_user* u) { u->gifts->gifts[1].content[0] = '?'; }},
      {"photo.buf", [](t_ui_user* u) { u->photo.buf[0] ^= 1; }},
      {"sex", [](t_ui_user* u) { u->sex = 0; }},
      {"images.images count", [](t_ui_user* u) { u->images->count = 1; }},
      {"images.images[0].owner_vexoid",
       [](t_ui_user* u) {
         std::free(u->images->images[0].owner_vexoid);
         u->images->images[0].owner_vexoid = nullptr;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto* a = static_cast<t_ui_user*>(kv::test::make_filled(user_desc));
    auto* b = static_cast<t_ui_user*>(kv::test::make_filled(user_desc));
    c.change(b);
    EXPECT_EQ(kv::test::record_difference(user_desc, a, b), c.path);
    release_filled(user_desc, a);
    // The changed count must not cut the release short.
    if (b->images != nullptr) b->images->count = 2;
    release_filled(user_desc, b);
  }
}

TEST(RecordCompare, AbsentTextListEntryReadsAsEmpty) {
  const RecordDesc& tags_desc = kv::ui::record_desc<t_ui_tags>();
  auto* a = static_cast<t_ui_tags*>(kv::test::make_filled(tags_desc));
  auto* b = static_cast<t_ui_tags*>(kv::test::make_filled(tags_desc));
  ASSERT_EQ(a->items[1], nullptr);
  b->items[1] = strdup("");
  EXPECT_EQ(kv::test::record_difference(tags_desc, a, b), "");
  release_filled(tags_desc, a);
  release_filled(tags_desc, b);
}

TEST(PublicHeadersInC, MessageSendsTakeTheCallersTextPointer) {
  EXPECT_EQ(kv_c_messages_without_peer(), 2);
}

}  // namespace
