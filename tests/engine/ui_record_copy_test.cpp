// The copies of data-management results into user-interface records: every mapped
// field distinct, nothing kept from the source (freed right after the copy), the photo
// rule, and each allocation failing in turn.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dm/dm_chatroom.h"
#include "dm/dm_contact.h"
#include "dm/dm_family.h"
#include "dm/dm_gift.h"
#include "dm/dm_resource.h"
#include "engine/ui_alloc.h"
#include "engine/ui_record_copy.h"
#include "engine/ui_record_walk.h"
#include "kestrivox/ui_release.h"
#include "support/alloc_faults.h"

namespace {

std::string text_of(const char* text) { return text != nullptr ? text : "<null>"; }

// A heap source with a distinct text in every field, as the service hands it on.
t_dm_userinfo* source_user(int photo_len) {
  auto* u = static_cast<t_dm_userinfo*>(kv::dm::new_record(kv::dm::userinfo_table()));
  char** fields[] = {
      &u->vexoid,       &u->imsi,       &u->username,   &u->password, &u->displayname, &u->tag,
      &u->info_phoneid, &u->info_email, &u->info_qq,    &u->info_msn, &u->birthday,    &u->address,
      &u->photo,        &u->smscenter,  &u->marketcode, &u->version,  &u->referrer,    &u->hobbys,
      &u->trade,        &u->university, &u->corporation};
  int i = 0;
  for (char** field : fields) {
    *field = kv::dm::text_dup(("t" + std::to_string(i++) + "&\xE4\xB8\xAD").c_str());
  }
  u->photo_data = static_cast<unsigned char*>(KV_MALLOC(3));
  std::memcpy(u->photo_data, "\x01\x00\x02", 3);
  u->photo_len = photo_len;
  u->sex = 1;
  u->DND = 9;
  return u;
}

TEST(UiCopy, UserFieldsByTheirMapAndNothingElse) {
  t_dm_userinfo* source = source_user(3);
  t_ui_user* user = ui_util_dup_user(source);
  dm_Util_UserInfoFree(source);  // the copy must not point into it
  ASSERT_NE(user, nullptr);
  const std::pair<const char*, std::string> texts[] = {
      {user->vexoid, "t0"}, {user->user, "t2"},         {user->password, "t3"}, {user->name, "t4"},
      {user->tag, "t5"},    {user->iphonenumber, "t6"}, {user->iemail, "t7"},   {user->iqq, "t8"},
      {user->imsn, "t9"},   {user->smscenter, "t13"},   {user->photoId, "t12"},
  };
  for (const auto& [text, want] : texts) {
    SCOPED_TRACE(want);
    EXPECT_EQ(text_of(text), want + "&\xE4\xB8\xAD");
  }
  ASSERT_EQ(user->photo.len, 3);
  EXPECT_EQ(std::memcmp(user->photo.buf, "\x01\x00\x02", 3), 0);
  for (const char* unmapped : {user->imsi, user->birthday, user->address, user->hobby, user->trade,
                               user->university, user->corporation, user->referrer, user->info}) {
    EXPECT_EQ(unmapped, nullptr);
  }
  EXPECT_EQ(user->sex, 0);
  EXPECT_EQ(user->set_disturb, 0);
  service_free_user(user, 1);

  source = source_user(0);
  user = ui_util_dup_user(source);
  dm_Util_UserInfoFree(source);
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->photo.buf, nullptr) << "a length of 0 gives no bytes";
  EXPECT_EQ(user->photo.len, 0);
  service_free_user(user, 1);
  EXPECT_EQ(ui_util_dup_user(nullptr), nullptr);
}

