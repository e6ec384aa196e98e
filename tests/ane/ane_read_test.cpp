// The readers: records converted and read back field by field, objects the script side
// builds by hand, and the values that must read as absent. Every block a reader
// allocates is released with the bridge's release functions (checked under asan).
#include "ane/ane_read.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ane/ane_convert.h"
#include "ane/ane_mappings.h"
#include "ane/ane_record_fill.h"
#include "platform/fre/fre_host.h"

namespace {

using kv::fre::ValuePtr;
using kv::test::Filled;
using kv::ui::record_desc;

using Props = std::map<std::string, ValuePtr, std::less<>>;

// The settings record as the engine lays it out.
struct Setting {
  char user_id[32];
  char user_name[32];
  char user_pwd[32];
  char local_ip[32];
  char sip_server_ip[32];
  char sip_server_domain[32];
  std::int32_t sip_server_port;
  char xdm_server_ip[32];
  std::int32_t xdm_server_port;
  char apn[16];
  std::uint8_t setting_am;
  std::uint8_t setting_isb;
  char xdm_center_server_ip[34];
  std::int32_t xdm_center_port;
};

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

TEST_F(ReadTest, SettingsAreWrittenInPlace) {
  using kv::fre::number;
  using kv::fre::string;
  Setting setting;
  std::memset(&setting, 0x5A, sizeof setting);
  setting.sip_server_port = 6096;
  const std::string wide = "\xE4\xB8\xAD";  // 11 of these are 33 bytes
  std::string long_id;
  for (int i = 0; i < 11; ++i) long_id += wide;
  const ValuePtr object = kv::fre::object(Props{
      {"user_id", string(long_id)},
      {"user_pwd", nullptr},
      {"local_ip", string("")},
      {"sip_server_ip", string("10.1.2.3")},
      {"sip_server_domain", number(3)},
      {"xdm_server_ip", string("10.1.2.4")},
      {"xdm_server_port", number(8080)},
      {"apn", string(std::string(20, 'a'))},
      {"setting_am", number(257)},
      {"setting_isb", number(-1)},
      {"xdm_center_server_ip", string(std::string(40, 'c'))},
      {"xdm_center_port", string("80")},
  });
  {
    kv::fre::Host::Scope scope(host_);
    a2c_t_ui_poc_setting(scope.handle(object), &setting);
  }
  std::string expected_id;
  for (int i = 0; i < 10; ++i) expected_id += wide;  // 30 bytes: whole characters only
  EXPECT_EQ(std::string(setting.user_id), expected_id);
  EXPECT_EQ(std::string(setting.user_name, sizeof setting.user_name),
            std::string(32, '\0'));  // missing
  EXPECT_EQ(std::string(setting.user_pwd, sizeof setting.user_pwd), std::string(32, '\0'));  // null
  EXPECT_EQ(std::string(setting.local_ip, sizeof setting.local_ip),
            std::string(32, '\0'));  // empty
  EXPECT_STREQ(setting.sip_server_ip, "10.1.2.3");
  EXPECT_EQ(std::string(setting.sip_server_domain, 32), std::string(32, '\0'));  // not a text
  EXPECT_EQ(setting.sip_server_port, 6096);  // missing: unchanged
  EXPECT_STREQ(setting.xdm_server_ip, "10.1.2.4");
  EXPECT_EQ(setting.xdm_server_port, 8080);
  EXPECT_EQ(std::string(setting.apn), std::string(15, 'a'));
  EXPECT_EQ(setting.setting_am, 1);
  EXPECT_EQ(setting.setting_isb, 0x5A);  // -1 is no unsigned value: unchanged
  EXPECT_EQ(std::string(setting.xdm_center_server_ip), std::string(31, 'c'));
  EXPECT_EQ(setting.xdm_center_server_ip[32], 0x5A);  // only the first 32 bytes are written
  EXPECT_EQ(setting.xdm_center_server_ip[33], 0x5A);
  EXPECT_EQ(setting.xdm_center_port, 0x5A5A5A5A);  // a text: unchanged
}

}  // namespace
