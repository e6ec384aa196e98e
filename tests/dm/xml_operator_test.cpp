// The instant-message bodies: what the builder writes (read back by libxml2 itself and,
// for one body of each kind, byte for byte), what the parser takes from bodies that
// peers send, hostile ones included, and the type codes pinned from their list.
#include "dm/xml_operator.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dm/dm_core.h"
#include "foundation/mem.h"
#include "support/loopback.h"

namespace {

struct FreeText {
  void operator()(char* text) const { std::free(text); }
};
using Built = std::unique_ptr<char, FreeText>;

// The element children of a document's root as "name=text|name=text", read by libxml2
// alone, with the root's name in front: "message:vexoid=1001|photo=".
std::string children_of(const char* document) {
  if (document == nullptr) return "(null)";
  xmlDoc* doc = xmlReadMemory(document, static_cast<int>(std::strlen(document)), nullptr, nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) return "(not XML)";
  const xmlNode* root = xmlDocGetRootElement(doc);
  std::string out = reinterpret_cast<const char*>(root->name);
  out += ":";
  for (xmlNode* child = xmlFirstElementChild(const_cast<xmlNode*>(root)); child != nullptr;
       child = xmlNextElementSibling(child)) {
    xmlChar* text = xmlNodeGetContent(child);
    if (out.back() != ':') out += "|";
    out += reinterpret_cast<const char*>(child->name);
    out += "=";
    out += reinterpret_cast<const char*>(text);
    xmlFree(text);
  }
  xmlFreeDoc(doc);
  return out;
}

// The nine outputs of the parser, each starting at a mark that tells "not set" apart from
// any text the parser could have made.
class Parsed {
 public:
  enum Field { sessioncode, content, vexoid, displayname, photo, date, croomid, croomname, fields };

  Parsed() { texts_.fill(unset()); }
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;
  ~Parsed() {
    for (char* text : texts_) {
      if (text != unset()) KV_FREE(text);
    }
  }

  // From a buffer of exactly the body's bytes, with no NUL after them.
  bool parse(std::string_view body) {
    const std::vector<char> arrived(body.begin(), body.end());
    return xmlOperator_parseMessage(arrived.data(), arrived.size(), &texts_[sessioncode], &type_,
                                    &texts_[content], &texts_[vexoid], &texts_[displayname],
                                    &texts_[photo], &texts_[date], &texts_[croomid],
                                    &texts_[croomname]);
  }
  void parse_text(const char* body) {
    xmlOperator_parseMessage(body, &texts_[sessioncode], &type_, &texts_[content], &texts_[vexoid],
                             &texts_[displayname], &texts_[photo], &texts_[date], &texts_[croomid],
                             &texts_[croomname]);
  }

  std::optional<std::string> operator[](Field field) const {
    if (texts_[field] == unset()) return std::nullopt;
    return std::string(texts_[field]);
  }
  std::optional<int> type() const {
    return type_ == kUnsetType ? std::nullopt : std::optional<int>(type_);
  }
  bool nothing_set() const {
    for (const char* text : texts_) {
      if (text != unset()) return false;
    }
    return type_ == kUnsetType;
  }
  std::size_t longest() const {
    std::size_t longest = 0;
    for (const char* text : texts_) {
      if (text != unset()) longest = std::max(longest, std::strlen(text));
    }
    return longest;
  }
  bool any_holds(std::string_view needle) const {
    for (const char* text : texts_) {
      if (text != unset() && std::string_view(text).find(needle) != std::string_view::npos) {
        return true;
      }
    }
    return false;
  }