TEST(UiCopy, ServerConfigurationWithoutTheWebAddress) {
  auto* source = static_cast<t_dm_server_cfg*>(kv::dm::new_record(kv::dm::server_cfg_table()));
  source->sip_ip = kv::dm::text_dup("1.1.1.1");
  source->dm_ip = kv::dm::text_dup("2.2.2.2");
  source->mdsc_ip = kv::dm::text_dup("3.3.3.3");
  source->smscenter = kv::dm::text_dup("+86\xE4\xB8\xAD");
  source->dm_web = kv::dm::text_dup("http://w");
  source->sip_port = 5060;
  source->dm_port = 8000;
  source->mdsc_port = 7000;
  t_ui_server_cfg* cfg = ui_util_dup_serverCfg(source);
  dm_Util_ServerCfgFree(source);
  ASSERT_NE(cfg, nullptr);
  EXPECT_STREQ(cfg->sip_ip, "1.1.1.1");
  EXPECT_STREQ(cfg->dm_ip, "2.2.2.2");
  EXPECT_STREQ(cfg->mdsc_ip, "3.3.3.3");
  EXPECT_STREQ(cfg->smscenter, "+86\xE4\xB8\xAD");
  EXPECT_EQ(cfg->sip_port, 5060);
  EXPECT_EQ(cfg->dm_port, 8000);
  EXPECT_EQ(cfg->mdsc_port, 7000);
  service_free_server_cfg(cfg);

  const t_dm_server_cfg empty{};
  cfg = ui_util_dup_serverCfg(&empty);
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(cfg->sip_ip, nullptr);
  service_free_server_cfg(cfg);
  EXPECT_EQ(ui_util_dup_serverCfg(nullptr), nullptr);
}

TEST(UiCopy, EveryFailedAllocationGivesNullAndKeepsNothing) {
  t_dm_userinfo* source = source_user(3);
  const auto points = kv::test::expect_each_allocation_failure_reported([&] {
    t_ui_user* user = ui_util_dup_user(source);
    service_free_user(user, 1);
    return user != nullptr;
  });
  EXPECT_EQ(points, 13u) << "the record, eleven texts and the photo";
  dm_Util_UserInfoFree(source);
}

// A text that names its field and holds markup and a multi-byte character.
char* mark(const std::string& name) { return kv::dm::text_dup((name + "&\xE4\xB8\xAD").c_str()); }

// Two heap contacts as the service delivers them, every field distinct; the first has
// two gifts and a resource, the second a photo id and no photo bytes.
t_dm_contact* source_contacts() {
  auto* c = static_cast<t_dm_contact*>(KV_CALLOC(2, sizeof(t_dm_contact)));
  for (int i = 0; i < 2; ++i) {
    const std::string n = std::to_string(i);
    t_dm_contact& x = c[i];
    x.vexoid = mark("vexoid" + n);
    x.displayname = mark("name" + n);
    x.tag = mark("tag" + n);
    x.info_phoneid = mark("phone" + n);
    x.info_email = mark("email" + n);
    x.info_qq = mark("qq" + n);
    x.info_msn = mark("msn" + n);
    x.birthday = mark("birthday" + n);
    x.address = mark("address" + n);
    x.version = mark("version" + n);
    x.remark = mark("remark" + n);
    x.hobbys = mark("hobby" + n);
    x.trade = mark("trade" + n);
    x.university = mark("university" + n);
    x.corporation = mark("corporation" + n);
    x.photoid = mark("photoid" + n);
    x.sex = static_cast<unsigned char>(1 + i);
    x.usertype = static_cast<unsigned char>(2 - i);
    x.index = 10 + i;
    x.indexgroup = 20 + i;
    x.state = 30 + i;
    x.photo_count = 40 + i;
    x.ref_type = 50 + i;
  }
  c[0].photo_data = static_cast<unsigned char*>(KV_MALLOC(2));
  std::memcpy(c[0].photo_data, "\x07\x00", 2);
  c[0].photo_len = 2;
  c[1].photo_data = static_cast<unsigned char*>(KV_MALLOC(2));
  c[1].photo_len = 0;  // bytes without a length give none
  c[0].gifts = static_cast<t_dm_gift*>(KV_CALLOC(2, sizeof(t_dm_gift)));
  c[0].giftCount = 2;
  for (int g = 0; g < 2; ++g) {
    t_dm_gift& gift = c[0].gifts[g];
    const std::string n = std::to_string(g);
    gift = {60 + g,
            70 + g,
            80 + g,
            g,
            mark("gv" + n),
            mark("gto" + n),
            mark("gphoto" + n),
            mark("gdisplay" + n),
            mark("gdate" + n),
            mark("gcontent" + n),
            90 + g,
            95 + g};
  }
  c[0].resources = static_cast<t_dm_resource*>(KV_CALLOC(1, sizeof(t_dm_resource)));
  c[0].resCount = 1;
  c[0].resources[0] = {mark("resid"), 101, 102,           103,
                       mark("score"), 104, mark("owner"), mark("ownername")};
  return c;
}

