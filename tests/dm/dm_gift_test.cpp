// Gifts over the whole road against two fake servers (the web address and the
// data-management server): each type's document as the server reads it, the replies'
// edge cases as the slots receive them, the catalogue kept in memory, the own gift
// values, and the gift-rose queue.
#include "dm/dm_gift.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dm/dm_family.h"
#include "dm/dm_request_types.h"
#include "dm/dm_server_cfg.h"
#include "dm_fixture.h"
#include "foundation/queue_list.h"
#include "support/alloc_faults.h"

namespace {

using kv::test::dm_response;
using kv::test::DmAnswer;
using kv::test::DmFakeServer;
using kv::test::DmRequest;
using Elements = std::vector<std::pair<std::string, std::string>>;
using Text = std::optional<std::string>;

struct GiftSeen {
  int giftid, giftCount, giftLevel, kind, price;
  Text vexoid, to_vexoid, photoid, display, date, content;
};

struct GiftCall {
  int slot = -1;
  kv::test::ErrorSeen error;
  bool has_list = false;
  std::vector<GiftSeen> gifts;
  int count = 0;
  std::vector<int> ints;
  std::vector<Text> texts;
};

kv::test::SlotLog<GiftCall>& log() {
  static kv::test::SlotLog<GiftCall> l;
  return l;
}

GiftCall with_list(int slot, t_dm_error e, t_dm_gift* gifts, int count) {
  GiftCall call;
  call.slot = slot;
  call.error = kv::test::seen(e);
  call.has_list = gifts != nullptr;
  call.count = count;
  for (int i = 0; gifts != nullptr && i < count; ++i) {
    const t_dm_gift& g = gifts[i];
    call.gifts.push_back({g.giftid, g.giftCount, g.giftLevel, g.kind, g.price,
                          kv::test::text_or_null(g.vexoid), kv::test::text_or_null(g.to_vexoid),
                          kv::test::text_or_null(g.photoid), kv::test::text_or_null(g.display),
                          kv::test::text_or_null(g.date), kv::test::text_or_null(g.content)});
  }
  return call;
}

t_dm_callbacks gift_slots() {
  t_dm_callbacks table{};
  table.On_GiftListGet = [](t_dm_error e, t_dm_gift* g, int n) {
    log().push(with_list(15, e, g, n));
  };
  table.On_GiftSend = [](t_dm_error e, int id, int count, int mbill, int mcoin, const char* text) {
    GiftCall call = with_list(16, e, nullptr, 0);
    call.ints = {id, count, mbill, mcoin};
    call.texts = {kv::test::text_or_null(text)};
    log().push(call);
  };
  table.On_GiftSendTry = [](t_dm_error e, int id, const char* to, const char* name,
                            const char* tip) {
    GiftCall call = with_list(17, e, nullptr, 0);
    call.ints = {id};
    call.texts = {kv::test::text_or_null(to), kv::test::text_or_null(name),
                  kv::test::text_or_null(tip)};
    log().push(call);
  };
  table.On_GiftListTopUser = [](t_dm_error e, t_dm_gift* g, int n, int id) {
    GiftCall call = with_list(18, e, g, n);
    call.ints = {id};
    log().push(call);
  };
  table.On_GiftListCount = [](t_dm_error e, t_dm_gift* g, int n) {
    log().push(with_list(19, e, g, n));
  };
  table.On_GiftListRecordRecv = [](t_dm_error e, t_dm_gift* g, int n, int id, int offset) {
    GiftCall call = with_list(20, e, g, n);
    call.ints = {id, offset};
    log().push(call);
  };
  table.On_GiftListRecordSent = [](t_dm_error e, t_dm_gift* g, int n, int id, int begin,
                                   int offset) {
    GiftCall call = with_list(21, e, g, n);
    call.ints = {id, begin, offset};
    log().push(call);
  };
  return table;
}

class Gifts : public kv::test::DmService {
 protected:
  void SetUp() override {
    DmService::SetUp();
    kv::dm::gift_catalogue_forget_for_tests();
    dm_set_server("127.0.0.1", server_.port());
    kv::dm::server_cfg_store(kv::dm::ServerField::dm_web, web_.url().c_str());
    dm_register_callbacks(gift_slots());
    log().clear();
  }

  void answer_both(const DmAnswer& answer) {
    server_.set_script([answer](const DmRequest&) { return answer; });
    web_.set_script([answer](const DmRequest&) { return answer; });
  }

