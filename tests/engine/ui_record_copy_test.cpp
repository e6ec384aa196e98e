// The copies of data-management results into user-interface records: every mapped
// field distinct, nothing kept from the source (freed right after the copy), the photo
// rule, and each allocation failing in turn.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dm/dm_family.h"
#include "engine/ui_record_copy.h"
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

}  // namespace
