// The tag catalogues: hobbies and trades answered from their caches once loaded, the
// caches replaced whole while other threads read them, reset by stop and init.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dm/dm_userinfo.h"
#include "dm_family_calls.h"

namespace {

using kv::test::arg;
using kv::test::DmAnswer;
using Args = std::vector<std::string>;

const char kBoth[] =
    "<Response><hobby_count>2</hobby_count><hobby_list><hobby>h&amp;1</hobby><hobby>h2</hobby>"
    "</hobby_list><trade_count>1</trade_count><trade_list><trade>t\xE4\xB8\xAD</trade>"
    "</trade_list></Response>";

class Tags : public kv::test::TwoServers {};

TEST_F(Tags, ALoadedHobbyCacheAnswersBeforeTheCallReturns) {
  dm_server_.set_script(
      [](const kv::test::DmRequest&) { return DmAnswer::response("0200", kBoth); });
  EXPECT_GT(dm_UserInfo_TagsHobby(), 0);
  auto calls = this->calls(1);
  ASSERT_EQ(dm_server_.requests().size(), 1u);
  EXPECT_EQ(dm_server_.requests()[0].code, "0210");
  EXPECT_EQ(dm_server_.requests()[0].children,
            (std::vector<std::pair<std::string, std::string>>{
                {"mc", "1"}, {"vexoid", kv::test::kUser}, {"password", kv::test::kPassword}}));
  EXPECT_EQ(calls[0].args, (Args{arg("kind", 1), arg("loaded", 1), arg("count", 2),
                                 arg("item", "h&1"), arg("item", "h2")}));

  // One reply filled both: neither asks again, both answer on this thread.
  kv::test::slot_calls().clear();
  EXPECT_EQ(dm_UserInfo_TagsHobby(), 0);
  EXPECT_EQ(kv::test::slot_calls().calls().size(), 1u) << "before the call returned";
  EXPECT_EQ(dm_UserInfo_TagsTrade(), 0);
  calls = kv::test::slot_calls().calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].error.code, 0);
  EXPECT_EQ(calls[1].args, (Args{arg("kind", 2), arg("loaded", 1), arg("count", 1),
                                 arg("item", "t\xE4\xB8\xAD")}));
  EXPECT_EQ(dm_server_.requests().size(), 1u);

  // Stop and init forget them.
  dm_stop();
  restart();
  EXPECT_GT(dm_UserInfo_TagsTrade(), 0);
  this->calls(1);
  EXPECT_EQ(dm_server_.requests().size(), 2u);
}

TEST_F(Tags, ATradeOnlyReplyLeavesTheHobbiesToAsk) {
  dm_server_.set_script([](const kv::test::DmRequest&) {
    return DmAnswer::response(
        "0200",
        "<Response><trade_list><trade>early</trade></trade_list><trade_count>1</trade_count>"
        "<trade_list><trade>t1</trade></trade_list></Response>");
  });
  EXPECT_GT(dm_UserInfo_TagsTrade(), 0);
  auto calls = this->calls(1);
  EXPECT_EQ(calls[0].args,
            (Args{arg("kind", 2), arg("loaded", 1), arg("count", 1), arg("item", "t1")}));
  kv::test::slot_calls().clear();
  EXPECT_GT(dm_UserInfo_TagsHobby(), 0) << "the hobbies are still not loaded";
  calls = this->calls(1);
  EXPECT_EQ(calls[0].args,
            (Args{arg("kind", 1), arg("loaded", 0), arg("count", 0), "item=<null>"}));
}

TEST_F(Tags, UniversitiesAreSearchedEachTime) {
  dm_server_.set_script([](const kv::test::DmRequest&) {
    return DmAnswer::response("0200",
                              "<Response><retrecordnum>3</retrecordnum><list><university>u1"
                              "</university><university>u2</university></list></Response>");
  });
  EXPECT_GT(dm_UserInfo_TagsUniversitySearch("k&<", 4, 10), 0);
  const auto calls = this->calls(1);
  ASSERT_EQ(dm_server_.requests().size(), 1u);
  EXPECT_EQ(dm_server_.requests()[0].code, "0227");
  EXPECT_EQ(dm_server_.requests()[0].children,
            (std::vector<std::pair<std::string, std::string>>{{"mc", "1"},
                                                              {"vexoid", kv::test::kUser},
                                                              {"password", kv::test::kPassword},
                                                              {"keyword", "k&<"},
                                                              {"begrecordnum", "4"},
                                                              {"offrecordnum", "10"}}));
  EXPECT_EQ(calls[0].args, (Args{arg("kind", 3), arg("loaded", 1), arg("count", 2),
                                 arg("item", "u1"), arg("item", "u2")}));
  for (const auto& answer : kv::test::matrix_answers(kBoth)) {
    if (answer.refused) continue;
    SCOPED_TRACE(answer.name);
    restart();
    dm_server_.set_script([a = answer.answer](const kv::test::DmRequest&) { return a; });
    EXPECT_GT(dm_UserInfo_TagsUniversitySearch(nullptr, 0, 1), 0);
    const auto got = this->calls(1);
    ASSERT_EQ(kv::test::slots_of(got), std::vector<int>{14});
    EXPECT_EQ(got[0].error.code, std::string(answer.name) == "200" ? 0 : 1);
  }
}

TEST_F(Tags, TheCacheIsReplacedWhileOtherThreadsReadIt) {
  dm_server_.set_script(
      [](const kv::test::DmRequest&) { return DmAnswer::response("0200", kBoth); });
  EXPECT_GT(dm_UserInfo_TagsHobby(), 0);
  calls(1);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) dm_UserInfo_TagsHobby();
    });
  }
  // Replies for the university search fill the hobby cache too; each swaps it whole.
  for (int i = 0; i < 10; ++i) EXPECT_GT(dm_UserInfo_TagsUniversitySearch("k", 0, 1), 0);
  EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));
  stop.store(true);
  for (auto& r : readers) r.join();
  for (const auto& call : kv::test::slot_calls().calls()) {
    if (call.args[0] != arg("kind", 1)) continue;
    EXPECT_EQ(call.args, (Args{arg("kind", 1), arg("loaded", 1), arg("count", 2),
                               arg("item", "h&1"), arg("item", "h2")}));
  }
}

}  // namespace