std::vector<std::string> user_texts(const t_ui_user& u) {
  std::vector<std::string> out;
  for (const char* t : {u.vexoid,   u.name,      u.tag,        u.iphonenumber, u.iemail, u.iqq,
                        u.imsn,     u.birthday,  u.version,    u.photoId,      u.remark, u.address,
                        u.hobby,    u.trade,     u.university, u.corporation,  u.imsi,   u.user,
                        u.password, u.smscenter, u.referrer,   u.info}) {
    out.push_back(text_of(t));
  }
  return out;
}

TEST(UiCopy, ContactsWholeAndForSearch) {
  const std::string m = "&\xE4\xB8\xAD";
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full ? "full" : "search");
    t_dm_contact* source = source_contacts();
    t_ui_user* users =
        full ? ui_util_dup_contacts(source, 2) : ui_util_dup_contacts_for_search(source, 2);
    dm_Util_ContactsFree(source, 2);  // the copy must not point into it
    ASSERT_NE(users, nullptr);
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      const std::string n = std::to_string(i);
      auto extra = [&](const std::string& name) { return full ? name + n + m : "<null>"; };
      const std::vector<std::string> want{"vexoid" + n + m,
                                          "name" + n + m,
                                          "tag" + n + m,
                                          "phone" + n + m,
                                          "email" + n + m,
                                          "qq" + n + m,
                                          "msn" + n + m,
                                          "birthday" + n + m,
                                          "version" + n + m,
                                          "photoid" + n + m,
                                          extra("remark"),
                                          extra("address"),
                                          extra("hobby"),
                                          extra("trade"),
                                          extra("university"),
                                          extra("corporation"),
                                          "<null>",
                                          "<null>",
                                          "<null>",
                                          "<null>",
                                          "<null>",
                                          "<null>"};
      const t_ui_user& u = users[i];
      EXPECT_EQ(user_texts(u), want);
      EXPECT_EQ(u.sex, 1 + i);
      EXPECT_EQ(u.usertype, 2 - i);
      EXPECT_EQ(u.index, 10 + i);
      EXPECT_EQ(u.indexgroup, 20 + i);
      EXPECT_EQ(u.state, 30 + i);
      EXPECT_EQ(u.photoCount, full ? 40 + i : 0);
      EXPECT_EQ(u.ref_type, full ? 50 + i : 0);
    }
    ASSERT_EQ(users[0].photo.len, 2);
    EXPECT_EQ(std::memcmp(users[0].photo.buf, "\x07\x00", 2), 0);
    EXPECT_EQ(users[1].photo.buf, nullptr);
    EXPECT_EQ(users[1].photo.len, 0);
    EXPECT_EQ(users[1].gifts, nullptr);
    EXPECT_EQ(users[1].images, nullptr);
    if (full) {
      ASSERT_NE(users[0].gifts, nullptr);
      ASSERT_EQ(users[0].gifts->count, 2);
      for (int g = 0; g < 2; ++g) {
        const t_ui_gift& gift = users[0].gifts->gifts[g];
        const std::string n = std::to_string(g);
        EXPECT_EQ(gift.giftid, 60 + g);
        EXPECT_EQ(gift.giftCount, 70 + g);
        EXPECT_EQ(gift.giftLevel, 80 + g);
        EXPECT_EQ(gift.kind, g);
        EXPECT_EQ(text_of(gift.vexoid), "gv" + n + m);
        EXPECT_EQ(text_of(gift.to_vexoid), "gto" + n + m);
        EXPECT_EQ(gift.photoid, nullptr);
        EXPECT_EQ(text_of(gift.display), "gdisplay" + n + m);
        EXPECT_EQ(text_of(gift.date), "gdate" + n + m);
        EXPECT_EQ(text_of(gift.content), "gcontent" + n + m);
        EXPECT_EQ(gift.reserved, 0);
        EXPECT_EQ(gift.price, 0);
      }
      ASSERT_NE(users[0].images, nullptr);
      EXPECT_EQ(users[0].images->value, 0);
      ASSERT_EQ(users[0].images->count, 1);
      const t_ui_image& image = users[0].images->images[0];
      EXPECT_EQ(text_of(image.res_id), "resid" + m);
      EXPECT_EQ(image.res_size, 101);
      EXPECT_EQ(image.res_type, 102);
      EXPECT_EQ(image.count_comment, 103);
      EXPECT_EQ(text_of(image.count_score), "score" + m);
      EXPECT_EQ(image.place, 0);
      EXPECT_EQ(image.owner_vexoid, nullptr);
    } else {
      EXPECT_EQ(users[0].gifts, nullptr);
      EXPECT_EQ(users[0].images, nullptr);
    }
    service_free_user(users, 2);
  }
  const t_dm_contact one{};
  EXPECT_EQ(ui_util_dup_contacts(nullptr, 2), nullptr);
  EXPECT_EQ(ui_util_dup_contacts(&one, 0), nullptr);
  EXPECT_EQ(ui_util_dup_contacts_for_search(&one, -1), nullptr);
}

