// Contacts against the fake data-management server: every document compared whole,
// replies field by field, the status rules, the list rules, the many-contacts run and
// its termination, and the phone-book compare with its hash.
#include "dm/dm_contact.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "dm/dm_gift.h"
#include "dm/dm_resource.h"
#include "dm_family_calls.h"
#include "support/alloc_faults.h"

namespace {

using kv::test::arg;
using kv::test::DmAnswer;
using kv::test::DmRequest;
using kv::test::only_named;
using kv::test::ReplyCase;
using Args = std::vector<std::string>;
using E = t_dm_error_code;

const char kId[] = "c&<\xE4\xB8\xAD>";
const char kText[] = "t & <b>\xE4\xB8\xAD</b>";

class Contacts : public kv::test::TwoServers {
 protected:
  void reset() { restart(); }
  template <class Submit>
  std::vector<kv::test::SlotCall> round(const DmAnswer& answer, std::size_t n, Submit submit) {
    reset();
    answer_both(answer);
    EXPECT_NE(submit(), 0);
    return calls(n);
  }
};

const std::string kAccount =
    std::string("mc=1;vexoid=") + kv::test::kUser + ";password=" + kv::test::kPassword;

t_dm_phonebook_entry entry(const char* phone, const char* name) {
  return {const_cast<char*>(phone), const_cast<char*>(name)};
}

TEST_F(Contacts, EveryDocumentWholeAndEchoes) {
  struct Case {
    const char* name;
    int (*submit)();
    const char* code;
    std::string tree;
    std::size_t calls;
    Args args;  // of the last call, with a reply no reader takes
  };
  const std::string id = std::string("contact_vexoid=") + kId;
  const Case cases[] = {
      {"integral",
       [] { return dm_Contact_Integral(kId); },
       "0015",
       kAccount + ";" + id,
       1,
       {arg("vexoid", kId), arg("integral", 0), arg("mbill", 0), arg("mcoin", 0)}},
      {"remark",
       [] { return dm_Contact_Remark(kId, kText); },
       "0219",
       kAccount + ";" + id + ";remark=" + kText,
       1,
       {arg("vexoid", kId), arg("remark", kText)}},
      {"remark without texts",
       [] { return dm_Contact_Remark(nullptr, nullptr); },
       "0219",
       kAccount + ";contact_vexoid=;remark=",
       1,
       {arg("vexoid", ""), arg("remark", "")}},
      {"get",
       [] { return dm_Contact_Get("v<7>"); },
       "0020",
       kAccount + ";version=v<7>;flag=1",
       1,
       {arg("count", 0), "list=<null>", arg("version", nullptr)}},
      {"info", [] { return dm_Contact_Info(kId, "9"); }, "0026",
       kAccount + ";" + id + ";version=9;flag=1", 1, only_named(kId)},
      {"add",
       [] { return dm_Contact_Add(kId, "d&", kText, "p1"); },
       "0021",
       kAccount + ";" + id + ";contact_display=d&",
       1,
       {arg("vexoid", kId), arg("display", "d&"), arg("message", kText), arg("photo", "p1")}},
      {"add without message",
       [] { return dm_Contact_Add(kId, nullptr, nullptr, nullptr); },
       "0021",
       kAccount + ";" + id + ";contact_display=",
       1,
       {arg("vexoid", kId), arg("display", ""), arg("message", nullptr), arg("photo", nullptr)}},
      {"confirm",
       [] { return dm_Contact_AddConfirm(kId, "d", -5); },
       "0022",
       kAccount + ";" + id + ";contact_display=d;result=1",
       1,
       {}},
      {"refuse",
       [] { return dm_Contact_AddConfirm(kId, "d", 0); },
       "0022",
       kAccount + ";" + id + ";contact_display=d;result=0",
       1,
       {}},
      {"delete",
       [] { return dm_Contact_Del(kId); },
       "0023",
       kAccount + ";" + id,
       1,
       {arg("vexoid", kId)}},
      {"search",
       [] { return dm_Contact_Search(kText, 20, -1); },
       "0024",
       kAccount + ";keyword=" + kText + ";begrecordnum=20;offrecordnum=-1;flag=1",
       1,
       {arg("count", 0), "list=<null>", arg("max", 0)}},
      {"sync",
       [] {
         const t_dm_phonebook_entry book[] = {entry("138&1", "A"), entry(nullptr, "B"),
                                              entry("\xE4\xB8\xAD", nullptr)};
         return dm_Contact_Sync(book, 3, nullptr, 0);
       },
       "0035",
       kAccount + ";contact_num=3;contacts{contact{info_phoneid=138&1};contact{info_phoneid=};"
                  "contact{info_phoneid=\xE4\xB8\xAD}}",
       2,
       {arg("count", 0), "list=<null>"}},
      {"photo id",
       [] { return dm_Contact_Photoid_Get(kId); },
       "0226",
       kAccount + ";" + id,
       1,
       {arg("vexoid", kId), arg("photo", nullptr)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = round(DmAnswer::response("0200", "<Other/>"), c.calls, c.submit);
    ASSERT_EQ(got.size(), c.calls);
    EXPECT_EQ(got.back().error.code, 0);
    EXPECT_EQ(got.back().args, c.args);
    const auto requests = dm_server_.requests();
    ASSERT_EQ(requests.size(), 2 * static_cast<std::size_t>(&c - cases) + 1);
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(requests.back().code, c.code);
    EXPECT_EQ(requests.back().tree, c.tree);
    // Any status but 200 is code 1 without a text, the echoes and no data as above.
    kv::test::slot_calls().clear();
    const auto refused =
        round(DmAnswer::response("0431", "<Response><info>no</info><photo>p</photo></Response>"),
              c.calls, c.submit);
    ASSERT_EQ(refused.size(), c.calls);
    EXPECT_EQ(refused.back().error.code, 1);
    EXPECT_FALSE(refused.back().error.text.has_value());
    EXPECT_EQ(refused.back().args, c.args);
  }
}

TEST_F(Contacts, WithoutTheAccountNothingIsSent) {
  dm_set_account("", kv::test::kPassword);
  const t_dm_phonebook_entry book[] = {entry("1", "a")};
  const t_dm_contact one{};
  EXPECT_EQ(dm_Contact_Integral("x"), 0);
  EXPECT_EQ(dm_Contact_Remark("x", "r"), 0);
  EXPECT_EQ(dm_Contact_Get("1"), 0);
  EXPECT_EQ(dm_Contact_Info("x", "1"), 0);
  EXPECT_EQ(dm_Contact_InfoM(&one, 1), 0);
  EXPECT_EQ(dm_Contact_Add("x", "d", "m", "p"), 0);
  EXPECT_EQ(dm_Contact_AddConfirm("x", "d", 1), 0);
  EXPECT_EQ(dm_Contact_Del("x"), 0);
  EXPECT_EQ(dm_Contact_Search("k", 0, 1), 0);
  EXPECT_EQ(dm_Contact_Sync(book, 1, nullptr, 0), 0);
  EXPECT_EQ(dm_Contact_Photoid_Get("x"), 0);
  EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));
  EXPECT_TRUE(dm_server_.requests().empty());
  EXPECT_TRUE(kv::test::slot_calls().calls().empty());
}

TEST_F(Contacts, ContactInfoFieldByField) {
  const std::string full =
      "<vexoid>v2</vexoid><displayname>D&amp;</displayname><tag>t</tag>"
      "<info_phoneid>138</info_phoneid><info_qq>q</info_qq><info_msn>m</info_msn>"
      "<info_email>e</info_email><birthday>b</birthday><address>a</address>"
      "<hobbys>h</hobbys><trade>tr</trade><corporation>co</corporation>"
      "<university>u</university><version>7</version><photo>ph</photo>"
      "<usertype>1</usertype><sex>2</sex><remark>ignored</remark><ref_type>4</ref_type>"
      "<rgift_num>2</rgift_num><rgifts><g><rgiftid>5</rgiftid><rcount>3</rcount></g>"
      "<g><rgiftid>6</rgiftid><rcount>1</rcount></g></rgifts>"
      "<resource_num>1</resource_num><resources><r><resid>r1</resid>"
      "<commentnum>9</commentnum><score>4.5</score></r><r><resid>extra</resid></r></resources>";
  const Args want{arg("vexoid", "v2"),
                  arg("displayname", "D&"),
                  arg("tag", "t"),
                  arg("info_phoneid", "138"),
                  arg("info_email", "e"),
                  arg("info_qq", "q"),
                  arg("info_msn", "m"),
                  arg("birthday", "b"),
                  arg("address", "a"),
                  arg("sex", 2),
                  arg("usertype", 1),
                  arg("index", 0),
                  arg("photoid", "ph"),
                  arg("photo_count", 0),
                  arg("version", "7"),
                  arg("remark", nullptr),
                  arg("ref_type", 0),
                  arg("hobbys", "h"),
                  arg("trade", "tr"),
                  arg("university", "u"),
                  arg("corporation", "co"),
                  arg("giftCount", 2),
                  arg("resCount", 1),
                  "gift=5x3k0",
                  "gift=6x1k0",
                  arg("resid", "r1"),
                  arg("commentnum", 9),
                  arg("score", "4.5")};
  auto got = round(DmAnswer::response("0200", "<Response>" + full + "</Response>"), 1,
                   [] { return dm_Contact_Info(kId, "1"); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].error.code, 0);
  EXPECT_EQ(got[0].args, want);

  // An absent "usertype" leaves 0 here; a failed exchange still names the contact.
  got = round(DmAnswer::response("0200", "<Response><sex>x</sex></Response>"), 1,
              [] { return dm_Contact_Info(kId, "1"); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args[0], arg("vexoid", kId));
  EXPECT_EQ(got[0].args[9], arg("sex", 0));
  EXPECT_EQ(got[0].args[10], arg("usertype", 0));
  got = round(DmAnswer::response("0431", "<Response>" + full + "</Response>"), 1,
              [] { return dm_Contact_Info(kId, "1"); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].error.code, 1);
  EXPECT_FALSE(got[0].error.text.has_value());
  EXPECT_EQ(got[0].args[0], arg("vexoid", kId));
  EXPECT_EQ(got[0].args[1], arg("displayname", nullptr));
}

TEST_F(Contacts, StatusMatrix) {
  const std::string reply =
      "<Response><integral>5</integral><mbill>6</mbill><mcoin>7</mcoin></Response>";
  struct Want {
    const char* answer;
    int code;
    bool text;
    Args args;
  };
  const Args none{arg("vexoid", kId), arg("integral", 0), arg("mbill", 0), arg("mcoin", 0)};
  const Want wants[] = {
      {"200", 0, false, {arg("vexoid", kId), arg("integral", 5), arg("mbill", 6), arg("mcoin", 7)}},
      {"431", 1, false, none},
      {"0000", 1, false, none},
      {"12-byte reply", 1, true, none},
      {"cut-off document", 1, true, none},
      {"refused port", 1, false, none},
  };
  const auto answers = kv::test::matrix_answers(reply);
  ASSERT_EQ(answers.size(), std::size(wants));
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(answers[i].name);
    const auto got =
        answer_and_submit(answers[i], false, 1, [] { return dm_Contact_Integral(kId); });
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].error.code, wants[i].code);
    EXPECT_EQ(got[0].error.text.has_value(), wants[i].text);
    if (wants[i].text) {
      EXPECT_EQ(*got[0].error.text, kDmNetworkFailText);
    }
    EXPECT_EQ(got[0].args, wants[i].args);
  }
}

