// The readers: records converted and read back field by field, objects the script side
// builds by hand, the values that must read as absent, and each allocation failing in
// turn. Every block a reader allocates is released with the bridge's release functions.
#include "ane/ane_read.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ane/ane_convert.h"
#include "ane/ane_mappings.h"
#include "ane/ane_record_fill.h"
#include "foundation/mem.h"
#include "kestrivox/service_engine.h"
#include "platform/fre/fre_host.h"
#include "support/alloc_faults.h"

namespace {

using kv::fre::ValuePtr;
using kv::test::Filled;
using kv::ui::record_desc;
using kv::ui::RecordDesc;

using Props = std::map<std::string, ValuePtr, std::less<>>;

using Setting = t_ui_poc_setting;

bool same_text(const char* a, const char* b) {
  return (a == nullptr || b == nullptr) ? a == b : std::strcmp(a, b) == 0;
}

class ReadTest : public ::testing::Test {
 protected:
  ReadTest() { host_.register_mapping_classes(kv::ane::kMappingsPackage); }
  void TearDown() override {
    const auto faults = host_.faults();
    EXPECT_TRUE(faults.empty()) << faults.front();
  }
  kv::fre::Host host_;
};

void expect_same_user(const t_ui_user& read, const t_ui_user& original) {
#define KV_TEST_SAME_FIELD(kind, name, a, b) KV_TEST_SAME_##kind(name)
#define KV_TEST_SAME_TEXT(name) EXPECT_TRUE(same_text(read.name, original.name)) << #name;
#define KV_TEST_SAME_I32(name) EXPECT_EQ(read.name, original.name) << #name;
#define KV_TEST_SAME_I8(name) EXPECT_EQ(read.name, original.name) << #name;
#define KV_TEST_SAME_RECORD(name)
#define KV_TEST_SAME_PTR(name)
  KV_UI_FIELDS_t_ui_user(KV_TEST_SAME_FIELD)
#undef KV_TEST_SAME_FIELD
}

TEST_F(ReadTest, AConvertedUserReadsBackFieldByField) {
  const Filled original(record_desc<t_ui_user>());
  const auto* user = original.as<t_ui_user>();
  t_ui_user* read = nullptr;
  {
    kv::fre::Host::Scope scope(host_);
    a2c_t_ui_user(c2a_t_ui_user(user), 1, &read);
  }
  ASSERT_NE(read, nullptr);
  expect_same_user(*read, *user);
  // Not read: the photo, the gifts and the resources.
  EXPECT_EQ(read->photo.buf, nullptr);
  EXPECT_EQ(read->photo.len, 0);
  EXPECT_EQ(read->photo.file_name, nullptr);
  EXPECT_EQ(read->gifts, nullptr);
  EXPECT_EQ(read->images, nullptr);
  a2c_free_t_ui_user(read);
  std::free(read);
}

TEST_F(ReadTest, ConvertedPicturesAndMembersReadBack) {
  const Filled picture(record_desc<t_ui_image>());
  const auto* image = picture.as<t_ui_image>();
  t_ui_image read{};
  t_ui_chatroom_members members[2];
  kv::test::RecordFill fill;
  for (auto& m : members) kv::test::fill_record(record_desc<t_ui_chatroom_members>(), &m, fill);
  t_ui_chatroom_members* read_members = nullptr;
  std::int32_t count = 0;
  {
    kv::fre::Host::Scope scope(host_);
    a2c_t_ui_image(c2a_t_ui_image(image), &read);
    a2c_vector_t_ui_chatroom_members(c2a_vector_t_ui_chatroom_members(members, 2), &read_members,
                                     &count);
  }
  EXPECT_EQ(read.id, image->id);
  ASSERT_EQ(read.len, image->len);
  EXPECT_EQ(std::memcmp(read.buf, image->buf, static_cast<std::size_t>(read.len)), 0);
  EXPECT_TRUE(same_text(read.file_name, image->file_name));
  EXPECT_TRUE(same_text(read.res_id, image->res_id));
  EXPECT_EQ(read.res_size, image->res_size);
  EXPECT_EQ(read.res_type, image->res_type);
  EXPECT_EQ(read.count_comment, image->count_comment);
  EXPECT_TRUE(same_text(read.count_score, image->count_score));
  EXPECT_EQ(read.place, image->place);
  EXPECT_TRUE(same_text(read.owner_vexoid, image->owner_vexoid));
  EXPECT_TRUE(same_text(read.owner_displayname, image->owner_displayname));
  a2c_free_t_ui_image(&read);

  ASSERT_EQ(count, 2);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(same_text(read_members[i].vexo_id, members[i].vexo_id));
    EXPECT_TRUE(same_text(read_members[i].user_name, members[i].user_name));
    EXPECT_EQ(read_members[i].cuser_type, members[i].cuser_type);
    EXPECT_TRUE(same_text(read_members[i].photoid, members[i].photoid));
    EXPECT_EQ(read_members[i].sex, members[i].sex);
  }
  a2c_free_vector_t_ui_chatroom_members(read_members, count);
  std::free(read_members);
  a2c_free_vector_t_ui_chatroom_members(members, 2);
}

