// The pieces of the core that need no network: the password digest, the account's
// fields, the slot table and the request documents.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <string>

#include "dm/dm_core.h"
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