TEST_F(Contacts, ListRules) {
  auto entry_of = [](const char* vexoid, int index, int sex, int usertype) {
    return Args{arg("vexoid", vexoid), arg("displayname", nullptr), arg("sex", sex),
                arg("usertype", usertype), arg("index", index)};
  };
  auto join = [](Args head, std::initializer_list<Args> parts, Args tail) {
    for (const Args& p : parts) head.insert(head.end(), p.begin(), p.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const std::string three =
      "<contacts><a><vexoid>1</vexoid><usertype>1</usertype><sex>2</sex></a>"
      "<b><vexoid>2</vexoid><usertype>9</usertype><sex>0</sex></b>"
      "<c><vexoid>3</vexoid><usertype></usertype><sex>x</sex></c></contacts>";
  const Args version{arg("version", "v")};
  const ReplyCase cases[] = {
      {"3 of 3, any names, type and sex by first character",
       "<contact_num>3</contact_num>" + three + "<version>v</version>",
       join({arg("count", 3)},
            {entry_of("1", 0, 2, 1), entry_of("2", 1, 0, 2), entry_of("3", 2, 0, 2)}, version)},
      {"2 of 3", "<contact_num>2</contact_num>" + three + "<version>v</version>",
       join({arg("count", 2)}, {entry_of("1", 0, 2, 1), entry_of("2", 1, 0, 2)}, version)},
      {"list before its count keeps the count beside no list",
       three + "<contact_num>2</contact_num><version>v</version>",
       {arg("count", 2), "list=<null>", arg("version", "v")}},
      {"1 of 2 holds what came",
       "<retrecordnum>2</retrecordnum><contacts><x><vexoid>1</vexoid></x></contacts>"
       "<version>v</version>",
       join({arg("count", 1)}, {entry_of("1", 0, 0, 2)}, version)},
      {"a count after the list leaves it as held",
       "<contact_num>1</contact_num>" + three + "<contact_num>99</contact_num><version>v</version>",
       join({arg("count", 1)}, {entry_of("1", 0, 2, 1)}, version)},
      {"a repeated list replaces the first",
       "<contact_num>1</contact_num>" + three +
           "<contacts><y><vexoid>9</vexoid></y></contacts><version>v</version>",
       join({arg("count", 1)}, {entry_of("9", 0, 0, 2)}, version)},
      {"a huge count holds what came",
       "<contact_num>2147483647999</contact_num>" + three + "<version>v</version>",
       join({arg("count", 3)},
            {entry_of("1", 0, 2, 1), entry_of("2", 1, 0, 2), entry_of("3", 2, 0, 2)}, version)},
      {"a negative count reads no list",
       "<contact_num>-4</contact_num>" + three + "<version>v</version>",
       {arg("count", 0), "list=<null>", arg("version", "v")}},
      {"one contact is a list of one",
       "<contact><displayname>d</displayname></contact>",
       {arg("count", 1), arg("vexoid", nullptr), arg("displayname", "d"), arg("sex", 0),
        arg("usertype", 2), arg("index", 0), arg("version", nullptr)}},
  };
  expect_replies(cases, {30}, [] { return dm_Contact_Get("0"); });
}

TEST_F(Contacts, RepliesToTheirSlots) {
  struct Case {
    const char* name;
    int (*submit)();
    std::string reply;
    Args args;
  };
  const Case cases[] = {
      {"photo id",
       [] { return dm_Contact_Photoid_Get(kId); },
       "<photo>p&amp;9</photo><info>x</info>",
       {arg("vexoid", kId), arg("photo", "p&9")}},
      {"search",
       [] { return dm_Contact_Search("k", 0, 5); },
       "<maxrecordnum>44</maxrecordnum><retrecordnum>1</retrecordnum>"
       "<contacts><c><vexoid>s</vexoid></c></contacts>",
       {arg("count", 1), arg("vexoid", "s"), arg("displayname", nullptr), arg("sex", 0),
        arg("usertype", 2), arg("index", 0), arg("max", 44)}},
      {"a single contact",
       [] { return dm_Contact_Search(nullptr, 0, 5); },
       "<contact><photo_count>3</photo_count></contact>",
       {arg("count", 1), arg("vexoid", nullptr), arg("displayname", nullptr), arg("sex", 0),
        arg("usertype", 2), arg("index", 0), arg("max", 0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got =
        round(DmAnswer::response("0200", "<Response>" + c.reply + "</Response>"), 1, c.submit);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].error.code, 0);
    EXPECT_EQ(got[0].args, c.args);
  }
}

TEST_F(Contacts, ManyContactsEndAtATerminate) {
  reset();
  std::atomic<int> answered{0};
  dm_server_.set_script([&](const DmRequest& request) {
    const int n = ++answered;
    // The third exchange is already under way when the terminate comes.
    if (n == 3) {
      EXPECT_TRUE(kv::test::slot_calls().wait(2));
      dm_Contact_InfoM_Terminate();
    }
    return DmAnswer::response("0200", "<Response><displayname>" + request.child("contact_vexoid") +
                                          "</displayname></Response>");
  });
  const std::string ids[] = {"a", "b", "c", "d", "e"};
  t_dm_contact five[5]{};
  for (int i = 0; i < 5; ++i) five[i].vexoid = const_cast<char*>(ids[i].c_str());
  ASSERT_GT(dm_Contact_InfoM(five, 5), 0);
  EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));
  auto got = kv::test::slot_calls().calls();
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].slot, 31);
    EXPECT_EQ(got[i].args[0], arg("vexoid", ids[i].c_str()));
    EXPECT_EQ(got[i].args[1], arg("displayname", ids[i].c_str()));
  }
  ASSERT_EQ(dm_server_.requests().size(), 3u);

  // A run submitted after the terminate takes every entry.
  kv::test::slot_calls().clear();
  ASSERT_GT(dm_Contact_InfoM(five, 2), 0);
  EXPECT_EQ(calls(2).size(), 2u);
  EXPECT_EQ(dm_server_.requests().size(), 5u);
}

