// The account and user-information requests against a fake centre and server: every
// type's request as its server sees it, replies field by field, every status per type,
// lists, and what the submits refuse.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "dm/dm_userinfo.h"
#include "dm_family_calls.h"

namespace {

using kv::test::arg;
using kv::test::dm_response;
using kv::test::DmAnswer;
using Elements = std::vector<std::pair<std::string, std::string>>;
using Args = std::vector<std::string>;

// One distinct text per field, with markup and a multi-byte character.
struct Profile {
  std::string texts[24];
  unsigned char photo[3] = {7, 8, 9};
  t_dm_userinfo user{};
  Profile() {
    char** fields[] = {&user.vexoid,      &user.imsi,      &user.username,     &user.password,
                       &user.displayname, &user.tag,       &user.info_phoneid, &user.info_email,
                       &user.info_qq,     &user.info_msn,  &user.birthday,     &user.address,
                       &user.photo,       &user.smscenter, &user.marketcode,   &user.version,
                       &user.referrer,    &user.hobbys,    &user.trade,        &user.university,
                       &user.corporation};
    for (std::size_t i = 0; i < std::size(fields); ++i) {
      texts[i] = "f" + std::to_string(i) + "&<\xE4\xB8\xAD>";
      *fields[i] = texts[i].data();
    }
    user.sex = 2;
    user.usertype = 1;
    user.DND = 5;
    user.integral = 6;
    user.photo_data = photo;
    user.photo_len = 3;
  }
  std::string t(int i) const { return texts[i]; }
};

class UserInfo : public kv::test::TwoServers {};

TEST_F(UserInfo, EveryTypeSendsItsElementsToItsServer) {
  const Profile p;
  const std::string pw = kv::test::kPassword;
  const std::string me = kv::test::kUser;
  struct Case {
    const char* name;
    std::function<int()> submit;
    const char* code;
    bool centre;
    Elements children;
  };
  const Case cases[] = {
      {"0 register",
       [&] { return dm_UserInfo_Register(&p.user); },
       "0201",
       true,
       {{"mc", "1"},
        {"username", p.t(2)},
        {"password", p.t(3)},
        {"imsi", p.t(1)},
        {"displayname", p.t(4)},
        {"info_phoneid", p.t(6)},
        {"info_qq", p.t(8)},
        {"info_msn", p.t(9)},
        {"info_email", p.t(7)},
        {"marketcode", p.t(14)}}},
      {"1 unregister",
       [] { return dm_UserInfo_Unregister("u&1", nullptr); },
       "0002",
       true,
       {{"mc", "1"}, {"vexoid", "u&1"}}},
      {"2 get",
       [] { return dm_UserInfo_Get("v<3"); },
       "0010",
       false,
       {{"mc", "1"}, {"vexoid", me}, {"password", pw}, {"version", "v<3"}, {"flag", "1"}}},
      {"2 get without a version",
       [] { return dm_UserInfo_Get(nullptr); },
       "0010",
       false,
       {{"mc", "1"}, {"vexoid", me}, {"password", pw}, {"flag", "1"}}},
      {"3 setting",
       [] { return dm_UserInfo_Setting(-4); },
       "0208",
       false,
       {{"mc", "1"}, {"vexoid", me}, {"password", pw}, {"DND", "-4"}}},
      {"4 update",
       [&] { return dm_UserInfo_Update(&p.user); },
       "0011",
       false,
       {{"mc", "1"},
        {"vexoid", me},
        {"password", pw},
        {"username", p.t(2)},
        {"displayname", p.t(4)},
        {"info_phoneid", p.t(6)},
        {"info_qq", p.t(8)},
        {"info_msn", p.t(9)},
        {"info_email", p.t(7)},
        {"tag", p.t(5)},
        {"birthday", p.t(10)},
        {"referrer", p.t(16)},
        {"address", p.t(11)},
        {"hobbys", p.t(17)},
        {"trade", p.t(18)},
        {"university", p.t(19)},
        {"corporation", p.t(20)},
        {"sex", "2"}}},
      {"5 user id",
       [] { return dm_UserInfo_GetVexoid("name\xE4\xB8\xAD", "p&"); },
       "0109",
       true,
       {{"mc", "1"}, {"userid", "name\xE4\xB8\xAD"}, {"password", "p&"}}},
      {"6 account check",
       [] { return dm_UserInfo_AccountCheck("4600<1>"); },
       "0100",
       true,
       {{"mc", "1"}, {"imsi", "4600<1>"}}},
      {"7 temporary code",
       [] { return dm_UserInfo_GenerateTempCode_ByPhoneNumber("138"); },
       "0102",
       true,
       {{"mc", "1"}, {"info_phoneid", "138"}}},
      {"8 bind",
       [] { return dm_UserInfo_BindPhoneNumTempCode("139"); },
       "0202",
       false,
       {{"mc", "1"}, {"info_phoneid", "139"}}},
      {"9 register by phone",
       [] { return dm_UserInfo_RegisterByPhoneNumber("137", "D&", "c0de", "p<", "m1"); },
       "0105",
       true,
       {{"mc", "1"},
        {"info_phoneid", "137"},
        {"temp_code", "c0de"},
        {"displayname", "D&"},
        {"password", "p<"},
        {"marketcode", "m1"}}},
      {"10 recovery",
       [] { return dm_UserInfo_GetbackAccountByPhoneNumber("u", "136", "c", ""); },
       "0104",
       true,
       {{"mc", "1"},
        {"vexoid", "u"},
        {"info_phoneid", "136"},
        {"temp_code", "c"},
        {"password", ""}}},
      {"11 password",
       [] { return dm_UserInfo_SetPassword("u", "old&", "new<"); },
       "0103",
       false,
       {{"mc", "1"}, {"vexoid", "u"}, {"password", "old&"}, {"password_new", "new<"}}},
      {"12 phone number",
       [] { return dm_UserInfo_Update_PhoneNum("135", "c9", "n2"); },
       "0204",
       false,
       {{"mc", "1"},
        {"vexoid", me},
        {"password", pw},
        {"info_phoneid", "135"},
        {"temp_code", "c9"},
        {"password_new", "n2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    answer_both(DmAnswer::of(DmAnswer::Kind::close));
    const std::size_t centre_before = server_.requests().size();
    const std::size_t server_before = dm_server_.requests().size();
    EXPECT_GT(c.submit(), 0);
    calls(1);
    const auto& got = c.centre ? server_ : dm_server_;
    const auto& other = c.centre ? dm_server_ : server_;
    ASSERT_EQ(got.requests().size(), (c.centre ? centre_before : server_before) + 1);
    EXPECT_EQ(other.requests().size(), c.centre ? server_before : centre_before);
    const kv::test::DmRequest request = got.requests().back();
    EXPECT_EQ(request.code, c.code);
    EXPECT_TRUE(request.well_formed);
    EXPECT_EQ(request.children, c.children);
  }
}

TEST_F(UserInfo, TheContactNotificationQueryCarriesTheAccount) {
  t_dm_userinfo user{};
  char vexoid[] = "77&";
  char password[] = "p<w";
  user.vexoid = vexoid;
  user.password = password;
  const std::string document = dm_Util_UserInfoRequestXmlBuild(DM_OT_Contact_Notify, &user);
  EXPECT_NE(document.find(
                "<Request><mc>1</mc><vexoid>77&amp;</vexoid><password>p&lt;w</password></Request>"),
            std::string::npos)
      << document;
  EXPECT_EQ(dm_Util_UserInfoRequestXmlBuild(DM_OT_UserInfo_Tags, &user), "");
  EXPECT_EQ(dm_Util_UserInfoRequestXmlBuild(DM_OT_UserInfo_Get, nullptr), "");
}

const Elements kFullReply = {
    {"vexoid", "R1&"},       {"username", "R2"},
    {"displayname", "R3<"},  {"tag", "R4"},
    {"info_phoneid", "R5"},  {"info_email", "R6"},
    {"info_qq", "R7"},       {"info_msn", "R8"},
    {"birthday", "R9"},      {"address", "R10\xE4\xB8\xAD"},
    {"sex", "1x"},           {"usertype", "3"},
    {"photo", "R11"},        {"smscenter", "R12"},
    {"version", "R13"},      {"referrer", "R14"},
    {"hobbys", "R15"},       {"trade", "R16"},
    {"university", "R17"},   {"corporation", "R18"},
    {"DND", "19"},           {"integral", "20"},
    {"mbill", "21"},         {"mcoin", "22"},
    {"password", "never"},   {"imsi", "never"},
    {"marketcode", "never"}, {"flag", "23"},
    {"sip_ip", "10.0.0.1"},  {"sip_port", "5060"},
    {"dm_ip", "10.0.0.2"},   {"dm_port", "8000"},
    {"mdsc_ip", "10.0.0.3"}, {"mdsc_port", "7000"},
    {"dm_web", "http://w"},  {"unknown", "skipped"},
    {"vexoid_count", "2"},
};

TEST_F(UserInfo, TheReplyFillsTheRequestRecordAndTheConfiguration) {
  Elements reply = kFullReply;
  answer_both(DmAnswer::response("0200", dm_response(reply)));
  EXPECT_GT(dm_UserInfo_Get("v0"), 0);
  auto calls = this->calls(1);
  ASSERT_EQ(kv::test::slots_of(calls), std::vector<int>{2});
  EXPECT_EQ(calls[0].error.code, 0);
  EXPECT_EQ(calls[0].args, (Args{arg("vexoid", "R1&"),
                                 arg("imsi", nullptr),
                                 arg("username", "R2"),
                                 arg("password", kv::test::kPassword),
                                 arg("displayname", "R3<"),
                                 arg("tag", "R4"),
                                 arg("info_phoneid", "R5"),
                                 arg("info_email", "R6"),
                                 arg("info_qq", "R7"),
                                 arg("info_msn", "R8"),
                                 arg("birthday", "R9"),
                                 arg("address", "R10\xE4\xB8\xAD"),
                                 arg("sex", 1),
                                 arg("usertype", 3),
                                 "photo_data=",
                                 arg("photo_len", 0),
                                 arg("photo", "R11"),
                                 arg("smscenter", "R12"),
                                 arg("marketcode", nullptr),
                                 arg("version", "R13"),
                                 arg("referrer", "R14"),
                                 arg("hobbys", "R15"),
                                 arg("trade", "R16"),
                                 arg("university", "R17"),
                                 arg("corporation", "R18"),
                                 arg("DND", 19),
                                 arg("integral", 20),
                                 arg("mbill", 21),
                                 arg("mcoin", 22)}));
  const t_dm_server_cfg* store = dm_get_server_cfg();
  EXPECT_STREQ(store->sip_ip, "10.0.0.1");
  EXPECT_EQ(store->dm_port, 8000);
  EXPECT_STREQ(store->dm_web, "http://w");
  EXPECT_STRNE(store->smscenter, "R12") << "the user's smscenter is not the store's";

  // Types that replace a login hand the configuration on first, with from-login 0.
  restart();
  answer_both(DmAnswer::response("0200", dm_response(reply)));
  EXPECT_GT(dm_UserInfo_GetVexoid("n", "p"), 0);
  calls = this->calls(2);
  ASSERT_EQ(kv::test::slots_of(calls), (std::vector<int>{57, 5}));
  EXPECT_EQ(calls[0].args,
            (Args{arg("from_login", 0), arg("sip_ip", "10.0.0.1"), arg("dm_ip", "10.0.0.2"),
                  arg("mdsc_ip", "10.0.0.3"), arg("sip_port", 5060), arg("dm_port", 8000),
                  arg("mdsc_port", 7000), arg("smscenter", nullptr), arg("dm_web", "http://w")}));
  EXPECT_EQ(calls[1].args, Args{arg("vexoid", "R1&")});

  restart();
  answer_both(DmAnswer::response("0200", dm_response(reply)));
  EXPECT_GT(dm_UserInfo_AccountCheck("i"), 0);
  calls = this->calls(1);
  EXPECT_EQ(calls[0].args, (Args{arg("vexoid", "R1&"), arg("flag", 23)}));

  restart();
  answer_both(DmAnswer::response("0200", dm_response(reply)));
  EXPECT_GT(dm_UserInfo_SetPassword("u", "o", "n3w"), 0);
  calls = this->calls(1);
  EXPECT_EQ(calls[0].args, Args{arg("new_password", "n3w")});

  restart();
  answer_both(DmAnswer::response("0200", dm_response(reply)));
  EXPECT_GT(dm_UserInfo_Setting(1), 0);
  calls = this->calls(1);
  EXPECT_EQ(calls[0].args, Args{arg("DND", 19)});
}

TEST_F(UserInfo, EveryStatusOfEveryType) {
  struct Type {
    int type;
    std::function<int()> submit;
    bool centre;
    std::vector<int> on_success;
    std::vector<int> on_failure;
  };
  const Profile p;
  const Type types[] = {
      {0, [&] { return dm_UserInfo_Register(&p.user); }, true, {57, 0}, {0}},
      {1, [] { return dm_UserInfo_Unregister("u", "p"); }, true, {1}, {1}},
      {2, [] { return dm_UserInfo_Get("v"); }, false, {2}, {2}},
      {3, [] { return dm_UserInfo_Setting(1); }, false, {3}, {3}},
      {4, [&] { return dm_UserInfo_Update(&p.user); }, false, {4}, {4}},
      {5, [] { return dm_UserInfo_GetVexoid("n", "p"); }, true, {57, 5}, {5}},
      {6, [] { return dm_UserInfo_AccountCheck("i"); }, true, {6}, {6}},
      {7, [] { return dm_UserInfo_GenerateTempCode_ByPhoneNumber("1"); }, true, {7}, {7}},
      {8, [] { return dm_UserInfo_BindPhoneNumTempCode("1"); }, false, {8}, {8}},
      {9,
       [] { return dm_UserInfo_RegisterByPhoneNumber("1", "d", "c", "p", "m"); },
       true,
       {57, 9},
       {9}},
      {10,
       [] { return dm_UserInfo_GetbackAccountByPhoneNumber("u", "1", "c", "p"); },
       true,
       {57, 10},
       {10}},
      {11, [] { return dm_UserInfo_SetPassword("u", "o", "n"); }, false, {11}, {11}},
      {12, [] { return dm_UserInfo_Update_PhoneNum("1", "c", "n"); }, false, {13}, {13}},
  };
  struct Want {
    int code;
    bool text;
  };
  // 200, 431, "0000", 12 bytes, a cut-off document, a refused port.
  const Want wants[] = {{0, false}, {431, false}, {1, false}, {1, true}, {1, true}, {1, false}};
  const auto answers = kv::test::matrix_answers(dm_response(kFullReply));
  for (const Type& t : types) {
    for (std::size_t i = 0; i < answers.size(); ++i) {
      SCOPED_TRACE(std::to_string(t.type) + " " + answers[i].name);
      const auto want_slots = i == 0 ? t.on_success : t.on_failure;
      const auto calls = answer_and_submit(answers[i], t.centre, want_slots.size(), t.submit);
      EXPECT_EQ(kv::test::slots_of(calls), want_slots);
      if (calls.empty()) continue;
      EXPECT_EQ(calls.back().error.code, wants[i].code);
      EXPECT_EQ(calls.back().error.text.has_value(), wants[i].text);
    }
  }
}

TEST_F(UserInfo, ListsAreSizedByWhatCame) {
  const kv::test::ReplyCase cases[] = {
      {"2 of 3",
       "<vexoid_count>2</vexoid_count><vexoids><vexoid>a</vexoid><vexoid>b</vexoid>"
       "<vexoid>c</vexoid></vexoids>",
       {arg("count", 2), arg("vexoid", "a"), arg("vexoid", "b")}},
      {"a list before its count",
       "<vexoids><vexoid>a</vexoid></vexoids><vexoid_count>2</vexoid_count>",
       {"list=<null>"}},
      {"a negative count",
       "<vexoid_count>-1</vexoid_count><vexoids><vexoid>a</vexoid></vexoids>",
       {"list=<null>"}},
      {"a huge count",
       "<vexoid_count>99999999999</vexoid_count><vexoids><vexoid>a</vexoid>"
       "<other/></vexoids>",
       {arg("count", 1), arg("vexoid", "a")}},
      {"a later count changes nothing",
       "<vexoid_count>1</vexoid_count><vexoids><vexoid>a</vexoid></vexoids>"
       "<vexoid_count>9</vexoid_count>",
       {arg("count", 1), arg("vexoid", "a")}},
      {"a repeated list replaces the earlier",
       "<vexoid_count>2</vexoid_count><vexoids><vexoid>a</vexoid></vexoids>"
       "<vexoids><vexoid>b</vexoid><vexoid>c</vexoid></vexoids>",
       {arg("count", 1), arg("vexoid", "b")}},
  };
  expect_replies(cases, {57, 10},
                 [] { return dm_UserInfo_GetbackAccountByPhoneNumber("u", "1", "c", "p"); });
}

TEST_F(UserInfo, FirstCharactersDecideSexAndUserType) {
  struct Case {
    const char* sex;
    const char* usertype;
    int want_sex;
    int want_usertype;
  };
  const Case cases[] = {{"1", "0", 1, 0}, {"2", "7", 2, 2}, {"3", "", 0, 2}, {"", "2x", 0, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sex) + "/" + c.usertype);
    restart();
    answer_both(
        DmAnswer::response("0200", dm_response({{"sex", c.sex}, {"usertype", c.usertype}})));
    EXPECT_GT(dm_UserInfo_Get("v"), 0);
    const auto calls = this->calls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args[12], arg("sex", c.want_sex));
    EXPECT_EQ(calls[0].args[13], arg("usertype", c.want_usertype));
  }
  // No profile elements: the record as it was sent.
  restart();
  answer_both(DmAnswer::response("0200", dm_response({})));
  EXPECT_GT(dm_UserInfo_Get("v7"), 0);
  const auto calls = this->calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args[0], arg("vexoid", kv::test::kUser));
  EXPECT_EQ(calls[0].args[3], arg("password", kv::test::kPassword));
  EXPECT_EQ(calls[0].args[19], arg("version", "v7"));
}

TEST_F(UserInfo, WithoutTheAccountOnlyCentreTypesAreSent) {
  dm_init("127.0.0.1", server_.port());
  dm_register_callbacks(kv::test::family_callbacks());
  t_dm_userinfo user{};
  EXPECT_EQ(dm_UserInfo_Get("v"), -1);
  EXPECT_EQ(dm_UserInfo_Setting(1), -1);
  EXPECT_EQ(dm_UserInfo_Update(&user), 0);
  EXPECT_EQ(dm_UserInfo_Update_PhoneNum("1", "c", "n"), 0);
  EXPECT_EQ(dm_UserInfo_TagsHobby(), 0);
  EXPECT_EQ(dm_UserInfo_TagsTrade(), 0);
  EXPECT_EQ(dm_UserInfo_TagsUniversitySearch("k", 0, 10), 0);
  EXPECT_EQ(dm_UserInfo_CurrentVexoid(), nullptr);
  EXPECT_EQ(dm_UserInfo_CurrentPassword(), nullptr);
  EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));
  EXPECT_EQ(server_.connections() + dm_server_.connections(), 0);

  // A NULL record is still submitted, and slot 0 reports it.
  EXPECT_GT(dm_UserInfo_Register(nullptr), 0);
  const auto calls = this->calls(1);
  ASSERT_EQ(kv::test::slots_of(calls), std::vector<int>{0});
  EXPECT_EQ(calls[0].error.code, 1);
  EXPECT_EQ(calls[0].args, Args{"user=<null>"});
  EXPECT_EQ(server_.connections(), 0);

  dm_set_account("u9", "p9");
  EXPECT_STREQ(dm_UserInfo_CurrentVexoid(), "u9");
  EXPECT_STREQ(dm_UserInfo_CurrentPassword(), "p9");
}

