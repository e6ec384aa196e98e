// The family walks over a small family of this test's own that has a row of every kind
// and a hook: the document it builds, hostile replies it reads, copies and releases.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dm/dm_family.h"
#include "dm/dm_xml.h"
#include "foundation/mem.h"
#include "support/alloc_faults.h"

namespace {

using kv::dm::TableOf;

struct Entry {
  char* name;
  int score;
};

struct Probe {
  char* title;
  char code[8];
  int level;
  int entry_count;
  Entry* entries;
  unsigned char* photo;
  int photo_len;
  int flag;  // read and written by the hook: only the first character counts
};

struct ProbeStore {
  char title[6];
  int level;
};

constexpr auto kEntryRows = kv::dm::rows<Entry>({
    {"name", kv::dm::text<&Entry::name>},
    {"score", kv::dm::integer<&Entry::score>},
});
constexpr TableOf<Entry> kEntryTable = kv::dm::table(kEntryRows);

int parse_flag(const xmlNode* element, Probe* probe, ProbeStore*) {
  if (!kv::dm::node_is(element, "flag")) return 0;
  if (probe == nullptr) return 1;
  const std::string text = kv::dm::node_text(element);
  probe->flag = !text.empty() && (text[0] == '1' || text[0] == '2') ? text[0] - '0' : 0;
  return 1;
}

bool build_flag(const Probe* probe, kv::dm::RequestDocument& document, xmlNode* parent) {
  return probe->flag == 0 || document.add("flag", probe->flag, parent) != nullptr;
}

using P = Probe;
using S = ProbeStore;
constexpr auto kProbeRows = kv::dm::rows<P, S>({
    {"title", kv::dm::text<&P::title>, kv::dm::fixed_text<&S::title>},
    {"code", kv::dm::fixed_text<&P::code>},
    {"level", kv::dm::integer<&P::level>, kv::dm::integer<&S::level>},
    {"entry_num", kv::dm::integer<&P::entry_count>},
    {"entries", kv::dm::list<&P::entry_count, &P::entries>(kEntryTable, "entry")},
    {"photo", kv::dm::base64<&P::photo, &P::photo_len>},
    {"kind", kv::dm::literal("7")},
});
constexpr TableOf<P, S> kProbeTable =
    kv::dm::table(kProbeRows, {kv::dm::parse_hook<&parse_flag>, kv::dm::build_hook<&build_flag>});

struct ProbeFree {
  void operator()(Probe* probe) const { kv::dm::release_record(kProbeTable, probe); }
};
using ProbePtr = std::unique_ptr<Probe, ProbeFree>;

// Reads `children` as the children of a "Response".
struct Parsed {
  ProbePtr probe{kv::dm::new_record(kProbeTable)};
  ProbeStore store{};
  int result = 1;
  explicit Parsed(const std::string& children) {
    const std::string reply = "<?xml version=\"1.0\"?><Response>" + children + "</Response>";
    const kv::dm::XmlDoc doc = kv::dm::parse_reply(reply.c_str());
    result =
        kv::dm::parse_children(kProbeTable, kv::dm::response_root(doc.get()), probe.get(), &store);
  }
};

std::string text_of(const char* text) { return text != nullptr ? text : "<null>"; }

std::vector<std::string> names_of(const Probe& probe) {
  std::vector<std::string> names;
  for (int i = 0; i < probe.entry_count; ++i) names.push_back(text_of(probe.entries[i].name));
  return names;
}

TEST(FamilyWalk, BuildsEveryKindInRowOrder) {
  Entry entries[] = {{const_cast<char*>("a<b"), 3}, {nullptr, -1}};
  unsigned char photo[] = {1, 2, 3};
  Probe probe{};
  probe.title = const_cast<char*>("x&y");
  std::strcpy(probe.code, "c\xE4\xB8\xAD");
  probe.level = 42;
  probe.entry_count = 2;
  probe.entries = entries;
  probe.photo = photo;
  probe.photo_len = 3;
  probe.flag = 2;
  EXPECT_EQ(kv::dm::build_document(kProbeTable, &probe),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Request><mc>1</mc><title>x&amp;y</title><code>c\xE4\xB8\xAD</code><level>42</level>"
            "<entry_num>2</entry_num><entries><entry><name>a&lt;b</name><score>3</score></entry>"
            "<entry><score>-1</score></entry></entries><photo>AQID</photo><kind>7</kind>"
            "<flag>2</flag></Request>\n");

  // Unset texts, an empty list and no picture send nothing; integers and literals always go.
  const Probe empty{};
  EXPECT_EQ(kv::dm::build_document(kProbeTable, &empty),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Request><mc>1</mc><code></code><level>0</level><entry_num>0</entry_num>"
            "<kind>7</kind></Request>\n");
  EXPECT_EQ(kv::dm::build_document(kProbeTable, nullptr), "");

  // The room search puts "mc" last.
  constexpr TableOf<Entry> kMcLast =
      kv::dm::table(kEntryRows, {}, kv::dm::RequestDocument::Mc::later);
  EXPECT_EQ(kv::dm::build_document(kMcLast, &entries[0]),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Request><name>a&lt;b</name><score>3</score><mc>1</mc></Request>\n");
}

TEST(FamilyWalk, ReadsHostileRepliesTolerantly) {
  const std::string huge(5000, 'h');
  struct Case {
    const char* name;
    std::string children;
    std::function<void(const Probe&, const ProbeStore&)> check;
  };
  const Case cases[] = {
      {"every kind",
       "<title>T</title><code>abc</code><level>9</level><entry_num>2</entry_num>"
       "<entries><entry><name>n1</name><score>5</score></entry>"
       "<entry><name>n2</name></entry></entries><photo>AQID</photo><flag>1</flag>",
       [](const Probe& p, const ProbeStore& s) {
         EXPECT_EQ(text_of(p.title), "T");
         EXPECT_STREQ(p.code, "abc");
         EXPECT_EQ(p.level, 9);
         EXPECT_EQ(names_of(p), (std::vector<std::string>{"n1", "n2"}));
         EXPECT_EQ(p.entries[0].score, 5);
         EXPECT_EQ(p.entries[1].score, 0);
         ASSERT_EQ(p.photo_len, 3);
         EXPECT_EQ(std::vector<unsigned char>(p.photo, p.photo + 3),
                   (std::vector<unsigned char>{1, 2, 3}));
         EXPECT_EQ(p.flag, 1);
         EXPECT_STREQ(s.title, "T");
         EXPECT_EQ(s.level, 9);
       }},
      {"missing elements leave zero and NULL", "<level>3</level>",
       [](const Probe& p, const ProbeStore& s) {
         EXPECT_EQ(p.title, nullptr);
         EXPECT_STREQ(p.code, "");
         EXPECT_EQ(p.entries, nullptr);
         EXPECT_EQ(p.entry_count, 0);
         EXPECT_EQ(p.photo, nullptr);
         EXPECT_EQ(p.photo_len, 0);
         EXPECT_EQ(p.level, 3);
         EXPECT_STREQ(s.title, "");
       }},
      {"count larger than the entries holds the entries that came",
       "<entry_num>5</entry_num><entries><entry><name>a</name></entry><other/>"
       "<entry><name>b</name></entry></entries>",
       [](const Probe& p, const ProbeStore&) {
         EXPECT_EQ(names_of(p), (std::vector<std::string>{"a", "b"}));
       }},
      {"count smaller than the entries fills that many",
       "<entry_num>1</entry_num><entries><entry><name>a</name></entry>"
       "<entry><name>b</name></entry></entries>",
       [](const Probe& p, const ProbeStore&) {
         EXPECT_EQ(names_of(p), (std::vector<std::string>{"a"}));
       }},
      {"count after the list reads no list and stays as read",
       "<entries><entry><name>a</name></entry></entries><entry_num>1</entry_num>",
       [](const Probe& p, const ProbeStore&) {
         EXPECT_EQ(p.entries, nullptr);
         EXPECT_EQ(p.entry_count, 1);
       }},
      {"a second count cannot outgrow the list",
       "<entry_num>1</entry_num><entries><entry><name>a</name></entry></entries>"
       "<entry_num>1000</entry_num>",
       [](const Probe& p, const ProbeStore&) {
         EXPECT_EQ(names_of(p), (std::vector<std::string>{"a"}));
       }},
      {"a second list replaces the first",
       "<entry_num>1</entry_num><entries><entry><name>a</name></entry></entries>"
       "<entries><entry><name>b</name></entry></entries>",
       [](const Probe& p, const ProbeStore&) {
         EXPECT_EQ(names_of(p), (std::vector<std::string>{"b"}));
       }},
      {"numbers saturate instead of overflowing",
       "<level>99999999999</level><entry_num>-99999999999</entry_num>",
       [](const Probe& p, const ProbeStore& s) {
         EXPECT_EQ(p.level, 2147483647);
         EXPECT_EQ(s.level, 2147483647);
         EXPECT_EQ(p.entry_count, 0) << "a negative count is 0";
       }},
      {"negative and non-numeric counts read no list",
       "<entry_num>-3</entry_num><entries><entry/></entries><level>x</level>",
       [](const Probe& p, const ProbeStore&) {
         EXPECT_EQ(p.entries, nullptr);
         EXPECT_EQ(p.entry_count, 0);
         EXPECT_EQ(p.level, 0);
       }},
      {"a count above any allocation reads the entries present",
       "<entry_num>2147483647</entry_num><entries><entry><name>a</name></entry></entries>",
       [](const Probe& p, const ProbeStore&) {
         EXPECT_EQ(names_of(p), (std::vector<std::string>{"a"}));
       }},
      {"oversize texts: whole on the heap, cut in fixed fields at a character",
       "<title>" + huge + "</title><code>abcdef\xE4\xB8\xAD</code>",
       [&](const Probe& p, const ProbeStore& s) {
         EXPECT_EQ(text_of(p.title), huge);
         EXPECT_STREQ(p.code, "abcdef");
         EXPECT_EQ(std::string(s.title), huge.substr(0, 5));
       }},
      {"a fixed field holds a character that just fits",
       "<code>abcd\xE4\xB8\xAD</code><title>ab\xE4\xB8\xAD</title>",
       [](const Probe& p, const ProbeStore& s) {
         EXPECT_STREQ(p.code, "abcd\xE4\xB8\xAD");
         EXPECT_STREQ(s.title, "ab\xE4\xB8\xAD");
       }},
      {"a repeated element replaces the earlier value",
       "<title>one</title><photo>AQID</photo><title>two</title><photo>BAU=</photo>",
       [](const Probe& p, const ProbeStore& s) {
         EXPECT_EQ(text_of(p.title), "two");
         EXPECT_STREQ(s.title, "two");
         ASSERT_EQ(p.photo_len, 2);
         EXPECT_EQ(p.photo[0], 4);
         EXPECT_EQ(p.photo[1], 5);
       }},
      {"empty elements: empty text, no bytes",
       "<title/><photo></photo><entry_num>1</entry_num><entries/>",
       [](const Probe& p, const ProbeStore&) {
         EXPECT_EQ(text_of(p.title), "");
         EXPECT_EQ(p.photo, nullptr);
         EXPECT_EQ(p.photo_len, 0);
         EXPECT_EQ(p.entry_count, 0);
       }},
      {"the hook reads its own rule, unknown elements are skipped",
       "<flag>2x</flag><unknown><title>inner</title></unknown><kind>9</kind>",
       [](const Probe& p, const ProbeStore&) {
         EXPECT_EQ(p.flag, 2);
         EXPECT_EQ(p.title, nullptr) << "only direct children are read";
       }},
      {"markup in an element's text is its text", "<title>a<b>c</b>d</title><flag>9</flag>",
       [](const Probe& p, const ProbeStore&) {
         EXPECT_EQ(text_of(p.title), "acd");
         EXPECT_EQ(p.flag, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed parsed(c.children);
    EXPECT_EQ(parsed.result, 0);
    c.check(*parsed.probe, parsed.store);
  }
}

TEST(FamilyWalk, StoreLearnsTheReplyWithoutARecord) {
  ProbeStore store{};
  const kv::dm::XmlDoc doc =
      kv::dm::parse_reply("<Response><title>abc</title><level>4</level><flag>1</flag></Response>");
  EXPECT_EQ(kv::dm::parse_children(kProbeTable, kv::dm::response_root(doc.get()), nullptr, &store),
            0);
  EXPECT_STREQ(store.title, "abc");
  EXPECT_EQ(store.level, 4);
}

TEST(FamilyWalk, CopyIsDeepAndReleaseFreesEveryMember) {
  const Parsed parsed(
      "<title>T</title><code>abc</code><level>9</level><entry_num>2</entry_num>"
      "<entries><entry><name>n1</name><score>5</score></entry><entry/></entries>"
      "<photo>AQID</photo><flag>2</flag>");
  ASSERT_EQ(parsed.result, 0);
  const Probe& from = *parsed.probe;
  const ProbePtr copy(kv::dm::copy_record(kProbeTable, &from));
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(copy->title, from.title);
  EXPECT_EQ(text_of(copy->title), "T");
  EXPECT_STREQ(copy->code, "abc");
  EXPECT_EQ(copy->level, 9);
  ASSERT_EQ(copy->entry_count, 2);
  ASSERT_NE(copy->entries, from.entries);
  EXPECT_NE(copy->entries[0].name, from.entries[0].name);
  EXPECT_EQ(names_of(*copy), (std::vector<std::string>{"n1", "<null>"}));
  EXPECT_EQ(copy->entries[0].score, 5);
  ASSERT_EQ(copy->photo_len, 3);
  ASSERT_NE(copy->photo, from.photo);
  EXPECT_EQ(std::memcmp(copy->photo, from.photo, 3), 0);
  EXPECT_EQ(copy->flag, 0) << "a member no row describes is the hooks' business";

  EXPECT_EQ(kv::dm::copy_record(kProbeTable, static_cast<const Probe*>(nullptr)), nullptr);
  kv::dm::release_record<Probe>(kProbeTable, nullptr);
}

// Every allocation of the parse and the copy failing in turn: the walk says so and
// leaves nothing behind (what it had filled is released with the record).
TEST(FamilyWalk, EachFailedAllocationIsReportedAndNothingLeaks) {
  const kv::dm::XmlDoc doc = kv::dm::parse_reply(
      "<Response><title>T</title><code>abc</code><entry_num>2</entry_num><entries>"
      "<entry><name>n1</name></entry><entry><name>n2</name></entry></entries>"
      "<photo>AQID</photo></Response>");
  ASSERT_NE(kv::dm::response_root(doc.get()), nullptr);
  const std::uint64_t points = kv::test::expect_each_allocation_failure_reported([&] {
    ProbePtr probe(kv::dm::new_record(kProbeTable));
    if (probe == nullptr) return false;
    ProbeStore store{};
    if (kv::dm::parse_children(kProbeTable, kv::dm::response_root(doc.get()), probe.get(),
                               &store) != 0) {
      return false;
    }
    const ProbePtr copy(kv::dm::copy_record(kProbeTable, static_cast<const Probe*>(probe.get())));
    return copy != nullptr;
  });
  EXPECT_GE(points, 10u) << "texts, the list, its entries' names and the photo, twice";
}

}  // namespace