TEST(UiCopy, ChatRooms) {
  auto* rooms = static_cast<t_dm_chatroom*>(KV_CALLOC(2, sizeof(t_dm_chatroom)));
  rooms[0] = {mark("id"), mark("name"), mark("display"), mark("type"), nullptr, 0, 7, 8, 9};
  rooms[0].photo_data = static_cast<unsigned char*>(KV_MALLOC(3));
  std::memcpy(rooms[0].photo_data, "\x01\x02\x03", 3);
  rooms[0].photo_len = 3;
  rooms[1].croomid = mark("only");
  t_ui_chatroom* copy = ui_util_dup_chatrooms(rooms, 2);
  dm_Util_ChatRoomArrayFree(rooms, 2);
  ASSERT_NE(copy, nullptr);
  const std::string m = "&\xE4\xB8\xAD";
  EXPECT_EQ(text_of(copy[0].id), "id" + m);
  EXPECT_EQ(text_of(copy[0].name), "name" + m);
  EXPECT_EQ(text_of(copy[0].display), "display" + m);
  EXPECT_EQ(text_of(copy[0].type), "type" + m);
  EXPECT_EQ(copy[0].count, 7);
  EXPECT_EQ(copy[0].notice, 8);
  EXPECT_EQ(copy[0].value, 9);
  ASSERT_EQ(copy[0].photo.len, 3);
  EXPECT_EQ(std::memcmp(copy[0].photo.buf, "\x01\x02\x03", 3), 0);
  EXPECT_EQ(copy[0].members, nullptr);
  EXPECT_EQ(text_of(copy[1].id), "only" + m);
  EXPECT_EQ(copy[1].name, nullptr);
  EXPECT_EQ(copy[1].photo.buf, nullptr);
  // A room list takes the array as its own and releases it whole.
  auto* list = static_cast<t_ui_chatroom_list*>(
      kv::ui::alloc_zeroed(1, sizeof(t_ui_chatroom_list), __FILE__, __LINE__));
  list->rooms = copy;
  list->room_count = 2;
  service_free_chatroom_list(list);
  EXPECT_EQ(ui_util_dup_chatrooms(nullptr, 1), nullptr);
}