struct Book {
  std::vector<std::string> phones;
  std::vector<t_dm_phonebook_entry> entries;
  explicit Book(std::vector<std::string> numbers) : phones(std::move(numbers)) {
    for (const std::string& p : phones) entries.push_back(entry(p.c_str(), p.c_str()));
  }
};

TEST_F(Contacts, SyncUploadsWhatTheOldBookLacks) {
  std::vector<std::string> many;
  for (int i = 0; i < 500; ++i) many.push_back("1390000" + std::to_string(1000 + i));
  const Book fresh(many);
  reset();
  answer_both(DmAnswer::response("0200", "<Response/>"));
  ASSERT_GT(dm_Contact_Sync(fresh.entries.data(), 500, nullptr, 0), 0);
  auto got = calls(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].slot, 37);
  EXPECT_EQ(got[0].args.size(), 1u + 2u * 350u);
  EXPECT_EQ(got[0].args[0], arg("count", 350));
  EXPECT_EQ(got[0].args[699], arg("phone", many[349].c_str()));
  ASSERT_EQ(dm_server_.requests().size(), 1u);
  const DmRequest sent = dm_server_.requests()[0];
  EXPECT_EQ(sent.child("contact_num"), "350");

  std::vector<std::string> old;
  for (int i = 0; i < 10; ++i) old.push_back("10" + std::to_string(i));
  const Book old_book(old);
  const Book news({"200", "105", "\xE4\xB8\xAD"});
  reset();
  answer_both(DmAnswer::response("0200", "<Response/>"));
  ASSERT_GT(dm_Contact_Sync(news.entries.data(), 3, old_book.entries.data(), 10), 0);
  got = calls(2);
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got[0].slot, 37);
  ASSERT_EQ(got[0].args.size(), 1u + 2u * 12u);
  EXPECT_EQ(got[0].args[0], arg("count", 12));
  EXPECT_EQ(got[0].args[1], arg("phone", "200"));
  EXPECT_EQ(got[0].args[3], arg("phone", "\xE4\xB8\xAD"));
  EXPECT_EQ(got[0].args[5], arg("phone", "100"));
  EXPECT_EQ(got[0].args[23], arg("phone", "109"));
  EXPECT_EQ(got[1].slot, 36);
  EXPECT_EQ(dm_server_.requests().back().tree,
            kAccount + ";contact_num=2;contacts{contact{info_phoneid=200};contact{info_phoneid=" +
                "\xE4\xB8\xAD" + "}}");
}