TEST_F(ReadTest, APrivateRoomObjectWithItsPictureAndMembers) {
  using kv::fre::number;
  using kv::fre::string;
  const std::string name59(59, 'n');
  const std::string member_class = kv::ane::mapping_class("t_ui_chatroom_members");
  const ValuePtr room = kv::fre::object(Props{
      {"room_id", string("123456789xyz")},  // cut to 9 characters
      {"room_name", string(name59)},
      {"room_desc", string(std::string(200, 'd'))},
      {"version", number(7)},
      {"croomtype", number(2)},
      {"photo", kv::fre::object(Props{{"buf", kv::fre::bytes(std::vector<std::uint8_t>{9, 8, 7})},
                                      {"id", number(4)}})},
      {"memberMax", number(30)},
      {"queueMax", number(5)},
      {"talkDuration", number(60)},
      {"chatroom_members_count", number(99)},  // the count comes from the vector
      {"chatroom_members",
       kv::fre::vector(member_class, {kv::fre::object(Props{{"vexo_id", string("u1")},
                                                            {"user_name", string("Ann")}}),
                                      nullptr})},
  });
  t_ui_chatroom_member_info* info = nullptr;
  {
    kv::fre::Host::Scope scope(host_);
    a2c_t_ui_chatroom_member_info(scope.handle(room), &info);
  }
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(info->room_id, "123456789");
  EXPECT_EQ(std::string(info->room_name), name59);
  EXPECT_EQ(std::string(info->room_desc), std::string(119, 'd'));
  EXPECT_EQ(info->version, 7);
  EXPECT_EQ(info->croomtype, 2);
  EXPECT_EQ(info->photo.id, 4);
  ASSERT_EQ(info->photo.len, 3);
  EXPECT_EQ(info->photo.buf[2], 7);
  EXPECT_EQ(info->memberMax, 30);
  EXPECT_EQ(info->queueMax, 5);
  EXPECT_EQ(info->talkDuration, 60);
  ASSERT_EQ(info->chatroom_members_count, 2);
  EXPECT_STREQ(info->chatroom_members[0].vexo_id, "u1");
  EXPECT_STREQ(info->chatroom_members[0].user_name, "Ann");
  EXPECT_EQ(info->chatroom_members[0].cuser_type, 0);     // missing reads as 0
  EXPECT_EQ(info->chatroom_members[1].vexo_id, nullptr);  // a null element reads as empty
  // Released as the private-room functions do: picture, members, member array, record.
  a2c_free_t_ui_image(&info->photo);
  a2c_free_vector_t_ui_chatroom_members(info->chatroom_members, info->chatroom_members_count);
  std::free(info->chatroom_members);
  std::free(info);

  // A long room name stops at its own field.
  t_ui_chatroom_member_info* cut = nullptr;
  {
    kv::fre::Host::Scope scope(host_);
    a2c_t_ui_chatroom_member_info(
        scope.handle(kv::fre::object(
            Props{{"room_name", string(std::string(70, 'n'))}, {"room_desc", string("d")}})),
        &cut);
  }
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(std::string(cut->room_name), std::string(59, 'n'));
  EXPECT_STREQ(cut->room_desc, "d");
  std::free(cut);
}