TEST(UserInfoCopy, NoVersionNoIntegersAndThePhotoBytesOrItsId) {
  const Profile p;
  t_dm_userinfo* copy = dm_Util_UserInfoCopy(&p.user);
  ASSERT_NE(copy, nullptr);
  const Args args = kv::test::user_args(copy);
  EXPECT_EQ(args[0], arg("vexoid", p.t(0).c_str()));
  EXPECT_EQ(args[12], arg("sex", 2));
  EXPECT_EQ(args[13], arg("usertype", 1));
  EXPECT_EQ(args[14], "photo_data=7,8,9,");
  EXPECT_EQ(args[16], arg("photo", nullptr)) << "bytes, so no id";
  EXPECT_EQ(args[19], arg("version", nullptr));
  EXPECT_EQ(copy->DND, 0);
  EXPECT_EQ(copy->integral, 0);
  EXPECT_NE(copy->vexoid, p.user.vexoid);
  dm_Util_UserInfoFree(copy);

  Profile no_bytes;
  no_bytes.user.photo_len = 0;
  copy = dm_Util_UserInfoCopy(&no_bytes.user);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->photo_data, nullptr);
  EXPECT_EQ(kv::test::text_or_null(copy->photo), no_bytes.t(12));
  dm_Util_UserInfoFree(copy);
  EXPECT_EQ(dm_Util_UserInfoCopy(nullptr), nullptr);
}

}  // namespace
