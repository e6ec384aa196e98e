// The pieces of the core that need no network: the password digest, the account's
// fields, the request-type table and the request documents.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <string>
#include <vector>

#include "dm/dm_core.h"
#include "dm/dm_request_types.h"
#include "dm/dm_slots.h"
#include "dm/dm_xml.h"
#include "foundation/md5_hex.h"

namespace {

TEST(DmAccount, DigestIsLowerCaseHexOfThePassword) {
  struct Case {
    const char* password;
    const char* md5;
  };
  const Case cases[] = {{"", "d41d8cd98f00b204e9800998ecf8427e"},
                        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
                        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    dm_set_account("1000123", c.password);
    const kv::dm::Account account = kv::dm::account();
    EXPECT_EQ(account.password_md5, c.md5);
    EXPECT_EQ(account.password, c.password);
  }
}

TEST(DmAccount, LongTextsAreCutToWholeCharactersAndInitForgetsThem) {
  const std::string long_id(40, '7');
  std::string long_pw;
  for (int i = 0; i < 16; ++i) long_pw += "\xE5\xAF\x86";  // 48 bytes of three-byte characters
  dm_set_account(long_id.c_str(), long_pw.c_str());
  const kv::dm::Account account = kv::dm::account();
  EXPECT_EQ(account.vexoid, long_id.substr(0, 31));
  EXPECT_EQ(account.password, long_pw.substr(0, 30));
  EXPECT_EQ(account.password_md5, kv::md5_hex(long_pw.substr(0, 30)));
  EXPECT_TRUE(account.known());

  const std::string long_host = std::string(30, 'h') + "\xE4\xB8\xAD";
  dm_init(long_host.c_str(), 6000);
  const kv::dm::Account forgotten = kv::dm::account();
  EXPECT_EQ(forgotten.vexoid, "");
  EXPECT_EQ(forgotten.password, "");
  EXPECT_EQ(forgotten.password_md5, kv::md5_hex(long_pw.substr(0, 30))) << "the digest stays";
  EXPECT_EQ(kv::dm::centre().host, std::string(30, 'h'));
  EXPECT_EQ(kv::dm::centre().port, 6000);
  dm_init("127.0.0.1", 1);
  EXPECT_EQ(kv::dm::centre().host, "127.0.0.1");
  dm_stop();
}

TEST(DmFailureText, IsTheGbkSpellingOfNetworkAccessFailed) {
  iconv_t to_utf8 = iconv_open("UTF-8", "GBK");
  ASSERT_NE(to_utf8, reinterpret_cast<iconv_t>(-1));
  std::string gbk(kDmNetworkFailText);
  char out[64] = {};
  char* in_at = gbk.data();
  char* out_at = out;
  std::size_t in_left = gbk.size();
  std::size_t out_left = sizeof out - 1;
  EXPECT_NE(iconv(to_utf8, &in_at, &in_left, &out_at, &out_left), static_cast<std::size_t>(-1));
  iconv_close(to_utf8);
  EXPECT_EQ(in_left, 0u);
  EXPECT_STREQ(out, "\u7F51\u7EDC\u8BBF\u95EE\u5931\u8D25");
}

TEST(DmRequestTypes, EveryRowIsWellFormed) {
  int with_code = 0;
  for (int type = -1; type <= kDmOperationCount; ++type) {
    SCOPED_TRACE(type);
    const kv::dm::RequestType* row = kv::dm::request_type(type);
    if (type < 0 || type >= kDmOperationCount) {
      EXPECT_EQ(row, nullptr);
      continue;
    }
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->type, type);
    EXPECT_LT(row->slot, kDmCallbackSlots);
    if (row->code != nullptr) {
      ++with_code;
      ASSERT_EQ(std::strlen(row->code), 4u);
      for (int i = 0; i < 4; ++i) EXPECT_TRUE(row->code[i] >= '0' && row->code[i] <= '9');
    }
  }
  EXPECT_EQ(with_code, kDmOperationCount - 2)
      << "only 50 (several codes) and 61 (no type) lack one";
  const kv::dm::RequestType* cfg = kv::dm::request_type(DM_OT_ServerCfg_Get);
  EXPECT_STREQ(cfg->code, "0009");
  EXPECT_EQ(cfg->destination, kv::dm::Destination::centre);
  EXPECT_EQ(cfg->slot, 57);
  EXPECT_NE(cfg->family, nullptr);
}

void slot_a(t_dm_error) {}
void slot_b(t_dm_error, t_dm_userinfo*) {}
void slot_c(t_dm_error, t_dm_server_cfg*, int) {}
void slot_d(t_dm_error, int) {}

// The table's fields lie in slot order; each number must read its own field and no other.
TEST(DmSlots, EveryNumberReadsItsOwnField) {
  constexpr int kSlotCount = 68;
  for (int slot = 0; slot < kSlotCount; ++slot) {
    SCOPED_TRACE(slot);
    t_dm_callbacks table{};
    const std::size_t at = static_cast<std::size_t>(slot) * sizeof(kv::dm::AnySlot);
    ASSERT_LE(at + sizeof(kv::dm::AnySlot), sizeof table);
    const auto marker = reinterpret_cast<kv::dm::AnySlot>(slot_a);
    std::memcpy(reinterpret_cast<unsigned char*>(&table) + at, &marker, sizeof marker);
    for (int other = 0; other < kSlotCount; ++other) {
      EXPECT_EQ(kv::dm::slot_pointer(table, other), other == slot ? marker : nullptr) << other;
    }
  }
}