TEST_F(ReadTest, ValuesThatReadAsAbsent) {
  using kv::fre::number;
  using kv::fre::string;
  const std::string user_class = kv::ane::mapping_class("t_ui_user");
  const auto user_object = [](const char* id) {
    return kv::fre::object(Props{{"vexoid", kv::fre::string(id)}});
  };
  const struct {
    const char* name;
    ValuePtr buf;
  } pictures[] = {{"buf as an Array", kv::fre::array({number(1)})},
                  {"buf as a String", string("abc")},
                  {"empty ByteArray", kv::fre::bytes({})},
                  {"no buf", nullptr}};
  for (const auto& p : pictures) {
    SCOPED_TRACE(p.name);
    t_ui_image image{};
    image.len = 5;  // the reader zero-fills first
    {
      kv::fre::Host::Scope scope(host_);
      a2c_t_ui_image(scope.handle(kv::fre::object(Props{{"buf", p.buf}, {"place", string("3")}})),
                     &image);
    }
    EXPECT_EQ(image.buf, nullptr);
    EXPECT_EQ(image.len, 0);
    EXPECT_EQ(image.place, 0);  // a String where a number belongs
  }

  const struct {
    const char* name;
    ValuePtr vector;
    std::int32_t count;
    const char* last_id;
  } vectors[] = {
      {"three users",
       kv::fre::vector(user_class, {user_object("a"), user_object("b"), user_object("c")}), 3, "c"},
      // A Vector is taken by its length; elements that are no objects read as empty.
      {"a Vector of texts", kv::fre::vector("String", {string("a"), string("b")}), 2, nullptr},
      {"an Array of users", kv::fre::array({user_object("a")}), 0, nullptr},
      {"an empty Vector", kv::fre::vector(user_class, {}), 0, nullptr},
      {"a text", string("a"), 0, nullptr},
      {"null", nullptr, 0, nullptr},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    t_ui_user* users = reinterpret_cast<t_ui_user*>(&host_);
    std::int32_t count = -1;
    {
      kv::fre::Host::Scope scope(host_);
      a2c_vector_t_ui_user(scope.handle(v.vector), &users, &count);
    }
    ASSERT_EQ(count, v.count);
    if (count == 0) {
      EXPECT_EQ(users, nullptr);
      continue;
    }
    EXPECT_TRUE(same_text(users[0].vexoid, v.last_id == nullptr ? nullptr : "a"));
    EXPECT_TRUE(same_text(users[count - 1].vexoid, v.last_id));
    a2c_free_vector_t_ui_user(users, count);
    std::free(users);
  }

  // Texts: a null or empty element is NULL; a number is no text either.
  char** texts = nullptr;
  std::int32_t count = 0;
  {
    kv::fre::Host::Scope scope(host_);
    a2c_vector_string(
        scope.handle(kv::fre::vector("String", {string("x"), nullptr, string(""), number(4)})),
        &texts, &count);
  }
  ASSERT_EQ(count, 4);
  EXPECT_STREQ(texts[0], "x");
  EXPECT_EQ(texts[1], nullptr);
  EXPECT_EQ(texts[2], nullptr);
  EXPECT_EQ(texts[3], nullptr);
  std::free(texts[0]);
  std::free(texts);

  // Byte fields keep their low 8 bits; a text is not a number.
  t_ui_user* user = nullptr;
  {
    kv::fre::Host::Scope scope(host_);
    a2c_t_ui_user(scope.handle(kv::fre::object(Props{{"sex", number(0x1FF)},
                                                     {"usertype", number(-2)},
                                                     {"state", string("1")},
                                                     {"name", number(5)},
                                                     {"tag", string("")}})),
                  1, &user);
  }
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->sex, -1);
  EXPECT_EQ(user->usertype, -2);
  EXPECT_EQ(user->state, 0);
  EXPECT_EQ(user->name, nullptr);
  EXPECT_EQ(user->tag, nullptr);
  a2c_free_t_ui_user(user);
  std::free(user);

  // Nothing is read into no record; releases take NULL and empty arrays.
  t_ui_user* none = nullptr;
  {
    kv::fre::Host::Scope scope(host_);
    a2c_t_ui_user(scope.handle(user_object("a")), 0, &none);
  }
  EXPECT_EQ(none, nullptr);
  a2c_free_vector_t_ui_user(nullptr, 3);
  a2c_free_vector_t_ui_gift(nullptr, 0);
  a2c_free_vector_t_ui_image(nullptr, -1);
  a2c_free_t_ui_image(nullptr);
}