  // Runs one submit and returns what its slot received.
  GiftCall round(int (*submit)()) {
    log().clear();
    EXPECT_GT(submit(), 0);
    EXPECT_TRUE(log().wait(1));
    const auto calls = log().calls();
    return calls.empty() ? GiftCall{} : calls.front();
  }

  DmFakeServer web_{DmFakeServer::Mode::http};
};

TEST_F(Gifts, EachTypeSendsItsDocumentToItsServer) {
  answer_both(DmAnswer::response("0200", dm_response({})));
  struct Case {
    const char* name;
    int (*submit)();
    const char* code;
    bool web;
    Elements children;
  };
  const std::string user = kv::test::kUser;
  const std::string password = kv::test::kPassword;
  const Case cases[] = {
      {"send",
       [] { return dm_Gift_Send("to&<1", 12, 9, "room<1>", "hi & \xE4\xBD\xA0", 1); },
       "0306",
       true,
       {{"mc", "1"},
        {"vexoid", user},
        {"password", password},
        {"toid", "to&<1"},
        {"toall", "1"},
        {"count", "9"},
        {"giftlevel", "0"},
        {"giftid", "12"},
        {"content", "hi & \xE4\xBD\xA0"},
        {"croomid", "room<1>"}}},
      {"send without texts",
       [] { return dm_Gift_Send(nullptr, 3, 1, nullptr, nullptr, 0); },
       "0306",
       true,
       {{"mc", "1"},
        {"vexoid", user},
        {"password", password},
        {"toall", "0"},
        {"count", "1"},
        {"giftlevel", "0"},
        {"giftid", "3"}}},
      {"trial send",
       [] { return dm_Gift_SendTry("to2", "name not sent", 5); },
       "0207",
       false,
       {{"mc", "1"}, {"vexoid", user}, {"password", password}, {"toid", "to2"}, {"giftid", "5"}}},
      {"catalogue",
       [] { return dm_Gift_ListGet(); },
       "0322",
       true,
       {{"mc", "1"}, {"vexoid", user}, {"password", password}}},
      {"top givers",
       [] { return dm_Gift_ListTopUser("who", 7, 10); },
       "0307",
       true,
       {{"mc", "1"},
        {"vexoid", user},
        {"password", password},
        {"toid", "who"},
        {"giftid", "7"},
        {"count", "10"}}},
      {"counts",
       [] { return dm_Gift_ListCount(); },
       "0114",
       false,
       {{"mc", "1"}, {"vexoid", user}, {"password", password}}},
      {"received",
       [] { return dm_Gift_ListRecordRecv(4, 20, 10); },
       "0308",
       true,
       {{"mc", "1"},
        {"vexoid", user},
        {"password", password},
        {"giftid", "4"},
        {"begrecordnum", "20"},
        {"offrecordnum", "10"}}},
      {"sent",
       [] { return dm_Gift_ListRecordSent(-2, 0, 5); },
       "0309",
       true,
       {{"mc", "1"},
        {"vexoid", user},
        {"password", password},
        {"giftid", "-2"},
        {"begrecordnum", "0"},
        {"offrecordnum", "5"}}},
  };
  std::size_t web_count = 0, server_count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    round(c.submit);
    DmFakeServer& to = c.web ? web_ : server_;
    std::size_t& seen = c.web ? web_count : server_count;
    ASSERT_TRUE(to.wait_requests(++seen));
    const DmRequest request = to.requests().back();
    EXPECT_EQ(request.code, c.code);
    EXPECT_TRUE(request.well_formed) << request.document;
    EXPECT_EQ(request.children, c.children);
  }
  EXPECT_EQ(web_.requests().size(), web_count);
  EXPECT_EQ(server_.requests().size(), server_count);
}

TEST_F(Gifts, SubmitsWithoutTheAccountSendNothing) {
  dm_set_account("", "");
  EXPECT_EQ(dm_Gift_Send("a", 1, 1, "r", "c", 0), -1);
  EXPECT_EQ(dm_Gift_SendTry("a", "b", 1), -1);
  EXPECT_EQ(dm_Gift_ListGet(), -1);
  EXPECT_EQ(dm_Gift_ListTopUser("a", 1, 1), -1);
  EXPECT_EQ(dm_Gift_ListCount(), -1);
  EXPECT_EQ(dm_Gift_ListRecordRecv(1, 1, 1), -1);
  EXPECT_EQ(dm_Gift_ListRecordSent(1, 1, 1), -1);
  EXPECT_EQ(kv::dm::runner_count(), 0);
  EXPECT_EQ(web_.connections() + server_.connections(), 0);
}