TEST(DmSlots, ARowsSlotNumberReachesThatSlotOfTheTable) {
  t_dm_callbacks table{};
  table.On_UserInfoRegister = slot_b;
  table.On_UserInfoUnregister = slot_a;
  table.On_ServerCfgGet = slot_c;
  table.On_LocationReport = slot_d;
  struct Case {
    int slot;
    kv::dm::AnySlot expected;
  };
  const Case cases[] = {
      {0, reinterpret_cast<kv::dm::AnySlot>(slot_b)},
      {1, reinterpret_cast<kv::dm::AnySlot>(slot_a)},
      {2, nullptr},
      {56, nullptr},
      {57, reinterpret_cast<kv::dm::AnySlot>(slot_c)},
      {58, nullptr},
      {67, reinterpret_cast<kv::dm::AnySlot>(slot_d)},
      {-1, nullptr},
      {68, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    EXPECT_EQ(kv::dm::slot_pointer(table, c.slot), c.expected);
  }
}

// How each family judges a status other than 200 and a reply without a document,
// written out from the families' own rules rather than read back from the table.
TEST(DmRequestTypes, EveryRowJudgesFailuresAsItsFamilyDoes) {
  using kv::dm::MissingReply;
  using kv::dm::StatusPolicy;
  struct Family {
    const char* name;
    std::vector<int> types;
    StatusPolicy on_status;
    MissingReply on_missing;
  };
  const Family families[] = {
      {"user information",
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       StatusPolicy::code_status,
       MissingReply::text},
      {"contacts",
       {13, 32, 33, 34, 35, 36, 37, 38, 39, 40, 42},
       StatusPolicy::code_one,
       MissingReply::text},
      {"tags", {14, 15}, StatusPolicy::code_one, MissingReply::text},
      {"gifts", {16, 18, 19, 20, 21, 22}, StatusPolicy::code_status, MissingReply::text},
      {"trial gift", {17}, StatusPolicy::status_then_info, MissingReply::text},
      {"resources", {23, 24, 25, 26}, StatusPolicy::code_status, MissingReply::text},
      {"notes and news", {27, 28, 29, 30}, StatusPolicy::code_status, MissingReply::no_text},
      {"location", {31}, StatusPolicy::code_status, MissingReply::text},
      {"preference tree", {43}, StatusPolicy::code_status, MissingReply::text},
      {"version", {44}, StatusPolicy::code_one, MissingReply::text},
      {"notices and messages", {45, 46}, StatusPolicy::code_one, MissingReply::text},
      {"room lists and modify", {47, 49, 53, 58}, StatusPolicy::parse_info, MissingReply::text},
      {"room changes", {48, 54, 55, 56, 57}, StatusPolicy::code_status, MissingReply::text},
      {"server configuration", {51}, StatusPolicy::code_one, MissingReply::text},
      {"room members", {52}, StatusPolicy::code_one, MissingReply::text},
      {"notice boards", {59, 60}, StatusPolicy::code_status, MissingReply::text},
      {"private rooms", {62, 63, 64, 65}, StatusPolicy::code_status, MissingReply::text},
  };
  int covered = 0;
  for (const Family& family : families) {
    for (const int type : family.types) {
      SCOPED_TRACE(std::string(family.name) + " " + std::to_string(type));
      const kv::dm::RequestType* row = kv::dm::request_type(type);
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(row->on_status, family.on_status);
      EXPECT_EQ(row->on_missing, family.on_missing);
      ++covered;
    }
  }
  EXPECT_EQ(covered, kDmOperationCount - 3) << "41 and 61 send nothing, 50 is a plain query";
}

TEST(DmRequestDocument, UserTextStaysTextAndAbsentValuesAddNothing) {
  kv::dm::RequestDocument document;
  document.add("vexoid", "1&2");
  document.add("password", "</password><admin>1</admin>");
  document.add("version", nullptr);
  document.add("flag", 1);
  const std::string text = document.serialise();
  EXPECT_EQ(
      text,
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Request><mc>1</mc><vexoid>1&amp;2</vexoid>"
      "<password>&lt;/password&gt;&lt;admin&gt;1&lt;/admin&gt;</password><flag>1</flag></"
      "Request>\n");

  const kv::dm::XmlDoc doc = kv::dm::parse_reply(text.c_str());
  EXPECT_EQ(kv::dm::response_root(doc.get()), nullptr) << "a Request is not a Response";
}

TEST(DmReplyDocument, ChildrenAreWalkedInOrderAndOutsideEntitiesStayUnread) {
  const char* text =
      "<?xml version=\"1.0\"?><!DOCTYPE Response [<!ENTITY e SYSTEM \"file:///etc/hostname\">]>"
      "<Response> <a>1</a> <b>&e;</b><c>x7</c></Response>";
  const kv::dm::XmlDoc doc = kv::dm::parse_reply(text);
  const xmlNode* root = kv::dm::response_root(doc.get());
  ASSERT_NE(root, nullptr);
  std::string seen;
  kv::dm::for_each_element(root, [&](const xmlNode* child) {
    seen += reinterpret_cast<const char*>(child->name);
    seen += "=" + std::to_string(kv::dm::node_number(child)) + ";";
  });
  EXPECT_EQ(seen, "a=1;b=0;c=0;");
  EXPECT_EQ(
      kv::dm::node_text(xmlNextElementSibling(xmlFirstElementChild(const_cast<xmlNode*>(root)))),
      "");
  EXPECT_EQ(kv::dm::parse_reply(nullptr), nullptr);
  EXPECT_EQ(kv::dm::parse_reply("<Response>"), nullptr);
}

}  // namespace
