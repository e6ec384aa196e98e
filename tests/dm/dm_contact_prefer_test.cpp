// The contact preference tree against the fake data-management server: the document,
// the lists and their users field by field, and the status passed on as the code.
#include "dm/dm_contact_prefer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dm_family_calls.h"

namespace {

using kv::test::arg;
using kv::test::DmAnswer;
using kv::test::ReplyCase;

class PreferTree : public kv::test::TwoServers {};

TEST_F(PreferTree, DocumentAndAccount) {
  answer_both(DmAnswer::response("0200", "<Response/>"));
  ASSERT_GT(dm_Contact_Prefer_Tree(), 0);
  const auto got = calls(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].slot, 40);
  EXPECT_EQ(got[0].args, (std::vector<std::string>{arg("lists", 0), "lists=<null>"}));
  const auto requests = dm_server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].code, "0113");
  EXPECT_EQ(requests[0].tree, std::string("mc=1;vexoid=") + kv::test::kUser +
                                  ";password=" + kv::test::kPassword + ";flag=1");

  dm_set_account(kv::test::kUser, "");
  EXPECT_EQ(dm_Contact_Prefer_Tree(), -1);
  EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));
  EXPECT_EQ(dm_server_.requests().size(), 1u);
}

TEST_F(PreferTree, ListsAndUsers) {
  const std::string user =
      "<vexoid>v&amp;</vexoid><displayname>\xE4\xB8\xAD</displayname><tag>t</tag>"
      "<birthday>b</birthday><photo>p</photo><sex>2x</sex><gcount>7</gcount>"
      "<remark>not read</remark>";
  const std::vector<std::string> first{arg("vexoid", "v&"), arg("displayname", "\xE4\xB8\xAD"),
                                       arg("tag", "t"),     arg("birthday", "b"),
                                       arg("photoid", "p"), arg("sex", 2),
                                       arg("giftCount", 7), "gifts=<null>"};
  auto join = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const ReplyCase cases[] = {
      {"lists of 1 and 0",
       "<list_num>2</list_num><lists><a><title>T1</title><contact_num>1</contact_num><contacts>"
       "<u>" +
           user +
           "</u></contacts></a><b><title>T2</title><contact_num>0</contact_num>"
           "<contacts><u><vexoid>x</vexoid></u></contacts></b></lists><info>i</info>",
       join(join({arg("lists", 2), arg("title", "T1"), arg("count", 1)}, first),
            {arg("title", "T2"), arg("count", 0)})},
      {"lists before their count",
       "<lists><a><title>T</title></a></lists><list_num>1</list_num>",
       {arg("lists", 1), "lists=<null>"}},
      {"1 of 3 lists, 2 users of 5 announced",
       "<list_num>1</list_num><lists><a><contact_num>5</contact_num><contacts><u>" + user +
           "</u><w/></contacts></a><b/><c/></lists>",
       join(join({arg("lists", 1), arg("title", nullptr), arg("count", 2)}, first),
            {arg("vexoid", nullptr), arg("displayname", nullptr), arg("tag", nullptr),
             arg("birthday", nullptr), arg("photoid", nullptr), arg("sex", 0), arg("giftCount", 0),
             "gifts=<null>"})},
  };
  expect_replies(cases, {40}, [] { return dm_Contact_Prefer_Tree(); });
}

TEST_F(PreferTree, StatusIsTheCode) {
  struct Case {
    const char* name;
    DmAnswer answer;
    int code;
    bool text;
  };
  const std::string listed =
      "<Response><list_num>1</list_num><lists><a><title>T</title></a></lists></Response>";
  const Case cases[] = {
      {"404", DmAnswer::response("0404", listed), 404, false},
      {"0000", DmAnswer::response("0000", listed), 1, false},
      {"12-byte reply", DmAnswer::bytes(kv::test::Bytes(12, '0')), 1, true},
      {"cut-off", DmAnswer::response("0200", listed.substr(0, 30)), 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    answer_both(c.answer);
    ASSERT_GT(dm_Contact_Prefer_Tree(), 0);
    const auto got = calls(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].error.code, c.code);
    EXPECT_EQ(got[0].error.text.has_value(), c.text);
    EXPECT_EQ(got[0].args, (std::vector<std::string>{arg("lists", 0), "lists=<null>"}));
  }
}

}  // namespace
