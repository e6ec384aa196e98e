// The request road as the families use it: each destination of the type table, and
// each status policy, against the fake server.
#include <gtest/gtest.h>

#include <string>

#include "dm/dm_road.h"
#include "dm/dm_server_cfg.h"
#include "dm_fixture.h"

namespace {

using kv::test::dm_response;
using kv::test::DmAnswer;

constexpr char kDocument[] = "<?xml version=\"1.0\"?><Request><mc>1</mc></Request>";

class Road : public kv::test::DmService {
 protected:
  void SetUp() override {
    DmService::SetUp();
    dm_set_server("127.0.0.1", server_.port());
  }
};

TEST_F(Road, ServerTypesGoToTheLearnedServerAndAreJudgedByTheirPolicy) {
  struct Case {
    const char* name;
    int type;
    DmAnswer answer;
    int code;
    std::optional<std::string> text;
    bool readable;
  };
  const Case cases[] = {
      {"200 is parsed", DM_OT_Contact_Get, DmAnswer::response("0200", dm_response({{"a", "1"}})), 0,
       std::nullopt, true},
      {"code_one turns 431 into 1", DM_OT_Contact_Get, DmAnswer::response("0431", dm_response({})),
       1, std::nullopt, false},
      {"code_status passes 431 on", DM_OT_UserInfo_Get, DmAnswer::response("0431", dm_response({})),
       431, std::nullopt, false},
      {"parse_info takes the reason", DM_OT_ChatRoom_Search,
       DmAnswer::response("0444", dm_response({{"info", "room full"}})), 1, "room full", true},
      {"parse_info without a reason", DM_OT_ChatRoom_Search,
       DmAnswer::response("0444", dm_response({})), 1, std::nullopt, true},
      {"info at 200 is no failure", DM_OT_ChatRoom_Search,
       DmAnswer::response("0200", dm_response({{"info", "fine"}})), 0, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_script([answer = c.answer](const kv::test::DmRequest&) { return answer; });
    const std::size_t before = server_.requests().size();
    kv::dm::Outcome outcome;
    kv::dm::road_exchange(*kv::dm::request_type(c.type), kDocument, outcome);
    EXPECT_EQ(outcome.error.code(), c.code);
    EXPECT_EQ(kv::test::text_or_null(outcome.error.get().text), c.text);
    EXPECT_EQ(outcome.response() != nullptr, c.readable);
    ASSERT_TRUE(server_.wait_requests(before + 1));
    EXPECT_EQ(server_.requests().back().code, kv::dm::request_type(c.type)->code);
  }
}

TEST_F(Road, TypesWithoutAnExchangeOfTheirOwnFailAtOnce) {
  for (const int type : {static_cast<int>(DM_OT_ChatRoom_State_Get), 61}) {
    SCOPED_TRACE(type);
    kv::dm::Outcome outcome;
    kv::dm::road_exchange(*kv::dm::request_type(type), kDocument, outcome);
    EXPECT_EQ(outcome.error.code(), 1);
  }
  kv::dm::Outcome no_document;
  kv::dm::road_exchange(*kv::dm::request_type(DM_OT_Contact_Get), nullptr, no_document);
  EXPECT_EQ(no_document.error.code(), 1);
  EXPECT_EQ(no_document.error.get().text, nullptr);
  EXPECT_EQ(server_.connections(), 0);
}

TEST(RoadWeb, WebTypesArePostedToTheLearnedUrl) {
  kv::test::DmFakeServer web(kv::test::DmFakeServer::Mode::http);
  web.set_script([](const kv::test::DmRequest&) {
    return DmAnswer::response("0200", dm_response({{"num", "2"}}));
  });
  dm_init("127.0.0.1", 1);
  kv::dm::server_cfg_store(kv::dm::ServerField::dm_web, web.url().c_str());
  kv::dm::Outcome outcome;
  kv::dm::road_exchange(*kv::dm::request_type(DM_OT_Gift_ListGet), kDocument, outcome);
  EXPECT_EQ(outcome.error.code(), 0);
  EXPECT_EQ(outcome.status, 200);
  ASSERT_NE(outcome.response(), nullptr);
  ASSERT_TRUE(web.wait_requests(1));
  EXPECT_EQ(web.requests().front().code, "0322");
  EXPECT_EQ(web.requests().front().http_head.rfind("POST /dm ", 0), 0u);
  dm_stop();
}

}  // namespace