TEST_F(Gifts, SubmitsWithoutMemoryReturnTheirOwnResults) {
  struct Case {
    const char* name;
    int (*submit)();
    int expected;
  };
  const Case cases[] = {
      {"send", [] { return dm_Gift_Send("a", 1, 1, "r", "c", 0); }, 0},
      {"trial", [] { return dm_Gift_SendTry("a", "b", 1); }, 0},
      {"catalogue", [] { return dm_Gift_ListGet(); }, -1},
      {"counts", [] { return dm_Gift_ListCount(); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kv::mem::fail_allocation(1);
    const int result = c.submit();
    kv::mem::stop_failing();
    EXPECT_EQ(result, c.expected);
  }
  EXPECT_EQ(kv::dm::runner_count(), 0);
}

const std::string kCatalogueReply =
    "<?xml version=\"1.0\"?><Response><gifts>"
    "<gift><id>1</id><display>rose</display><price>5</price><num>1</num><level>11</level>"
    "<desc>one</desc></gift>"
    "<gift><id>2</id><display>rose x9</display><price>40</price><num>9</num><level>19</level>"
    "</gift>"
    "<gift><id>3</id><num>99</num><level>199</level></gift>"
    "<gift><id>4</id><num>9</num><level>29</level></gift>"
    "</gifts></Response>";

TEST_F(Gifts, TheCatalogueIsKeptAndSetsTheLevelOfASend) {
  web_.set_script([](const DmRequest&) { return DmAnswer::response("0200", kCatalogueReply); });
  const GiftCall first = round(dm_Gift_ListGet);
  EXPECT_EQ(first.error.code, 0);
  ASSERT_EQ(first.count, 4);
  ASSERT_EQ(first.gifts.size(), 4u);
  EXPECT_EQ(first.gifts[0].giftid, 1);
  EXPECT_EQ(first.gifts[0].display, "rose");
  EXPECT_EQ(first.gifts[0].price, 5);
  EXPECT_EQ(first.gifts[0].giftCount, 1);
  EXPECT_EQ(first.gifts[0].giftLevel, 11);
  EXPECT_EQ(first.gifts[0].content, "one");
  EXPECT_FALSE(first.gifts[1].content);

  const GiftCall second = round(dm_Gift_ListGet);
  EXPECT_EQ(second.error.code, 0);
  EXPECT_FALSE(second.error.text);
  EXPECT_EQ(second.count, 4);
  EXPECT_EQ(web_.requests().size(), 1u) << "the second answer comes from memory";

  struct Level {
    int count;
    const char* level;
  };
  // The first entry of the bundle size wins, whatever its gift id.
  for (const Level l : {Level{1, "11"}, Level{9, "19"}, Level{99, "199"}, Level{5, "0"}}) {
    SCOPED_TRACE(l.count);
    web_.set_script([](const DmRequest&) { return DmAnswer::response("0200", dm_response({})); });
    log().clear();
    const std::size_t before = web_.requests().size();
    ASSERT_GT(dm_Gift_Send("x", 77, l.count, "r", "c", 0), 0);
    ASSERT_TRUE(web_.wait_requests(before + 1));
    EXPECT_EQ(web_.requests().back().child("giftlevel"), l.level);
    EXPECT_EQ(web_.requests().back().child("giftid"), "77");
    ASSERT_TRUE(log().wait(1));
  }
}

TEST_F(Gifts, AnEmptyCatalogueIsAskedForAgain) {
  web_.set_script([](const DmRequest&) {
    return DmAnswer::response("0200", "<?xml version=\"1.0\"?><Response><gifts/></Response>");
  });
  const GiftCall first = round(dm_Gift_ListGet);
  EXPECT_EQ(first.count, 0);
  EXPECT_FALSE(first.has_list);
  round(dm_Gift_ListGet);
  EXPECT_EQ(web_.requests().size(), 2u);
}

TEST_F(Gifts, RepliesReachTheSlots) {
  struct Case {
    const char* name;
    int (*submit)();
    DmAnswer answer;
    std::function<void(const GiftCall&)> check;
  };
  const Case cases[] = {
      {"send: mbill and mcoin", [] { return dm_Gift_Send("t", 8, 3, "r", "hello", 0); },
       DmAnswer::response("0200", dm_response({{"mbill", "70"}, {"mcoin", "-4"}})),
       [](const GiftCall& c) {
         EXPECT_EQ(c.error.code, 0);
         EXPECT_EQ(c.ints, (std::vector<int>{8, 3, 70, -4}));
         EXPECT_EQ(c.texts[0], "hello");
       }},
      {"send refused: status passed on", [] { return dm_Gift_Send("t", 8, 3, "r", "x", 0); },
       DmAnswer::response("0431", dm_response({{"mbill", "70"}})),
       [](const GiftCall& c) {
         EXPECT_EQ(c.error.code, 431);
         EXPECT_EQ(c.ints, (std::vector<int>{8, 3, 0, 0}));
       }},
      {"trial: tip", [] { return dm_Gift_SendTry("to", "name", 6); },
       DmAnswer::response("0200", dm_response({{"tip", "costs 5"}})),
       [](const GiftCall& c) {
         EXPECT_EQ(c.error.code, 0);
         EXPECT_EQ(c.ints, (std::vector<int>{6}));
         EXPECT_EQ(c.texts, (std::vector<Text>{"to", "name", "costs 5"}));
       }},
      {"trial 433 without info", [] { return dm_Gift_SendTry("to", "name", 6); },
       DmAnswer::response("0433", dm_response({{"tip", "t"}})),
       [](const GiftCall& c) {
         EXPECT_EQ(c.error.code, 433);
         EXPECT_FALSE(c.error.text);
         EXPECT_EQ(c.texts[2], "t");
       }},
      {"trial 433 with info", [] { return dm_Gift_SendTry("to", "name", 6); },
       DmAnswer::response("0433", dm_response({{"info", "too poor"}, {"tip", "t2"}})),
       [](const GiftCall& c) {
         EXPECT_EQ(c.error.code, 1);
         EXPECT_EQ(c.error.text, "too poor");
         EXPECT_EQ(c.texts[2], "t2");
       }},
      {"top givers: num 2 of three", [] { return dm_Gift_ListTopUser("who", 7, 10); },
       DmAnswer::response("0200",
                          "<?xml version=\"1.0\"?><Response><num>2</num><userlist>"
                          "<u><vexoid>a</vexoid><display>A</display><photoid>p</photoid>"
                          "<gcount>30</gcount></u><u><vexoid>b</vexoid></u>"
                          "<u><vexoid>c</vexoid></u></userlist></Response>"),
       [](const GiftCall& c) {
         EXPECT_EQ(c.ints, (std::vector<int>{7}));
         ASSERT_EQ(c.count, 2);
         ASSERT_EQ(c.gifts.size(), 2u);
         EXPECT_EQ(c.gifts[0].vexoid, "a");
         EXPECT_EQ(c.gifts[0].display, "A");
         EXPECT_EQ(c.gifts[0].photoid, "p");
         EXPECT_EQ(c.gifts[0].giftCount, 30);
         EXPECT_EQ(c.gifts[0].giftid, 7);
         EXPECT_EQ(c.gifts[1].vexoid, "b");
         EXPECT_EQ(c.gifts[1].giftid, 7);
       }},
      {"top givers: list before num", [] { return dm_Gift_ListTopUser("who", 7, 10); },
       DmAnswer::response("0200",
                          "<?xml version=\"1.0\"?><Response><userlist><u/></userlist>"
                          "<num>1</num></Response>"),
       [](const GiftCall& c) {
         // A list is read only after its count; the count then goes out without it.
         EXPECT_EQ(c.count, 1);
         EXPECT_FALSE(c.has_list);
       }},
      {"received records", [] { return dm_Gift_ListRecordRecv(4, 1, 2); },
       DmAnswer::response("0200",
                          "<?xml version=\"1.0\"?><Response><num>1</num><list><r>"
                          "<vexoid>from</vexoid><display>F</display><photoid>p</photoid>"
                          "<date>d</date><count>3</count><content>c</content><read>1</read>"
                          "</r></list></Response>"),
       [](const GiftCall& c) {
         EXPECT_EQ(c.ints, (std::vector<int>{4, 2}));
         ASSERT_EQ(c.gifts.size(), 1u);
         EXPECT_EQ(c.gifts[0].vexoid, "from");
         EXPECT_FALSE(c.gifts[0].to_vexoid);
         EXPECT_EQ(c.gifts[0].date, "d");
         EXPECT_EQ(c.gifts[0].giftCount, 3);
         EXPECT_EQ(c.gifts[0].content, "c");
         EXPECT_EQ(c.gifts[0].giftLevel, 1);
         EXPECT_EQ(c.gifts[0].giftid, 4);
       }},
      {"sent records name the receiver", [] { return dm_Gift_ListRecordSent(4, 1, 2); },
       DmAnswer::response("0200",
                          "<?xml version=\"1.0\"?><Response><num>1</num><list><r>"
                          "<vexoid>to</vexoid></r></list></Response>"),
       [](const GiftCall& c) {
         EXPECT_EQ(c.ints, (std::vector<int>{4, 1, 2}));
         ASSERT_EQ(c.gifts.size(), 1u);
         EXPECT_FALSE(c.gifts[0].vexoid);
         EXPECT_EQ(c.gifts[0].to_vexoid, "to");
       }},
      {"no reply: failure text", [] { return dm_Gift_ListRecordSent(4, 1, 2); },
       DmAnswer::of(DmAnswer::Kind::close),
       [](const GiftCall& c) {
         EXPECT_EQ(c.error.code, 1);
         EXPECT_FALSE(c.has_list);
         EXPECT_EQ(c.ints, (std::vector<int>{4, 1, 2}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer_both(c.answer);
    c.check(round(c.submit));
  }
}

TEST_F(Gifts, CountsAreJoinedAndSetTheOwnCount) {
  dm_Gift_SetMyGiftCount(0);
  server_.set_script([](const DmRequest&) {
    return DmAnswer::response(
        "0200",
        "<?xml version=\"1.0\"?><Response><sgift_num>1</sgift_num><rgift_num>2</rgift_num>"
        "<rgifts><g><rgiftid>10</rgiftid><rcount>3</rcount><new>1</new></g>"
        "<g><rgiftid>11</rgiftid><rcount>4</rcount></g></rgifts>"
        "<sgifts><g><sgiftid>20</sgiftid><scount>5</scount></g></sgifts>"
        "<gift_num>0</gift_num><gifts><g><giftid>1</giftid></g></gifts></Response>");
  });
  const GiftCall call = round(dm_Gift_ListCount);
  EXPECT_EQ(call.error.code, 0);
  ASSERT_EQ(call.count, 3);
  ASSERT_EQ(call.gifts.size(), 3u);
  const int kinds[] = {0, 0, 1};
  const int ids[] = {10, 11, 20};
  const int counts[] = {3, 4, 5};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(call.gifts[i].kind, kinds[i]);
    EXPECT_EQ(call.gifts[i].giftid, ids[i]);
    EXPECT_EQ(call.gifts[i].giftCount, counts[i]);
  }
  EXPECT_EQ(call.gifts[0].giftLevel, 1);
  EXPECT_EQ(dm_Gift_GetMyGiftCount(), 7);

  // Nothing counted: a NULL list, and the own count stays.
  server_.set_script([](const DmRequest&) { return DmAnswer::response("0200", dm_response({})); });
  const GiftCall empty = round(dm_Gift_ListCount);
  EXPECT_EQ(empty.count, 0);
  EXPECT_FALSE(empty.has_list);
  EXPECT_EQ(dm_Gift_GetMyGiftCount(), 7);
  dm_Gift_SetMyGiftId(42);
  EXPECT_EQ(dm_Gift_GetMyGiftId(), 42);

  // Counts whose lists are missing or come first add no entries (nothing in the reply
  // bounds them), and the received part's sum is 0.
  server_.set_script([](const DmRequest&) {
    return DmAnswer::response(
        "0200",
        "<Response><rgift_num>2000000</rgift_num><sgifts><g><sgiftid>20</sgiftid></g>"
        "</sgifts><sgift_num>1</sgift_num><gift_num>1</gift_num>"
        "<gifts><g><giftid>30</giftid><count>6</count></g></gifts></Response>");
  });
  const GiftCall missing = round(dm_Gift_ListCount);
  EXPECT_EQ(missing.error.code, 0);
  ASSERT_EQ(missing.count, 1);
  ASSERT_EQ(missing.gifts.size(), 1u);
  EXPECT_EQ(missing.gifts[0].giftid, 30);
  EXPECT_EQ(missing.gifts[0].giftCount, 6);
  EXPECT_EQ(missing.gifts[0].kind, 2);
  EXPECT_EQ(dm_Gift_GetMyGiftCount(), 0);
}

// Each allocation of a reply's parse and release failing in turn: reported, nothing kept.
TEST(GiftFamilies, ParseAndReleaseGiveBackEveryBlockWhenMemoryRunsOut) {
  struct Case {
    const kv::dm::Family* family;
    const char* reply;
  };
  const Case cases[] = {
      {&kv::dm::kGiftCountFamily,
       "<Response><rgift_num>2</rgift_num><rgifts><g><rcount>3</rcount></g><g/></rgifts>"
       "<sgift_num>1</sgift_num><sgifts><g/></sgifts></Response>"},
      {&kv::dm::kGiftRecordRecvFamily,
       "<Response><num>2</num><list><r><vexoid>a</vexoid><display>b</display><date>c</date>"
       "</r><r><content>d</content></r></list></Response>"},
      {&kv::dm::kGiftSendTryFamily, "<Response><tip>t</tip><tip>u</tip></Response>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    const kv::dm::XmlDoc doc = kv::dm::parse_reply(c.reply);
    kv::test::expect_each_allocation_failure_reported([&] {
      auto* record = static_cast<t_dm_gift_param*>(KV_CALLOC(1, sizeof(t_dm_gift_param)));
      if (record == nullptr) return false;
      void* result = c.family->make_result(record);
      const bool parsed = result != nullptr &&
                          c.family->parse(kv::dm::response_root(doc.get()), result, record) == 0;
      if (result != nullptr) c.family->release(result);
      if (result != record) dm_Util_GiftParamFree(record);
      return parsed;
    });
  }
}

TEST(GiftRose, QueueSteps) {
  dm_Gift_Rose_Clean();
  EXPECT_EQ(dm_Gift_Rose_IsEmpty(), 1);
  EXPECT_EQ(dm_Gift_Rose_Get(), nullptr);
  dm_Gift_Rose_Remove();
  dm_Gift_Rose_Clean();

  EXPECT_EQ(dm_Gift_Rose_AppendFirst(3, "id1", "name1", 5, 9, 0x1234), 1);
  EXPECT_EQ(dm_Gift_Rose_Append(4, "id2", "name2", 6, 1, 7), 0);
  EXPECT_EQ(dm_Gift_Rose_AppendFirst(5, nullptr, nullptr, 7, 1, 7), 0);
  EXPECT_EQ(dm_Gift_Rose_IsEmpty(), 0);
  for (int twice = 0; twice < 2; ++twice) {
    QueueNode* head = dm_Gift_Rose_Get();
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->key, 3);
    const auto* gift = static_cast<const t_dm_gift*>(head->data);
    EXPECT_EQ(gift->giftid, 5);
    EXPECT_EQ(gift->giftCount, 9);
    EXPECT_EQ(gift->giftLevel, 0x1234);
    EXPECT_STREQ(gift->to_vexoid, "id1");
    EXPECT_STREQ(gift->vexoid, "name1");
    dm_Gift_Rose_Free(head);
  }
  QueueNode* next = dm_Gift_Rose_Next();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->key, 4);
  dm_Gift_Rose_Free(next);
  dm_Gift_Rose_Remove();
  QueueNode* last = dm_Gift_Rose_Get();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->key, 5);
  EXPECT_EQ(static_cast<const t_dm_gift*>(last->data)->vexoid, nullptr);
  dm_Gift_Rose_Free(last);
  EXPECT_EQ(dm_Gift_Rose_Next(), nullptr);
  EXPECT_EQ(dm_Gift_Rose_IsEmpty(), 1);
  dm_Gift_Rose_Free(nullptr);
}

// The facade's interface thread reads the head while its media thread cleans.
TEST(GiftRose, ACopyOutlivesAConcurrentClean) {
  dm_Gift_Rose_Clean();
  std::atomic<bool> stop{false};
  std::thread cleaner([&] {
    while (!stop.load()) {
      dm_Gift_Rose_Append(1, "user", "name", 2, 3, 4);
      dm_Gift_Rose_Clean();
    }
  });
  for (int i = 0; i < 2000; ++i) {
    QueueNode* head = dm_Gift_Rose_Get();
    if (head != nullptr) {
      const auto* gift = static_cast<const t_dm_gift*>(head->data);
      EXPECT_STREQ(gift->to_vexoid, "user");
      EXPECT_STREQ(gift->vexoid, "name");
      dm_Gift_Rose_Free(head);
    }
    if (QueueNode* next = dm_Gift_Rose_Next()) dm_Gift_Rose_Free(next);
  }
  stop.store(true);
  cleaner.join();
  dm_Gift_Rose_Clean();
  EXPECT_EQ(dm_Gift_Rose_IsEmpty(), 1);
}

}  // namespace
