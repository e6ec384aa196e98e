// The server-configuration request "0009" over the whole road: document, frame and
// cipher as the centre sees them, the reply's judgement and parse, slot 57, the store.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "dm/dm_server_cfg.h"
#include "dm_fixture.h"

namespace {

using kv::test::dm_response;
using kv::test::DmAnswer;
using kv::test::ServerCfgCall;

using Elements = std::vector<std::pair<std::string, std::string>>;

const Elements kFull = {
    {"sip_ip", "10.1.2.3"},    {"sip_port", "6096"},    {"dm_ip", "10.1.2.4"},
    {"dm_port", "8000"},       {"mdsc_ip", "10.1.2.5"}, {"mdsc_port", "7000"},
    {"smscenter", "+8613800"}, {"unknown", "skipped"},  {"dm_web", "http://10.1.2.4/web"}};

class ServerCfgRoad : public kv::test::DmService {};

TEST_F(ServerCfgRoad, RequestReachesTheCentreAndTheReplyFillsSlotAndStore) {
  server_.set_script(
      [](const kv::test::DmRequest&) { return DmAnswer::response("0200", dm_response(kFull)); });
  const ServerCfgCall call = server_cfg_round();

  ASSERT_TRUE(server_.wait_requests(1));
  const kv::test::DmRequest request = server_.requests().front();
  EXPECT_EQ(request.code, "0009");
  EXPECT_EQ(request.header.substr(0, 8), ([&] {
              char length[16];
              std::snprintf(length, sizeof length, "%08zu", request.body.size());
              return std::string(length);
            })());
  ASSERT_TRUE(request.deciphered);
  EXPECT_TRUE(request.well_formed) << request.document;
  EXPECT_EQ(request.document.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u)
      << request.document;
  const Elements expected = {{"mc", "1"}, {"vexoid", kv::test::kUser}, {"type", "3"}};
  EXPECT_EQ(request.children, expected);
  EXPECT_EQ(request.document.find("pw"), std::string::npos) << "0009 carries no password";

  EXPECT_EQ(call.error.reserved, 0u);
  EXPECT_EQ(call.error.code, 0);
  EXPECT_FALSE(call.error.text);
  EXPECT_EQ(call.from_login, 1);
  ASSERT_TRUE(call.has_record);
  EXPECT_EQ(call.sip_ip, "10.1.2.3");
  EXPECT_EQ(call.sip_port, 6096);
  EXPECT_EQ(call.dm_ip, "10.1.2.4");
  EXPECT_EQ(call.dm_port, 8000);
  EXPECT_EQ(call.mdsc_ip, "10.1.2.5");
  EXPECT_EQ(call.mdsc_port, 7000);
  EXPECT_EQ(call.smscenter, "+8613800");
  EXPECT_EQ(call.dm_web, "http://10.1.2.4/web");

  const t_dm_server_cfg* store = dm_get_server_cfg();
  EXPECT_STREQ(store->sip_ip, "10.1.2.3");
  EXPECT_EQ(store->sip_port, 6096);
  EXPECT_STREQ(store->dm_ip, "10.1.2.4");
  EXPECT_EQ(store->dm_port, 8000);
  EXPECT_STREQ(store->mdsc_ip, "10.1.2.5");
  EXPECT_EQ(store->mdsc_port, 7000);
  EXPECT_STREQ(store->smscenter, "+8613800");
  EXPECT_STREQ(store->dm_web, "http://10.1.2.4/web");
}

TEST_F(ServerCfgRoad, RepliesAreReadTolerantly) {
  const std::string long_web = "http://" + std::string(293, 'w');
  struct Case {
    const char* name;
    DmAnswer answer;
    int code;
    std::function<void(const ServerCfgCall&, const t_dm_server_cfg&)> check;
  };
  const Case cases[] = {
      {"non-numeric port is 0", DmAnswer::response("0200", dm_response({{"dm_port", "abc"}})), 0,
       [](const ServerCfgCall& call, const t_dm_server_cfg& store) {
         EXPECT_EQ(call.dm_port, 0);
         EXPECT_EQ(store.dm_port, 0);
         EXPECT_FALSE(call.dm_ip) << "absent elements stay NULL";
       }},
      {"long web URL is cut in the store only",
       DmAnswer::response("0200", dm_response({{"dm_web", long_web}})), 0,
       [&](const ServerCfgCall& call, const t_dm_server_cfg& store) {
         EXPECT_EQ(call.dm_web, long_web);
         EXPECT_EQ(std::string(store.dm_web), long_web.substr(0, 255));
       }},
      {"a repeated element replaces the earlier value",
       DmAnswer::response("0200", dm_response({{"sip_ip", "1.1.1.1"}, {"sip_ip", "2.2.2.2"}})), 0,
       [](const ServerCfgCall& call, const t_dm_server_cfg& store) {
         EXPECT_EQ(call.sip_ip, "2.2.2.2");
         EXPECT_STREQ(store.sip_ip, "2.2.2.2");
       }},
      {"markup in a text arrives as text",
       DmAnswer::response("0200", dm_response({{"smscenter", "+86<&>"}})), 0,
       [](const ServerCfgCall& call, const t_dm_server_cfg&) {
         EXPECT_EQ(call.smscenter, "+86<&>");
       }},
      {"a root other than Response is success without values",
       DmAnswer::response("0200", "<?xml version=\"1.0\"?><Other><dm_port>1</dm_port></Other>"), 0,
       [](const ServerCfgCall& call, const t_dm_server_cfg& store) {
         EXPECT_EQ(call.dm_port, 0);
         EXPECT_EQ(store.dm_port, 0);
       }},
      {"a document that is not well-formed fails like a missing one",
       DmAnswer::response("0200", "<Response><dm_port>1</Response>"), 1,
       [](const ServerCfgCall& call, const t_dm_server_cfg&) {
         EXPECT_EQ(call.error.text, std::optional<std::string>(kDmNetworkFailText));
         EXPECT_EQ(call.dm_port, 0);
       }},
      {"status 500 fails without values", DmAnswer::response("0500", dm_response(kFull)), 1,
       [](const ServerCfgCall& call, const t_dm_server_cfg& store) {
         EXPECT_FALSE(call.error.text);
         EXPECT_FALSE(call.sip_ip);
         EXPECT_FALSE(call.dm_web);
         EXPECT_EQ(call.mdsc_port, 0);
         EXPECT_STREQ(store.sip_ip, "");
       }},
      {"a reply without a document fails with the text",
       DmAnswer::bytes(kv::test::Bytes{'0', '0', '0', '0', '0', '0', '0', '0', '0', '2', '0', '0'}),
       1,
       [](const ServerCfgCall& call, const t_dm_server_cfg&) {
         EXPECT_EQ(call.error.text, std::optional<std::string>(kDmNetworkFailText));
         EXPECT_FALSE(call.dm_ip);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(server_.port());
    server_.set_script([answer = c.answer](const kv::test::DmRequest&) { return answer; });
    const ServerCfgCall call = server_cfg_round();
    EXPECT_EQ(call.error.code, c.code);
    ASSERT_TRUE(call.has_record);
    c.check(call, *dm_get_server_cfg());
  }
}

TEST_F(ServerCfgRoad, WithoutTheAccountNothingIsSent) {
  dm_init("127.0.0.1", server_.port());  // forgets the account
  EXPECT_EQ(dm_ServerCfg_Request(), 0);
  dm_set_account(kv::test::kUser, "");
  EXPECT_EQ(dm_ServerCfg_Request(), 0);
  dm_set_account("", kv::test::kPassword);
  EXPECT_EQ(dm_ServerCfg_Request(), 0);
  EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));
  EXPECT_EQ(server_.connections(), 0);
  EXPECT_TRUE(kv::test::server_cfg_log().calls().empty());
}

TEST_F(ServerCfgRoad, InitForgetsTheServersButKeepsMediaDispatchAndSmsCentre) {
  server_.set_script(
      [](const kv::test::DmRequest&) { return DmAnswer::response("0200", dm_response(kFull)); });
  server_cfg_round();
  dm_set_server("10.9.9.9", 9999);
  EXPECT_STREQ(dm_get_server_cfg()->dm_ip, "10.9.9.9");
  EXPECT_EQ(dm_get_server_cfg()->dm_port, 9999);

  dm_init("127.0.0.1", server_.port());
  const t_dm_server_cfg* store = dm_get_server_cfg();
  EXPECT_STREQ(store->sip_ip, "");
  EXPECT_EQ(store->sip_port, 0);
  EXPECT_STREQ(store->dm_ip, "");
  EXPECT_EQ(store->dm_port, 0);
  EXPECT_STREQ(store->dm_web, "");
  EXPECT_STREQ(store->mdsc_ip, "10.1.2.5");
  EXPECT_EQ(store->mdsc_port, 7000);
  EXPECT_STREQ(store->smscenter, "+8613800");
}

TEST_F(ServerCfgRoad, ASecondInitEmptiesTheResultTable) {
  dm_init("127.0.0.1", server_.port());
  dm_set_account(kv::test::kUser, kv::test::kPassword);
  server_.set_script(
      [](const kv::test::DmRequest&) { return DmAnswer::response("0200", dm_response(kFull)); });
  EXPECT_GT(dm_ServerCfg_Request(), 0);
  ASSERT_TRUE(server_.wait_requests(1));
  EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));
  EXPECT_TRUE(kv::test::server_cfg_log().calls().empty());
  EXPECT_STREQ(dm_get_server_cfg()->sip_ip, "10.1.2.3") << "the store is still filled";
}

}  // namespace