 private:
  static constexpr int kUnsetType = -12345;
  static char* unset() {
    static char mark;
    return &mark;
  }
  std::array<char*, fields> texts_{};
  int type_ = kUnsetType;
};

using F = Parsed::Field;
using Text = std::optional<std::string>;
const Text none = std::nullopt;

class XmlOperator : public ::testing::Test {
 protected:
  // As in the running engine: libxml2 allocates with malloc, so built text goes to free.
  static void SetUpTestSuite() { dm_init("127.0.0.1", 1); }
  static void TearDownTestSuite() { dm_stop(); }
};

// Building: the edge cases, then every type's elements.

TEST_F(XmlOperator, BuiltMessageHoldsTheElementsOfItsType) {
  struct Case {
    const char* name;
    int type;
    const char* code;
    const char* content;
    const char* vexoid;
    const char* displayname;
    const char* photo;
    const char* children;
  };
  // clang-format off
  const Case cases[] = {
      {"relation invite with content", 5, "c1", "hi", "1001", "Ann", "p9",
       "message:vexoid=1001|displayname=Ann|photo=p9|type=RELATION_INVITE|content=hi"},
      {"message without content", 1, "c1", nullptr, "1001", "Ann", "p9",
       "message:vexoid=1001|displayname=Ann|photo=p9|type=MESSAGE|sessioncode=c1"},
      {"absent texts give empty elements", 2, nullptr, "x", nullptr, nullptr, nullptr,
       "message:vexoid=|displayname=|photo=|type=IPA|sessioncode=|content=x"},
      {"empty content is still content", 4, "c1", "", "1001", "Ann", "p9",
       "message:vexoid=1001|displayname=Ann|photo=p9|type=ACTION|sessioncode=c1|content="},
      {"relation accept, nothing but the sender", 6, nullptr, nullptr, "1001", "Ann", nullptr,
       "message:vexoid=1001|displayname=Ann|photo=|type=RELATION_ACCEPT"},
      {"channel apply is never built", 8, "c1", "hi", "1001", "Ann", "p9",
       "message:vexoid=1001|displayname=Ann|photo=p9|content=hi"},
      {"news is never built", 10, "c1", "hi", "1001", "Ann", "p9",
       "message:vexoid=1001|displayname=Ann|photo=p9|content=hi"},
      {"type 0", 0, "c1", "hi", "1001", "Ann", "p9",
       "message:vexoid=1001|displayname=Ann|photo=p9|content=hi"},
      {"negative type", -1, "c1", "hi", "1001", "Ann", "p9",
       "message:vexoid=1001|displayname=Ann|photo=p9|content=hi"},
      {"type past the list", 11, "c1", "hi", "1001", "Ann", "p9",
       "message:vexoid=1001|displayname=Ann|photo=p9|content=hi"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Built body(
        xmlOperator_buildMessage(c.type, c.code, c.content, c.vexoid, c.displayname, c.photo));
    EXPECT_EQ(children_of(body.get()), c.children);
  }
}

TEST_F(XmlOperator, BuiltBodiesAreExactlyTheseBytes) {
  const Built accept(xmlOperator_buildMessage(6, nullptr, nullptr, "1001", "Ann", nullptr));
  ASSERT_NE(accept, nullptr);
  EXPECT_STREQ(accept.get(),
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<message><vexoid>1001</vexoid><displayname>Ann</displayname><photo/>"
               "<type>RELATION_ACCEPT</type></message>\n");

  const char* const uris[] = {"sip:1001@poc.example", "sip:1002@poc.example"};
  const Built lists(xmlOperator_buildResourceLists(uris, 2));
  ASSERT_NE(lists, nullptr);
  EXPECT_STREQ(lists.get(),
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\" "
               "xmlns:oma=\"urn:oma:params:ns:resource-list:oma-uriusage\"><list>"
               "<entry uri=\"sip:1001@poc.example\"/><entry uri=\"sip:1002@poc.example\"/>"
               "</list></resource-lists>\n");
}

// The type codes as their list gives them: name, code, "type" text, whether the builder
// writes the type, and whether "sessioncode" goes with it.
TEST_F(XmlOperator, TypeCodesFollowTheirList) {
  struct Row {
    const char* name;
    int constant;
    int code;
    const char* text;
    bool built;
    bool sessioncode;
  };
  // clang-format off
  const Row rows[] = {
      {"XML_MESSAGE_TYPE_MESSAGE",         XML_MESSAGE_TYPE_MESSAGE,         1,  "MESSAGE",         true,  true},
      {"XML_MESSAGE_TYPE_IPA",             XML_MESSAGE_TYPE_IPA,             2,  "IPA",             true,  true},
      {"XML_MESSAGE_TYPE_PICTURE",         XML_MESSAGE_TYPE_PICTURE,         3,  "PICTURE",         true,  true},
      {"XML_MESSAGE_TYPE_ACTION",          XML_MESSAGE_TYPE_ACTION,          4,  "ACTION",          true,  true},
      {"XML_MESSAGE_TYPE_RELATION_INVITE", XML_MESSAGE_TYPE_RELATION_INVITE, 5,  "RELATION_INVITE", true,  false},
      {"XML_MESSAGE_TYPE_RELATION_ACCEPT", XML_MESSAGE_TYPE_RELATION_ACCEPT, 6,  "RELATION_ACCEPT", true,  false},
      {"XML_MESSAGE_TYPE_RELATION_REJECT", XML_MESSAGE_TYPE_RELATION_REJECT, 7,  "RELATION_REJECT", true,  false},
      {"XML_MESSAGE_TYPE_CHANNEL_APPLY",   XML_MESSAGE_TYPE_CHANNEL_APPLY,   8,  "CHANNEL_APPLY",   false, false},
      {"XML_MESSAGE_TYPE_CHANNEL_BLACK",   XML_MESSAGE_TYPE_CHANNEL_BLACK,   9,  "CHANNEL_BLACK",   false, false},
      {"XML_MESSAGE_TYPE_NEWS",            XML_MESSAGE_TYPE_NEWS,            10, "NEWS_UPDATE",     false, false},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.constant, row.code);
    EXPECT_EQ(xmlOperator_getMessageType(row.text), row.code);

    Parsed parsed;
    EXPECT_TRUE(parsed.parse(std::string("<message><type>") + row.text + "</type></message>"));
    EXPECT_EQ(parsed.type(), row.code);

    const Built body(xmlOperator_buildMessage(row.code, "c1", nullptr, "1001", "Ann", "p9"));
    std::string children = "message:vexoid=1001|displayname=Ann|photo=p9";
    if (row.built) children += std::string("|type=") + row.text;
    if (row.sessioncode) children += "|sessioncode=c1";
    EXPECT_EQ(children_of(body.get()), children);
  }

  struct Other {
    const char* text;
    int code;
  };
  const Other others[] = {
      {"PRESENT_SENT", 1}, {"news_update", 0}, {"message", 0}, {"MESSAGE ", 0}, {"", 0},
      {"SESSION", 0}};
  for (const Other& other : others) {
    SCOPED_TRACE(other.text);
    EXPECT_EQ(xmlOperator_getMessageType(other.text), other.code);
  }
  EXPECT_EQ(xmlOperator_getMessageType(nullptr), 0);
}

TEST_F(XmlOperator, TextsRoundTripThroughBuildAndParse) {
  const char* const texts[] = {
      "&",
      "<",
      "a<b>&c;",
      "\"double\" and 'single'",
      "]]>",
      "&amp; stays five characters",
      "</content><type>NEWS_UPDATE</type><content>",
      "\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\x96\xE7\x95\x8C",  // 你好，世界
      "ni\xC3\xB1o \xE2\x82\xAC \xF0\x9F\x98\x80",                     // niño € and an emoji
      "tab\tline\ncarriage\r",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const Built body(
        xmlOperator_buildMessage(XML_MESSAGE_TYPE_MESSAGE, text, text, text, text, text));
    ASSERT_NE(body, nullptr);
    Parsed parsed;
    ASSERT_TRUE(parsed.parse(body.get()));
    EXPECT_EQ(parsed.type(), XML_MESSAGE_TYPE_MESSAGE);
    for (const F field : {F::sessioncode, F::content, F::vexoid, F::displayname, F::photo}) {
      EXPECT_EQ(parsed[field], text) << "field " << field;
    }
  }

  const char* const uris[] = {"sip:a&b@x", "sip:\"q\"<x>@h", "sip:\xE4\xBD\xA0@h"};
  const Built lists(xmlOperator_buildResourceLists(uris, 3));
  xmlDoc* doc = xmlReadMemory(lists.get(), static_cast<int>(std::strlen(lists.get())), nullptr,
                              nullptr, XML_PARSE_NONET | XML_PARSE_NOBLANKS);
  ASSERT_NE(doc, nullptr);
  const xmlNode* list = xmlFirstElementChild(xmlDocGetRootElement(doc));
  std::vector<std::string> read;
  for (xmlNode* entry = xmlFirstElementChild(const_cast<xmlNode*>(list)); entry != nullptr;
       entry = xmlNextElementSibling(entry)) {
    xmlChar* uri = xmlGetProp(entry, reinterpret_cast<const xmlChar*>("uri"));
    read.emplace_back(reinterpret_cast<const char*>(uri));
    xmlFree(uri);
  }
  xmlFreeDoc(doc);
  EXPECT_EQ(read, std::vector<std::string>(std::begin(uris), std::end(uris)));
}

// A body that would not reach the peer as the text given is not built at all.
TEST_F(XmlOperator, TextsXmlCannotCarryBuildNothing) {
  struct Bad {
    const char* name;
    const char* text;
  };
  const Bad bad[] = {
      {"lone 0xFF", "a\xFF"},
      {"cut two-byte character", "a\xC3"},
      {"stray continuation", "\x80"},
      {"overlong slash", "\xC0\xAF"},
      {"overlong three-byte", "\xE0\x80\xAF"},
      {"surrogate", "\xED\xA0\x80"},
      {"past U+10FFFF", "\xF4\x90\x80\x80"},
      {"five-byte lead", "\xF8\x88\x80\x80\x80"},
      {"control character", "a\x01"},
      {"escape", "\x1B[0m"},
      {"U+FFFE", "\xEF\xBF\xBE"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_EQ(Built(xmlOperator_buildMessage(1, b.text, "x", "u", "d", "p")), nullptr);
    EXPECT_EQ(Built(xmlOperator_buildMessage(1, "c", b.text, "u", "d", "p")), nullptr);
    EXPECT_EQ(Built(xmlOperator_buildMessage(1, "c", "x", b.text, "d", "p")), nullptr);
    EXPECT_EQ(Built(xmlOperator_buildMessage(1, "c", "x", "u", b.text, "p")), nullptr);
    EXPECT_EQ(Built(xmlOperator_buildMessage(1, "c", "x", "u", "d", b.text)), nullptr);
    const char* const uris[] = {"sip:ok@h", b.text};
    EXPECT_EQ(Built(xmlOperator_buildResourceLists(uris, 2)), nullptr);
  }
}

TEST_F(XmlOperator, ResourceListsHoldOneEntryPerUriInOrder) {
  const char* const uris[] = {"sip:1002@h", "sip:1001@h", "sip:1003@h"};
  struct Case {
    const char* name;
    const char* const* uris;
    int count;
    const char* children;  // of "list"
  };
  const Case cases[] = {
      {"two", uris, 2, "list:entry=|entry="},
      {"three", uris, 3, "list:entry=|entry=|entry="},
      {"none", uris, 0, "list:"},
      {"none, no array", nullptr, 0, "list:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Built body(xmlOperator_buildResourceLists(c.uris, c.count));
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(children_of(body.get()), "resource-lists:list=");
    const std::string text(body.get());
    std::size_t at = 0;
    for (int i = 0; i < c.count; ++i) {
      at = text.find(std::string("<entry uri=\"") + uris[i] + "\"/>", at);
      EXPECT_NE(at, std::string::npos) << "entry " << i;
    }
    EXPECT_EQ(c.count == 0, text.find("<list/>") != std::string::npos);
  }

  const char* const with_null[] = {"sip:1001@h", nullptr};
  EXPECT_EQ(Built(xmlOperator_buildResourceLists(with_null, 2)), nullptr);
  EXPECT_EQ(Built(xmlOperator_buildResourceLists(uris, -1)), nullptr);
  EXPECT_EQ(Built(xmlOperator_buildResourceLists(nullptr, 1)), nullptr);
}

// Parsing: bodies as peers send them.

TEST_F(XmlOperator, ParsedBodiesSetWhatTheyCarry) {
  struct Case {
    const char* name;
    const char* body;
    bool read;
    std::optional<int> type;
    std::array<Text, Parsed::fields> texts;  // in the order of Parsed::Field
  };
  // clang-format off
  const Case cases[] = {
      {"full", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<message><vexoid>1001</vexoid>"
               "<displayname>Ann</displayname><photo>p9</photo><type>IPA</type>"
               "<sessioncode>c1</sessioncode><content>hi</content><date>2026-12-27 10:00</date>"
               "<croomid>r7</croomid><croomname>Hall</croomname></message>",
       true, 2, {"c1", "hi", "1001", "Ann", "p9", "2026-12-27 10:00", "r7", "Hall"}},
      {"carrying vexoid only", "<message><vexoid>1001</vexoid></message>",
       true, std::nullopt, {none, none, "1001", none, none, none, none, none}},
      {"absent fields stay unset", "<message><content>hi</content><type>MESSAGE</type></message>",
       true, 1, {none, "hi", none, none, none, none, none, none}},
      {"any order, other children skipped",
       "<message><extra>z</extra><content>hi</content><vexoid>1001</vexoid>"
       "<type>NEWS_UPDATE</type><Content>no</Content></message>",
       true, 10, {none, "hi", "1001", none, none, none, none, none}},
      {"unknown type text gives 0", "<message><type>news_update</type></message>",
       true, 0, {none, none, none, none, none, none, none, none}},
      {"empty elements give empty texts", "<message><content/><photo></photo></message>",
       true, std::nullopt, {none, "", none, none, "", none, none, none}},
      {"blank text between elements is dropped", "<message>\n  <vexoid>1001</vexoid>\n</message>",
       true, std::nullopt, {none, none, "1001", none, none, none, none, none}},
      {"text of nested elements", "<message><content>a<b>c</b>d</content></message>",
       true, std::nullopt, {none, "acd", none, none, none, none, none, none}},
      {"CDATA and references", "<message><content><![CDATA[<x>&]]>&lt;&#x4F60;</content></message>",
       true, std::nullopt, {none, "<x>&<\xE4\xBD\xA0", none, none, none, none, none, none}},
      {"declared Latin-1 comes out UTF-8",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><message><content>caf\xE9</content></message>",
       true, std::nullopt, {none, "caf\xC3\xA9", none, none, none, none, none, none}},
      {"root Message", "<Message><vexoid>1001</vexoid><type>IPA</type></Message>",
       false, std::nullopt, {}},
      {"root Response", "<Response><vexoid>1001</vexoid></Response>", false, std::nullopt, {}},
      {"message below the root", "<body><message><vexoid>1001</vexoid></message></body>",
       false, std::nullopt, {}},
      {"not XML", "hello", false, std::nullopt, {}},
      {"empty", "", false, std::nullopt, {}},
      {"unclosed", "<message><vexoid>1001</vexoid>", false, std::nullopt, {}},
      {"mismatched", "<message><vexoid>1001</photo></message>", false, std::nullopt, {}},
      {"two roots", "<message/><message/>", false, std::nullopt, {}},
      {"undeclared prefix", "<m:message><vexoid>1</vexoid></m:message>", false, std::nullopt, {}},
      {"invalid UTF-8", "<message><content>\xFF</content></message>", false, std::nullopt, {}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed parsed;
    EXPECT_EQ(parsed.parse(c.body), c.read);
    EXPECT_EQ(parsed.type(), c.type);
    for (std::size_t field = 0; field < Parsed::fields; ++field) {
      EXPECT_EQ(parsed[static_cast<F>(field)], c.texts[field]) << "field " << field;
    }
    if (!c.read) {
      EXPECT_TRUE(parsed.nothing_set());
    }
  }
}

TEST_F(XmlOperator, OnlyTheBytesThatArrivedAreRead) {
  const std::string document = "<message><vexoid>1001</vexoid></message>";
  {
    SCOPED_TRACE("what follows the length is not the body's");
    const std::string arrived = document + "<trailing>";
    const std::vector<char> buffer(arrived.begin(), arrived.end());
    Parsed parsed;
    char* vexoid = nullptr;
    EXPECT_TRUE(xmlOperator_parseMessage(buffer.data(), document.size(), nullptr, nullptr, nullptr,
                                         &vexoid, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_STREQ(vexoid, "1001");
    KV_FREE(vexoid);
  }
  for (std::size_t cut = 0; cut < document.size(); ++cut) {
    SCOPED_TRACE("cut to " + std::to_string(cut));
    Parsed parsed;
    EXPECT_FALSE(parsed.parse(std::string_view(document).substr(0, cut)));
    EXPECT_TRUE(parsed.nothing_set());
  }
  {
    SCOPED_TRACE("a NUL inside the length");
    Parsed parsed;
    EXPECT_FALSE(
        parsed.parse(std::string("<message><vexoid>10\0"
                                 "01</vexoid></message>",
                                 37)));
    EXPECT_TRUE(parsed.nothing_set());
  }
  {
    SCOPED_TRACE("the NUL-terminated form reads to the NUL");
    Parsed parsed;
    parsed.parse_text("<message><vexoid>1001</vexoid></message>");
    EXPECT_EQ(parsed[F::vexoid], "1001");
    Parsed from_null;
    from_null.parse_text(nullptr);
    EXPECT_TRUE(from_null.nothing_set());
  }
}

// Under asan the earlier copies would show as leaks.
TEST_F(XmlOperator, RepeatedElementsKeepTheLastAndFreeTheEarlier) {
  Parsed parsed;
  ASSERT_TRUE(parsed.parse(
      "<message><content>one</content><vexoid>a</vexoid><content>two</content>"
      "<type>IPA</type><vexoid>b</vexoid><type>NEWS_UPDATE</type><content>three</content>"
      "<date>d1</date><date/></message>"));
  EXPECT_EQ(parsed[F::content], "three");
  EXPECT_EQ(parsed[F::vexoid], "b");
  EXPECT_EQ(parsed.type(), XML_MESSAGE_TYPE_NEWS);
  EXPECT_EQ(parsed[F::date], "");
}

// Hostile bodies: entities stay unexpanded and nothing outside the body is opened,
// neither a file nor the network, whatever the document declares.
class XmlOperatorHostile : public XmlOperator {
 protected:
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() / ("kv_xml_operator_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    secret_ = (dir_ / "secret.txt").string();
    std::ofstream(secret_) << "FILE-CONTENT-LEAKED";
    dtd_ = (dir_ / "message.dtd").string();
    std::ofstream(dtd_) << "<!ENTITY e \"DTD-ENTITY-LEAKED\">";
    listener_ = kv::test::bind_loopback(SOCK_STREAM, &port_);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(listener_, 0);
    ASSERT_GE(stop_, 0);
    ASSERT_EQ(::listen(listener_, 8), 0);
    acceptor_ = std::thread([this] { accept_until_stopped(); });
  }
  void TearDown() override {
    if (acceptor_.joinable()) {
      const std::uint64_t one = 1;
      EXPECT_EQ(::write(stop_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
      acceptor_.join();
    }
    if (stop_ >= 0) ::close(stop_);
    if (listener_ >= 0) ::close(listener_);
    std::filesystem::remove_all(dir_);
  }

  std::string file_url(const std::string& path) const { return "file://" + path; }
  std::string http_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x.dtd"; }

  // Counts every connection and closes it at once, so a fetch that was tried ends at
  // once instead of waiting for an answer; the count is up before the fetch returns.
  void accept_until_stopped() {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) {
        connections_.fetch_add(1);
        ::close(connection);
      }
    }
  }

  std::filesystem::path dir_;
  std::string secret_;
  std::string dtd_;
  int listener_ = -1;
  int port_ = 0;
  int stop_ = -1;
  std::thread acceptor_;
  std::atomic<int> connections_{0};
};

int g_loader_calls = 0;
xmlParserInputPtr counting_loader(const char*, const char*, xmlParserCtxtPtr) {
  ++g_loader_calls;
  return nullptr;
}

TEST_F(XmlOperatorHostile, EntitiesStayUnexpandedAndNothingIsLoaded) {
  // A body whose content refers to an entity "e" that only the declaration could define.
  const auto with_doctype = [](const std::string& declaration) {
    return "<!DOCTYPE message " + declaration +
           "><message><vexoid>1001</vexoid><content>a&e;b</content></message>";
  };
  std::string laughs = "<!DOCTYPE message [<!ENTITY l0 \"lol\">";
  for (int i = 1; i <= 10; ++i) {
    laughs += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) laughs += "&l" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "]><message><vexoid>1001</vexoid><content>&l10;</content></message>";

  std::string deep_ok = "<message><content>";
  std::string deep_close;
  for (int i = 0; i < 200; ++i) {
    deep_ok += "<b>";
    deep_close += "</b>";
  }
  deep_ok += "x" + deep_close + "</content></message>";
  std::string too_deep = "<message><content>";
  for (int i = 0; i < 100000; ++i) too_deep += "<b>";

  const std::string big(1 << 20, 'a');

  struct Case {
    std::string name;
    std::string body;
    bool read;
    Text content;
    std::optional<int> type;
  };
  const Case cases[] = {
      {"internal entity", with_doctype("[<!ENTITY e \"INTERNAL-EXPANDED\">]"), true, "ab",
       std::nullopt},
      {"internal entity as the type",
       "<!DOCTYPE message [<!ENTITY t \"IPA\">]><message><type>&t;</type></message>", true, none,
       0},
      {"external entity, file", with_doctype("[<!ENTITY e SYSTEM \"" + file_url(secret_) + "\">]"),
       true, "ab", std::nullopt},
      {"external entity, network", with_doctype("[<!ENTITY e SYSTEM \"" + http_url() + "\">]"),
       true, "ab", std::nullopt},
      {"external subset, file", with_doctype("SYSTEM \"" + file_url(dtd_) + "\""), true, "ab",
       std::nullopt},
      {"external subset, network", with_doctype("SYSTEM \"" + http_url() + "\""), true, "ab",
       std::nullopt},
      {"external parameter entity (had it loaded, e would be declared)",
       with_doctype("[<!ENTITY % p SYSTEM \"" + file_url(dtd_) + "\"> %p;]"), false, none,
       std::nullopt},
      {"billion laughs", laughs, false, none, std::nullopt},
      {"200 levels of markup in the content", deep_ok, true, "x", std::nullopt},
      {"100000 levels", too_deep, false, none, std::nullopt},
      {"a megabyte of text", "<message><content>" + big + "</content></message>", true, big,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Parsed parsed;
      EXPECT_EQ(parsed.parse(c.body), c.read);
      // Compared whole but never printed: one case holds a megabyte.
      const Text content = parsed[F::content];
      EXPECT_TRUE(content == c.content)
          << "content of " << (content ? content->size() : 0) << " bytes";
      EXPECT_EQ(parsed.type(), c.type);
      if (c.read && c.content != big) {
        EXPECT_LT(parsed.longest(), 16U);
      }
      EXPECT_FALSE(parsed.any_holds("LEAKED"));
      EXPECT_FALSE(parsed.any_holds("lol"));
      EXPECT_EQ(connections_.load(), 0);
    }
    // Whatever the loader would fetch, it is never asked.
    g_loader_calls = 0;
    const xmlExternalEntityLoader previous = xmlGetExternalEntityLoader();
    xmlSetExternalEntityLoader(counting_loader);
    {
      Parsed parsed;
      (void)parsed.parse(c.body);
    }
    xmlSetExternalEntityLoader(previous);
    EXPECT_EQ(g_loader_calls, 0);
  }
}

}  // namespace