// The settings fields by property name, where each lies and how wide it is.
struct SettingField {
  const char* property;
  std::size_t offset;
  std::size_t size;
};

#define KV_TEST_SETTING_FIELD(name) \
  { #name, offsetof(Setting, name), sizeof(Setting::name) }
const SettingField kSettingFields[] = {
    KV_TEST_SETTING_FIELD(user_id),
    KV_TEST_SETTING_FIELD(user_name),
    KV_TEST_SETTING_FIELD(user_pwd),
    KV_TEST_SETTING_FIELD(local_ip),
    KV_TEST_SETTING_FIELD(sip_server_ip),
    KV_TEST_SETTING_FIELD(sip_server_domain),
    KV_TEST_SETTING_FIELD(sip_server_port),
    KV_TEST_SETTING_FIELD(xdm_server_ip),
    KV_TEST_SETTING_FIELD(xdm_server_port),
    KV_TEST_SETTING_FIELD(apn),
    KV_TEST_SETTING_FIELD(setting_am),
    KV_TEST_SETTING_FIELD(setting_isb),
    KV_TEST_SETTING_FIELD(xdm_center_server_ip),
    KV_TEST_SETTING_FIELD(xdm_center_port),
};
#undef KV_TEST_SETTING_FIELD

// What a settings record holds before the reader runs: every byte 0x5A.
constexpr char kUnread = 0x5A;

// A text field as the reader leaves it: the text, then zeros up to `written` bytes, then
// what was there before.
std::string text_bytes(std::string_view text, std::size_t size, std::size_t written = 0) {
  if (written == 0) written = size;
  std::string bytes(text);
  bytes.resize(written, '\0');
  bytes.resize(size, kUnread);
  return bytes;
}

template <class T>
std::string value_bytes(T value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

struct SettingValue {
  const char* property;
  ValuePtr value;
  std::string bytes;
};

// A valid value for each of the 14 properties, no two alike, and (property -> bytes)
// what each leaves in its field.
std::pair<Props, std::map<std::string, std::string>> distinct_settings() {
  using kv::fre::number;
  using kv::fre::string;
  const SettingValue values[] = {
      {"user_id", string("u-1001"), text_bytes("u-1001", 32)},
      {"user_name", string("Alice"), text_bytes("Alice", 32)},
      {"user_pwd", string("pw-7391"), text_bytes("pw-7391", 32)},
      {"local_ip", string("192.168.7.8"), text_bytes("192.168.7.8", 32)},
      {"sip_server_ip", string("10.1.2.3"), text_bytes("10.1.2.3", 32)},
      {"sip_server_domain", string("poc.example.org"), text_bytes("poc.example.org", 32)},
      {"sip_server_port", number(5070), value_bytes<std::int32_t>(5070)},
      {"xdm_server_ip", string("10.1.2.4"), text_bytes("10.1.2.4", 32)},
      {"xdm_server_port", number(8080), value_bytes<std::int32_t>(8080)},
      {"apn", string("cmnet"), text_bytes("cmnet", 16)},
      {"setting_am", number(2), value_bytes<std::uint8_t>(2)},
      {"setting_isb", number(3), value_bytes<std::uint8_t>(3)},
      {"xdm_center_server_ip", string("10.9.8.7"), text_bytes("10.9.8.7", 34, 32)},
      {"xdm_center_port", number(9090), value_bytes<std::int32_t>(9090)},
  };
  std::pair<Props, std::map<std::string, std::string>> settings;
  for (const auto& v : values) {
    settings.first[v.property] = v.value;
    settings.second[v.property] = v.bytes;
  }
  return settings;
}

class SettingsReadTest : public ReadTest {
 protected:
  // Reads `props` into a record of 0x5A bytes and checks every field against `expected`
  // (property -> the field's bytes).
  void read_and_check(Props props, const std::map<std::string, std::string>& expected) {
    Setting setting;
    std::memset(&setting, kUnread, sizeof setting);
    {
      kv::fre::Host::Scope scope(host_);
      a2c_t_ui_poc_setting(scope.handle(kv::fre::object(std::move(props))), &setting);
    }
    const auto* raw = reinterpret_cast<const char*>(&setting);
    for (const auto& field : kSettingFields) {
      SCOPED_TRACE(field.property);
      ASSERT_TRUE(expected.contains(field.property));
      EXPECT_EQ(std::string(raw + field.offset, field.size), expected.at(field.property));
    }
  }
};

TEST_F(SettingsReadTest, EveryPropertyLandsInItsOwnField) {
  auto [props, expected] = distinct_settings();
  ASSERT_EQ(props.size(), std::size(kSettingFields));
  read_and_check(std::move(props), expected);
}

TEST_F(SettingsReadTest, AbsentMistypedAndOversizedValues) {
  using kv::fre::number;
  using kv::fre::string;
  const std::string wide = "\xE4\xB8\xAD";  // three bytes
  std::string wide11;
  for (int i = 0; i < 11; ++i) wide11 += wide;  // 33 bytes
  const std::string unchanged4(4, kUnread);
  struct Case {
    const char* property;
    bool present;
    ValuePtr value;
    std::string bytes;
  };
  const Case cases[] = {
      {"user_name", false, nullptr, std::string(32, '\0')},
      {"user_pwd", true, nullptr, std::string(32, '\0')},
      {"local_ip", true, string(""), std::string(32, '\0')},
      {"sip_server_domain", true, number(3), std::string(32, '\0')},
      {"sip_server_port", false, nullptr, unchanged4},
      {"xdm_server_port", true, string("80"), unchanged4},
      {"xdm_center_port", true, nullptr, unchanged4},
      {"setting_am", true, number(257), value_bytes<std::uint8_t>(1)},
      {"setting_isb", true, number(-1), std::string(1, kUnread)},  // no unsigned value
      {"setting_am", false, nullptr, std::string(1, kUnread)},
      // Cut at a whole character: 10 of the 11 three-byte characters fit 31 bytes.
      {"user_id", true, string(wide11), text_bytes(wide11.substr(0, 30), 32)},
      {"apn", true, string(std::string(20, 'a')), text_bytes(std::string(15, 'a'), 16)},
      // Only the first 32 bytes of the centre address are written.
      {"xdm_center_server_ip", true, string(std::string(40, 'c')),
       text_bytes(std::string(31, 'c'), 34, 32)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.property) + (c.present ? " given" : " absent"));
    auto [props, expected] = distinct_settings();
    if (c.present) {
      props[c.property] = c.value;
    } else {
      props.erase(c.property);
    }
    expected[c.property] = c.bytes;
    read_and_check(std::move(props), expected);
  }
}

// One reader over one object: `read` returns what it read (nullptr for nothing),
// `release` frees it as the reader's owner does.
struct ReaderCase {
  const char* name;
  const RecordDesc& desc;
  std::int32_t count;  // records read, for the comparison
  std::function<void*()> read;
  std::function<void(void*)> release;
};

bool same_records(const RecordDesc& desc, const void* a, const void* b, std::int32_t count) {
  for (std::int32_t i = 0; i < count; ++i) {
    const auto offset = static_cast<std::size_t>(i) * desc.size;
    if (!kv::test::record_difference(desc, static_cast<const unsigned char*>(a) + offset,
                                     static_cast<const unsigned char*>(b) + offset)
             .empty())
      return false;
  }
  return true;
}

// A clean read is the reference; every faulted read must differ from it or be none,
// and its release must give back every block.
void expect_reported_and_released(const ReaderCase& c) {
  SCOPED_TRACE(c.name);
  void* reference = c.read();
  ASSERT_NE(reference, nullptr);
  kv::test::expect_each_allocation_failure_reported([&] {
    void* read = c.read();
    const bool whole = read != nullptr && same_records(c.desc, read, reference, c.count);
    c.release(read);
    return whole;
  });
  c.release(reference);
}

// Each allocation of a reader failing in turn: the reader gives an incomplete record or
// none, and the owner's releases give back every block it took.
TEST_F(ReadTest, ShortOfMemoryUsersPicturesAndPrivateRooms) {
  const Filled user(record_desc<t_ui_user>());
  const Filled picture(record_desc<t_ui_image>());
  // Three users, the last one with nothing set.
  auto* users = static_cast<t_ui_user*>(KV_CALLOC(3, sizeof(t_ui_user)));
  kv::test::RecordFill fill;
  for (int i = 0; i < 2; ++i) kv::test::fill_record(record_desc<t_ui_user>(), &users[i], fill);
  const std::string member_class = kv::ane::mapping_class("t_ui_chatroom_members");
  const ValuePtr room = kv::fre::object(Props{
      {"room_id", kv::fre::string("4711")},
      {"room_name", kv::fre::string("night shift")},
      {"photo", kv::fre::object(Props{{"buf", kv::fre::bytes(std::vector<std::uint8_t>{9, 8, 7})},
                                      {"file_name", kv::fre::string("room.jpg")},
                                      {"owner_vexoid", kv::fre::string("1000123")}})},
      {"chatroom_members",
       kv::fre::vector(member_class,
                       {kv::fre::object(Props{{"vexo_id", kv::fre::string("u1")},
                                              {"user_name", kv::fre::string("Ann")},
                                              {"photoid", kv::fre::string("p1")}}),
                        nullptr, kv::fre::object(Props{{"vexo_id", kv::fre::string("u3")}})})},
  });

  kv::fre::Host::Scope scope(host_);
  const FREObject user_object = c2a_t_ui_user(user.as<t_ui_user>());
  const FREObject users_object = c2a_vector_t_ui_user(users, 3);
  const FREObject picture_object = c2a_t_ui_image(picture.as<t_ui_image>());
  const FREObject room_object = scope.handle(room);

  const ReaderCase cases[] = {
      {"one user, allocated by the reader", record_desc<t_ui_user>(), 1,
       [&]() -> void* {
         t_ui_user* read = nullptr;
         a2c_t_ui_user(user_object, 1, &read);
         return read;
       },
       [](void* read) {
         a2c_free_t_ui_user(static_cast<t_ui_user*>(read));
         KV_FREE(read);
       }},
      {"a vector of users", record_desc<t_ui_user>(), 3,
       [&]() -> void* {
         t_ui_user* read = nullptr;
         std::int32_t count = 0;
         a2c_vector_t_ui_user(users_object, &read, &count);
         return read;
       },
       [](void* read) {
         a2c_free_vector_t_ui_user(static_cast<t_ui_user*>(read), read != nullptr ? 3 : 0);
         KV_FREE(read);
       }},
      {"a picture into the caller's record", record_desc<t_ui_image>(), 1,
       [&]() -> void* {
         // The record is the caller's, outside the tracked heap.
         auto* read = new t_ui_image{};
         a2c_t_ui_image(picture_object, read);
         return read;
       },
       [](void* read) {
         a2c_free_t_ui_image(static_cast<t_ui_image*>(read));
         delete static_cast<t_ui_image*>(read);
       }},
      {"a private room with its picture and members", record_desc<t_ui_chatroom_member_info>(), 1,
       [&]() -> void* {
         t_ui_chatroom_member_info* read = nullptr;
         a2c_t_ui_chatroom_member_info(room_object, &read);
         return read;
       },
       [](void* record) {
         auto* read = static_cast<t_ui_chatroom_member_info*>(record);
         if (read == nullptr) return;
         a2c_free_t_ui_image(&read->photo);
         a2c_free_vector_t_ui_chatroom_members(read->chatroom_members,
                                               read->chatroom_members_count);
         KV_FREE(read->chatroom_members);
         KV_FREE(read);
       }},
  };
  for (const ReaderCase& c : cases) expect_reported_and_released(c);
  kv::ui::release_array(record_desc<t_ui_user>(), users, 3, kv::test::free_block);
}

TEST_F(ReadTest, ShortOfMemoryVectorsOfTexts) {
  const ValuePtr texts = kv::fre::vector(
      "String", {kv::fre::string("red"), nullptr, kv::fre::string(""), kv::fre::string("blue")});
  const std::vector<std::string> expected = {"red", "", "", "blue"};  // absent reads as ""
  kv::fre::Host::Scope scope(host_);
  const FREObject object = scope.handle(texts);
  kv::test::expect_each_allocation_failure_reported([&] {
    char** read = nullptr;
    std::int32_t count = 0;
    a2c_vector_string(object, &read, &count);
    bool whole = read != nullptr && count == 4;
    for (std::int32_t i = 0; i < count; ++i) {
      whole = whole && std::string(read[i] != nullptr ? read[i] : "") == expected[i] &&
              (expected[i].empty() || read[i] != nullptr);
      KV_FREE(read[i]);
    }
    KV_FREE(read);
    return whole;
  });
}

}  // namespace
