// Resources and notes over the whole road: each type's document as the web server (or,
// for my news, the data-management server) reads it, and the replies' edge cases as
// the slots receive them.
#include "dm/dm_resource.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dm/dm_family.h"
#include "dm/dm_server_cfg.h"
#include "dm/dm_xdmc.h"
#include "dm_fixture.h"
#include "support/alloc_faults.h"

namespace {

using kv::test::dm_response;
using kv::test::DmAnswer;
using kv::test::DmFakeServer;
using kv::test::DmRequest;
using kv::test::text_or_null;
using Elements = std::vector<std::pair<std::string, std::string>>;
using Text = std::optional<std::string>;

struct NoteSeen {
  Text id, resid, vexoid, displayname, point, content, tip;
  int state = 0, type = 0, replynum = 0;
  bool has_replies = false;
  std::vector<NoteSeen> replies;
};

NoteSeen seen_note(const t_dm_res_note& n, bool with_replies) {
  NoteSeen s{text_or_null(n.id),
             text_or_null(n.resid),
             text_or_null(n.vexoid),
             text_or_null(n.displayname),
             text_or_null(n.point),
             text_or_null(n.content),
             text_or_null(n.tip),
             n.state,
             n.type,
             n.replynum,
             n.replies != nullptr,
             {}};
  for (int i = 0; with_replies && n.replies != nullptr && i < n.replynum; ++i) {
    s.replies.push_back(seen_note(n.replies[i], false));
  }
  return s;
}

struct ResourceSeen {
  Text res_id, score, owner, owner_name;
  int comments = 0, place = 0, type = 0;
};

struct Call {
  int slot = -1;
  kv::test::ErrorSeen error;
  bool has_list = false;
  int count = 0;
  std::vector<ResourceSeen> resources;
  std::vector<NoteSeen> notes;
  std::vector<int> ints;
  std::vector<Text> texts;
};

kv::test::SlotLog<Call>& log() {
  static kv::test::SlotLog<Call> l;
  return l;
}

Call resources(int slot, t_dm_error e, t_dm_resource* list, int count) {
  Call call{slot, kv::test::seen(e), list != nullptr, count, {}, {}, {}, {}};
  for (int i = 0; list != nullptr && i < count; ++i) {
    const t_dm_resource& r = list[i];
    call.resources.push_back({text_or_null(r.res_id), text_or_null(r.count_score),
                              text_or_null(r.owner_vexoid), text_or_null(r.owner_displayname),
                              r.count_comment, r.place, r.res_type});
  }
  return call;
}

Call notes(int slot, t_dm_error e, t_dm_res_note* list, int count) {
  Call call{slot, kv::test::seen(e), list != nullptr, count, {}, {}, {}, {}};
  for (int i = 0; list != nullptr && i < count; ++i) call.notes.push_back(seen_note(list[i], true));
  return call;
}

t_dm_callbacks slots() {
  t_dm_callbacks t{};
  t.On_ResourceListGet = [](t_dm_error e, t_dm_resource* l, int n, int restype) {
    Call c = resources(22, e, l, n);
    c.ints = {restype};
    log().push(c);
  };
  t.On_ResourceListHit = [](t_dm_error e, t_dm_resource* l, int n, int restype, int hit) {
    Call c = resources(23, e, l, n);
    c.ints = {restype, hit};
    log().push(c);
  };
  t.On_ResourcePhotoChange = [](t_dm_error e, t_dm_resource* r) {
    log().push(resources(24, e, r, 1));
  };
  t.On_ResourceRemove = [](t_dm_error e, t_dm_resource* r) { log().push(resources(25, e, r, 1)); };
  t.On_ResNoteListGet = [](t_dm_error e, t_dm_res_note* l, int n, int total, const char* resid,
                           int restype, int begin, int offset) {
    Call c = notes(26, e, l, n);
    c.ints = {total, restype, begin, offset};
    c.texts = {text_or_null(resid)};
    log().push(c);
  };
  t.On_ResNoteSubmit = [](t_dm_error e, int restype, const char* resid, int type, const char* note,
                          const char* reply, const char* point, const char* content) {
    Call c = notes(27, e, nullptr, 0);
    c.ints = {restype, type};
    c.texts = {text_or_null(resid), text_or_null(note), text_or_null(reply), text_or_null(point),
               text_or_null(content)};
    log().push(c);
  };
  t.On_ResNoteRemove = [](t_dm_error e, int restype, const char* resid, const char* note,
                          const char* reply) {
    Call c = notes(28, e, nullptr, 0);
    c.ints = {restype};
    c.texts = {text_or_null(resid), text_or_null(note), text_or_null(reply)};
    log().push(c);
  };
  t.On_MyNews = [](t_dm_error e, t_dm_res_note* l, int n, int total, int begin, int offset) {
    Call c = notes(29, e, l, n);
    c.ints = {total, begin, offset};
    log().push(c);
  };
  return t;
}

class Resources : public kv::test::DmService {
 protected:
  void SetUp() override {
    DmService::SetUp();
    dm_set_server("127.0.0.1", server_.port());
    kv::dm::server_cfg_store(kv::dm::ServerField::dm_web, web_.url().c_str());
    dm_register_callbacks(slots());
  }
  void answer_both(const DmAnswer& answer) {
    server_.set_script([answer](const DmRequest&) { return answer; });
    web_.set_script([answer](const DmRequest&) { return answer; });
  }
  Call round(const std::function<int()>& submit) {
    log().clear();
    EXPECT_GT(submit(), 0);
    EXPECT_TRUE(log().wait(1));
    const auto calls = log().calls();
    return calls.empty() ? Call{} : calls.front();
  }
  DmFakeServer web_{DmFakeServer::Mode::http};
};

TEST_F(Resources, EachTypeSendsItsDocument) {
  answer_both(DmAnswer::response("0200", dm_response({})));
  const Elements account = {
      {"mc", "1"}, {"vexoid", kv::test::kUser}, {"password", kv::test::kPassword}};
  auto with = [&](Elements more) {
    Elements all = account;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  struct Case {
    const char* name;
    std::function<int()> submit;
    const char* code;
    bool web;
    Elements children;
  };
  const Case cases[] = {
      {"list", [] { return dm_Resource_List_Get(2); }, "0313", true,
       with({{"restype", "2"}, {"dir", "mini"}})},
      {"hit top", [] { return dm_Resource_List_HitTop(1, 2, 1); }, "0321", true,
       with({{"restype", "1"}, {"type", "2"}, {"sex", "1"}})},
      {"hit mine sends resid", [] { return dm_Resource_List_HitMine(1, "r&<1", 0); }, "0321", true,
       with({{"restype", "1"}, {"type", "0"}, {"resid", "r&<1"}, {"sex", "0"}})},
      {"photo change",
       [] {
         dm_Resource_PhotoChange("p1");
         return 1;
       },
       "0315", true, with({{"restype", "1"}, {"resid", "p1"}})},
      {"remove", [] { return dm_Resource_Remove(2, "x9"); }, "0314", true,
       with({{"restype", "2"}, {"num", "1"}, {"resources", "x9"}})},
      {"note list", [] { return dm_ResNote_List_Get(1, "r1", 3, 4); }, "0316", true,
       with({{"restype", "1"}, {"resid", "r1"}, {"begrecordnum", "3"}, {"offrecordnum", "4"}})},
      {"comment: id is the resource",
       [] { return dm_ResNoteSumbit(1, "r1", "", 1, "", "nice \xE5\xA5\xBD & <b>"); }, "0318", true,
       with({{"type", "1"},
             {"id", "r1"},
             {"restype", "1"},
             {"point", ""},
             {"content", "nice \xE5\xA5\xBD & <b>"}})},
      {"score without texts", [] { return dm_ResNoteSumbit(2, "r2", nullptr, 3, "5", nullptr); },
       "0318", true,
       with({{"type", "3"}, {"id", "r2"}, {"restype", "2"}, {"point", "5"}, {"content", ""}})},
      {"reply: id is the note", [] { return dm_ResNoteSumbit(1, "r1", "n7", 4, "", "re"); }, "0318",
       true,
       with({{"type", "4"}, {"id", "n7"}, {"restype", "1"}, {"point", ""}, {"content", "re"}})},
      {"other type: no id", [] { return dm_ResNoteSumbit(1, "r1", "n7", 0, "", "x"); }, "0318",
       true, with({{"type", "0"}, {"restype", "1"}, {"point", ""}, {"content", "x"}})},
      {"remove a reply", [] { return dm_ResNote_Remove(1, "r1", "n7", "rp3"); }, "0317", true,
       with({{"restype", "1"}, {"num", "1"}, {"resources", "rp3"}})},
      {"remove a note", [] { return dm_ResNote_Remove(1, "r1", "n7", ""); }, "0317", true,
       with({{"restype", "1"}, {"num", "1"}, {"resources", "n7"}})},
      {"my news", [] { return dm_My_News(0, 20); }, "0206", false,
       with({{"begrecordnum", "0"}, {"offrecordnum", "20"}})},
  };
  std::size_t web_count = 0, server_count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    round(c.submit);
    DmFakeServer& to = c.web ? web_ : server_;
    std::size_t& n = c.web ? web_count : server_count;
    ASSERT_TRUE(to.wait_requests(++n));
    const DmRequest request = to.requests().back();
    EXPECT_EQ(request.code, c.code);
    EXPECT_TRUE(request.well_formed) << request.document;
    EXPECT_EQ(request.children, c.children) << request.document;
  }
  // The removed id sits inside "resources".
  EXPECT_NE(web_.requests()[4].document.find("<resources><resid>x9</resid></resources>"),
            std::string::npos);
}

TEST_F(Resources, SubmitsWithoutTheAccountSendNothing) {
  dm_set_account("", "");
  EXPECT_EQ(dm_Resource_List_Get(1), 0);
  EXPECT_EQ(dm_Resource_List_HitTop(1, 1, 1), 0);
  EXPECT_EQ(dm_Resource_List_HitMine(1, "r", 1), 0);
  dm_Resource_PhotoChange("r");
  EXPECT_EQ(dm_Resource_Remove(1, "r"), 0);
  EXPECT_EQ(dm_ResNote_List_Get(1, "r", 0, 1), 0);
  EXPECT_EQ(dm_ResNoteSumbit(1, "r", "n", 1, "", ""), 0);
  EXPECT_EQ(dm_ResNote_Remove(1, "r", "n", ""), 0);
  EXPECT_EQ(dm_My_News(0, 1), 0);
  EXPECT_EQ(kv::dm::runner_count(), 0);
  kv::mem::fail_allocation(1);
  dm_set_account(kv::test::kUser, kv::test::kPassword);
  kv::mem::stop_failing();
  dm_set_account(kv::test::kUser, kv::test::kPassword);
  kv::mem::fail_allocation(1);
  const int no_memory = dm_ResNote_List_Get(1, "r", 0, 1);
  kv::mem::stop_failing();
  EXPECT_EQ(no_memory, 0);
}

TEST_F(Resources, RepliesReachTheSlots) {
  // A reply header with no document to decipher.
  const DmAnswer kNoDocument =
      DmAnswer::bytes(kv::test::Bytes{'0', '0', '0', '0', '0', '0', '0', '0', '0', '2', '0', '0'});
  struct Case {
    const char* name;
    std::function<int()> submit;
    DmAnswer answer;
    std::function<void(const Call&)> check;
  };
  const Case cases[] = {
      {"num 3 with two res: the count says what the list holds",
       [] { return dm_Resource_List_Get(2); },
       DmAnswer::response("0200",
                          "<Response><num>3</num><resources><res><resid>a</resid>"
                          "<commentnum>4</commentnum><score>4.5</score><place>2</place>"
                          "<vexoid>o</vexoid><displayname>O</displayname></res>"
                          "<res><resid>b</resid></res></resources></Response>"),
       [](const Call& c) {
         EXPECT_EQ(c.ints, (std::vector<int>{2}));
         ASSERT_GE(c.count, 2);
         ASSERT_EQ(c.resources.size(), static_cast<std::size_t>(c.count));
         EXPECT_EQ(c.resources[0].res_id, "a");
         EXPECT_EQ(c.resources[0].comments, 4);
         EXPECT_EQ(c.resources[0].score, "4.5");
         EXPECT_EQ(c.resources[0].place, 2);
         EXPECT_EQ(c.resources[0].owner, "o");
         EXPECT_EQ(c.resources[0].owner_name, "O");
         EXPECT_EQ(c.resources[0].type, 0) << "restype is not read from replies";
         EXPECT_EQ(c.resources[1].res_id, "b");
         for (std::size_t i = 2; i < c.resources.size(); ++i) EXPECT_FALSE(c.resources[i].res_id);
       }},
      {"num 0 gives no list", [] { return dm_Resource_List_Get(2); },
       DmAnswer::response("0200",
                          "<Response><num>0</num><resources><res><resid>a</resid></res>"
                          "</resources></Response>"),
       [](const Call& c) {
         EXPECT_EQ(c.count, 0);
         EXPECT_FALSE(c.has_list);
       }},
      {"hit list passes its hit type", [] { return dm_Resource_List_HitTop(1, 2, 0); },
       DmAnswer::response("0431", dm_response({})),
       [](const Call& c) {
         EXPECT_EQ(c.error.code, 431);
         EXPECT_EQ(c.ints, (std::vector<int>{1, 2}));
         EXPECT_FALSE(c.has_list);
       }},
      {"photo change hands on the request",
       [] {
         dm_Resource_PhotoChange("p1");
         return 1;
       },
       DmAnswer::response("0200", dm_response({{"resid", "other"}})),
       [](const Call& c) {
         ASSERT_EQ(c.resources.size(), 1u);
         EXPECT_EQ(c.resources[0].res_id, "p1");
         EXPECT_EQ(c.resources[0].type, 1);
       }},
      {"remove without a reply: failure text", [] { return dm_Resource_Remove(2, "x"); },
       kNoDocument,
       [](const Call& c) {
         EXPECT_EQ(c.error.code, 1);
         EXPECT_TRUE(c.error.text);
         ASSERT_EQ(c.resources.size(), 1u);
         EXPECT_EQ(c.resources[0].res_id, "x");
       }},
      {"notes with replies; replies before replynum are not read",
       [] { return dm_ResNote_List_Get(1, "r1", 0, 10); },
       DmAnswer::response(
           "0200",
           "<Response><num>2</num><recordtotal>17</recordtotal><commentlist>"
           "<comment><id>c1</id><vexoid>w</vexoid><content>hi</content><state>1</state>"
           "<replynum>2</replynum><replylist><reply><id>p1</id><tip>t</tip></reply>"
           "<reply><id>p2</id></reply><reply><id>p3</id></reply></replylist></comment>"
           "<comment><id>c2</id><replylist><reply><id>q1</id></reply></replylist>"
           "<replynum>1</replynum></comment></commentlist></Response>"),
       [](const Call& c) {
         EXPECT_EQ(c.ints, (std::vector<int>{17, 1, 0, 10}));
         EXPECT_EQ(c.texts[0], "r1");
         ASSERT_EQ(c.notes.size(), 2u);
         EXPECT_EQ(c.notes[0].id, "c1");
         EXPECT_EQ(c.notes[0].content, "hi");
         EXPECT_EQ(c.notes[0].state, 1);
         ASSERT_EQ(c.notes[0].replies.size(), 2u);
         EXPECT_EQ(c.notes[0].replies[0].id, "p1");
         EXPECT_EQ(c.notes[0].replies[0].tip, "t");
         EXPECT_EQ(c.notes[0].replies[1].id, "p2");
         EXPECT_EQ(c.notes[1].id, "c2");
         EXPECT_FALSE(c.notes[1].has_replies);
       }},
      {"notes without a reply: no text", [] { return dm_ResNote_List_Get(1, "r1", 0, 10); },
       kNoDocument,
       [](const Call& c) {
         EXPECT_EQ(c.error.code, 1);
         EXPECT_FALSE(c.error.text);
       }},
      {"comment: the new id replaces the note id",
       [] { return dm_ResNoteSumbit(1, "r1", "", 1, "", "c"); },
       DmAnswer::response("0200", dm_response({{"id", "new5"}})),
       [](const Call& c) {
         EXPECT_EQ(c.ints, (std::vector<int>{1, 1}));
         EXPECT_EQ(c.texts, (std::vector<Text>{"r1", "new5", std::nullopt, "", "c"}));
       }},
      {"reply: the new id is the reply id",
       [] { return dm_ResNoteSumbit(1, "r1", "n7", 4, nullptr, "c"); },
       DmAnswer::response("0200", dm_response({{"id", "rp9"}})),
       [](const Call& c) {
         EXPECT_EQ(c.texts, (std::vector<Text>{"r1", "n7", "rp9", std::nullopt, "c"}));
       }},
      {"remove passes its request", [] { return dm_ResNote_Remove(2, "r1", "n7", "rp3"); },
       DmAnswer::response("0200", dm_response({})),
       [](const Call& c) {
         EXPECT_EQ(c.ints, (std::vector<int>{2}));
         EXPECT_EQ(c.texts, (std::vector<Text>{"r1", "n7", "rp3"}));
       }},
      {"news: total 0, replynum kept without replies", [] { return dm_My_News(5, 6); },
       DmAnswer::response("0200",
                          "<Response><recordtotal>9</recordtotal><num>1</num><list><news>"
                          "<id>n1</id><type>3</type><replynum>4</replynum><replylist><reply>"
                          "<id>z</id></reply></replylist></news></list></Response>"),
       [](const Call& c) {
         EXPECT_EQ(c.ints, (std::vector<int>{0, 5, 6}));
         ASSERT_EQ(c.notes.size(), 1u);
         EXPECT_EQ(c.notes[0].id, "n1");
         EXPECT_EQ(c.notes[0].type, 3);
         EXPECT_EQ(c.notes[0].replynum, 4);
         EXPECT_FALSE(c.notes[0].has_replies);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer_both(c.answer);
    c.check(round(c.submit));
  }
}

TEST(ResourceFamilies, ParseAndReleaseGiveBackEveryBlockWhenMemoryRunsOut) {
  struct Case {
    const kv::dm::Family* family;
    const char* reply;
  };
  const Case cases[] = {
      {&kv::dm::kResNoteListFamily,
       "<Response><id>i</id><num>2</num><commentlist><comment><id>a</id><replynum>2</replynum>"
       "<replylist><reply><id>b</id><content>c</content></reply><reply/></replylist></comment>"
       "<comment><tip>t</tip></comment></commentlist><id>j</id></Response>"},
      {&kv::dm::kResourceListFamily,
       "<Response><num>2</num><resources><res><resid>a</resid><score>s</score></res>"
       "<res><vexoid>v</vexoid></res></resources></Response>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    const kv::dm::XmlDoc doc = kv::dm::parse_reply(c.reply);
    kv::test::expect_each_allocation_failure_reported([&] {
      void* result = c.family->make_result(nullptr);
      if (result == nullptr) return false;
      const bool parsed = c.family->parse(kv::dm::response_root(doc.get()), result, nullptr) == 0;
      c.family->release(result);
      return parsed;
    });
  }
}

TEST(ResourceFamilies, ReleasesReadRepliesOnlyFromAnArray) {
  auto* notes = static_cast<t_dm_res_note*>(KV_CALLOC(2, sizeof(t_dm_res_note)));
  ASSERT_NE(notes, nullptr);
  notes[0].id = kv::dm::text_dup("a");
  notes[0].replynum = 5;  // a news item's count, with no array
  notes[1].replies = static_cast<t_dm_res_note*>(KV_CALLOC(1, sizeof(t_dm_res_note)));
  notes[1].replynum = 1;
  notes[1].replies[0].content = kv::dm::text_dup("c");
  const std::int64_t live = kv::mem::live_blocks();
  dm_Util_ResNotesFree(notes, 2);
  EXPECT_EQ(kv::mem::live_blocks(), live - 4);
  EXPECT_EQ(dm_xdmc_notify(nullptr, 1, nullptr, 0), 0);
}

}  // namespace