// The PJW hash as the object-file format writes it, bytes taken as signed chars.
std::uint32_t pjw(const std::string& text) {
  std::uint32_t h = 0;
  for (const char ch : text) {
    h = (h << 4) + static_cast<std::uint32_t>(static_cast<int>(static_cast<signed char>(ch)));
    const std::uint32_t g = h & 0xF0000000u;
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

TEST(ContactHash, ElfHashAndBisection) {
  const std::string texts[] = {"",
                               "1",
                               "13800138000",
                               "\xE4\xB8\xAD\xE6\x96\x87\xFF\x80",
                               std::string(64, 'z'),
                               "+86 (10) 555-0199"};
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    EXPECT_EQ(dm_Util_ElfHash(t.c_str()), pjw(t));
    EXPECT_LT(dm_Util_ElfHash(t.c_str()), 1u << 28);
  }
  EXPECT_EQ(dm_Util_ElfHash(""), 0u);
  EXPECT_EQ(dm_Util_ElfHash(nullptr), 0u);
  // "\x80" is -128 as a signed byte: 0 - 128 wraps, then the fold clears the top.
  EXPECT_EQ(dm_Util_ElfHash("\x80"), 0x0FFFFF70u);

  const std::uint32_t sorted[] = {3, 8, 8, 20, 41, 97};
  struct Case {
    std::uint32_t key;
    bool found;
  };
  for (const Case c : {Case{3, true}, Case{97, true}, Case{8, true}, Case{41, true}, Case{2, false},
                       Case{98, false}, Case{9, false}, Case{40, false}}) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(dm_Util_HashBisect(sorted, 6, c.key), c.found);
  }
  EXPECT_FALSE(dm_Util_HashBisect(nullptr, 0, 0));
  EXPECT_FALSE(dm_Util_HashBisect(sorted, 0, 3));
}

TEST(ContactCompare, EveryAllocationFailingInTurn) {
  const Book old_book({"1", "2", "3"});
  const Book news({"4", "2", "5"});
  kv::test::expect_each_allocation_failure_reported([&] {
    t_dm_phonebook_entry* upload = nullptr;
    int count = -1;
    const bool done = dm_ContactPhonebook_Compare(news.entries.data(), 3, old_book.entries.data(),
                                                  3, &upload, &count);
    EXPECT_EQ(count, done ? 2 : 0);
    dm_Util_PhonebookEntriesFree(upload, count);
    return done;
  });
}

}  // namespace