TEST(UiCopy, PhonebookPacksUsersWithANumber) {
  t_ui_user users[3]{};
  users[0].name = const_cast<char*>("no phone");
  users[1].iphonenumber = const_cast<char*>("138&1");
  users[1].name = const_cast<char*>("\xE4\xB8\xAD");
  users[2].iphonenumber = const_cast<char*>("139");  // without a name
  t_dm_phonebook_entry* entries = nullptr;
  int count = -1;
  ui_util_dup_contact_pb(users, 3, &entries, &count);
  ASSERT_NE(entries, nullptr);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(entries[0].phone, "138&1");
  EXPECT_STREQ(entries[0].name, "\xE4\xB8\xAD");
  EXPECT_STREQ(entries[1].phone, "139");
  EXPECT_STREQ(entries[1].name, "");
  EXPECT_EQ(entries[2].phone, nullptr) << "the array keeps its full length";
  ui_util_free_contact_pb(entries, count);

  // No phones: a full array with count 0, which the release still frees.
  ui_util_dup_contact_pb(users, 1, &entries, &count);
  ASSERT_NE(entries, nullptr);
  EXPECT_EQ(count, 0);
  ui_util_free_contact_pb(entries, count);
  ui_util_dup_contact_pb(nullptr, 3, &entries, &count);
  EXPECT_EQ(entries, nullptr);
  EXPECT_EQ(count, 0);
  ui_util_free_contact_pb(nullptr, 3);
}

TEST(UiCopy, DateAndTimeSplitAtTheFirstBlank) {
  struct Case {
    const char* text;
    std::string date;
    std::string time;
  };
  const Case cases[] = {
      {"2026-12-27 20:05:29", "2026-12-27", "20:05:29"},
      {"2026-12-27 20:05 +08", "2026-12-27", "20:05 +08"},
      {"nodate", "xx", "yy"},
      {" 12:00", "xx", "12:00"},
      {"2026-12-27 ", "2026-12-27", ""},
      {"0123456789abcdefgh 0123456789abcdefgh", "0123456789abcde", "0123456789abcde"},
      // Cut at a whole character: five three-byte characters fill 15 bytes, six do not.
      {"\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD a",
       "\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD", "a"},
      {"ab 12345678901234\xE4\xB8\xAD", "ab", "12345678901234"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char date[16] = "xx";
    char time[16] = "yy";
    ui_util_parse_datatime(c.text, date, time);
    EXPECT_EQ(std::string(date), c.date);
    EXPECT_EQ(std::string(time), c.time);
  }
  char date[16] = "xx";
  ui_util_parse_datatime("a b", date, nullptr);
  EXPECT_STREQ(date, "xx");
}

TEST(UiCopy, ContactAndRoomCopiesShortOfMemory) {
  t_dm_contact* contacts = source_contacts();
  auto points = kv::test::expect_each_allocation_failure_reported([&] {
    t_ui_user* users = ui_util_dup_contacts(contacts, 2);
    service_free_user(users, 2);
    return users != nullptr;
  });
  EXPECT_GT(points, 40u);
  dm_Util_ContactsFree(contacts, 2);

  auto* rooms = static_cast<t_dm_chatroom*>(KV_CALLOC(1, sizeof(t_dm_chatroom)));
  rooms[0].croomid = mark("r");
  rooms[0].croomtype = mark("t");
  kv::test::expect_each_allocation_failure_reported([&] {
    t_ui_chatroom* copy = ui_util_dup_chatrooms(rooms, 1);
    if (copy != nullptr) {
      kv::ui::release_array(kv::ui::record_desc<t_ui_chatroom>(), copy, 1, kv::ui::release_block);
    }
    return copy != nullptr;
  });
  dm_Util_ChatRoomArrayFree(rooms, 1);

  t_ui_user users[2]{};
  users[0].iphonenumber = const_cast<char*>("1");
  users[1].iphonenumber = const_cast<char*>("2");
  users[1].name = const_cast<char*>("n");
  kv::test::expect_each_allocation_failure_reported([&] {
    t_dm_phonebook_entry* entries = nullptr;
    int count = 0;
    ui_util_dup_contact_pb(users, 2, &entries, &count);
    ui_util_free_contact_pb(entries, count);
    return entries != nullptr;
  });
}

}  // namespace
