// The TCP and HTTP transports against the fake centre: every way an exchange can fail
// ends in the error record the handlers expect, and what goes out is exactly the frame.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>

#include "dm/dm_frame.h"
#include "dm/dm_road.h"
#include "dm/dm_server_cfg.h"
#include "dm/dm_transport.h"
#include "dm_fixture.h"

namespace {

using kv::test::Bytes;
using kv::test::dm_response;
using kv::test::DmAnswer;
using Kind = DmAnswer::Kind;

const std::string kOkDocument = dm_response({{"dm_port", "8000"}});

Bytes frame_with_status(const std::string& status) {
  return kv::test::dm_reply_frame(status, kOkDocument);
}

class TcpFailures : public kv::test::DmService {};

// Through the whole road ("0009"), so the record is what slot 57 receives.
TEST_F(TcpFailures, EachFailureGivesItsErrorRecord) {
  const std::string gbk(kDmNetworkFailText);
  struct Case {
    const char* name;
    DmAnswer answer;
    int code;
    bool fail_text;
    int dm_port;
  };
  const Case cases[] = {
      {"silent past the first-byte limit", DmAnswer::of(Kind::silence), 1, false, 0},
      {"closed without a byte", DmAnswer::of(Kind::close), 1, false, 0},
      {"stalled after one byte", DmAnswer::of(Kind::stall), 1, true, 0},
      {"reply of exactly a header",
       DmAnswer::bytes(Bytes{'0', '0', '0', '0', '0', '0', '0', '0', '0', '2', '0', '0'}), 1, true,
       0},
      {"reply of five bytes", DmAnswer::bytes(Bytes{'0', '0', '0', '0', '0'}), 1, true, 0},
      {"status that is not four digits", DmAnswer::bytes(frame_with_status("02x0")), 1, true, 0},
      {"status with a sign", DmAnswer::bytes(frame_with_status("-200")), 1, true, 0},
      {"body that does not decipher", DmAnswer::bytes([] {
         Bytes b{'0', '0', '0', '0', '0', '0', '4', '0', '0',
                 '2', '0', '0', 'm', 'c', '=', '1', ';'};
         b.resize(52, 0x5A);
         return b;
       }()),
       1, true, 0},
      {"reply above the size cap", DmAnswer::bytes(Bytes(kv::dm::kMaxReplyBytes + 1, '0')), 1,
       false, 0},
      {"server status 431", DmAnswer::response("0431", kOkDocument), 1, false, 0},
      {"status digits 0000", DmAnswer::response("0000", kOkDocument), 1, false, 0},
      {"slow trickle still succeeds", DmAnswer::of(Kind::trickle), 0, false, 0},
      {"whole reply, connection kept open",
       [] {
         DmAnswer answer = DmAnswer::response("0200", kOkDocument);
         answer.kind = Kind::linger;
         return answer;
       }(),
       0, false, 8000},
      {"status 0200 succeeds", DmAnswer::response("0200", kOkDocument), 0, false, 8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_script([answer = c.answer](const kv::test::DmRequest&) { return answer; });
    const kv::test::ServerCfgCall call = server_cfg_round();
    EXPECT_EQ(call.error.code, c.code);
    EXPECT_EQ(call.error.text.has_value(), c.fail_text);
    if (c.fail_text && call.error.text) {
      EXPECT_EQ(*call.error.text, gbk);
    }
    EXPECT_EQ(call.dm_port, c.dm_port);
  }
}

TEST_F(TcpFailures, RefusedPortAndStoppedServiceFailBeforeAnyReply) {
  const kv::test::RefusedPort refused;
  start(refused.port());
  kv::test::ServerCfgCall call = server_cfg_round();
  EXPECT_EQ(call.error.code, 1);
  EXPECT_FALSE(call.error.text);

  start(server_.port());
  dm_stop();
  call = server_cfg_round();
  EXPECT_EQ(call.error.code, 1);
  EXPECT_FALSE(call.error.text);
  EXPECT_EQ(server_.connections(), 0);
}

int open_descriptors() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                        std::filesystem::directory_iterator()));
}

// A name under ".invalid", which no resolver answers; its empty label cannot even be put
// into a DNS query, so the lookup fails without sending anything off the machine. Short
// enough for the 31-byte host fields.
const std::string kUnresolvable = "centre..invalid";

TEST_F(TcpFailures, AnUnresolvableHostFailsBeforeAnySocket) {
  const int before = open_descriptors();
  dm_init(kUnresolvable.c_str(), server_.port());
  t_dm_callbacks table{};
  table.On_ServerCfgGet = kv::test::record_server_cfg;
  dm_register_callbacks(table);
  dm_set_account(kv::test::kUser, kv::test::kPassword);
  kv::test::ServerCfgCall call = server_cfg_round();
  EXPECT_EQ(call.error.code, 1);
  EXPECT_FALSE(call.error.text);

  dm_set_server(kUnresolvable.c_str(), server_.port());
  kv::dm::Outcome outcome;
  kv::dm::road_exchange(*kv::dm::request_type(DM_OT_Contact_Get), "<Request/>", outcome);
  EXPECT_EQ(outcome.error.code(), 1);
  EXPECT_EQ(outcome.error.get().text, nullptr);

  EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));
  EXPECT_EQ(server_.connections(), 0);
  EXPECT_EQ(open_descriptors(), before);
}

struct Reply {
  t_dm_error_code error{7, 7, nullptr};
  int status = -1;
  char* document = nullptr;
  ~Reply() { std::free(document); }
};

TEST_F(TcpFailures, ArgumentsAreCheckedBeforeTheNetwork) {
  {
    SCOPED_TRACE("no error record");
    char* document = nullptr;
    int status = 0;
    dm_DmTcpPost("0009", "<a/>", &document, &status, nullptr, "127.0.0.1", server_.port(), nullptr,
                 nullptr);
    EXPECT_EQ(document, nullptr);
  }
  struct Case {
    const char* name;
    const char* code;
    const char* document;
    const char* room;
  };
  dm_set_account("", "");
  const Case cases[] = {
      {"no document", "0009", nullptr, nullptr},
      {"room query 6004 without the user id", "6004", nullptr, nullptr},
      {"room query 6002 without a room", "6002", nullptr, nullptr},
      {"room query 6008 with an empty room", "6008", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply;
    int count = 0;
    dm_DmTcpPost(c.code, c.document, &reply.document, &reply.status, &reply.error, "127.0.0.1",
                 server_.port(), c.room, &count);
    EXPECT_EQ(reply.error.code, 1);
    EXPECT_EQ(reply.error.text, nullptr);
    EXPECT_EQ(reply.document, nullptr);
  }
  EXPECT_EQ(server_.connections(), 0);
}

TEST_F(TcpFailures, RoomQueryIsSixteenPlainBytes) {
  server_.set_script([](const kv::test::DmRequest&) {
    return DmAnswer::bytes(Bytes{'6', '0', '0', '3'});
  });
  Reply reply;
  int count = -1;
  dm_DmTcpPost("6002", nullptr, &reply.document, &reply.status, &reply.error, "127.0.0.1",
               server_.port(), "98765432109", &count);
  EXPECT_EQ(reply.error.code, 0);
  EXPECT_EQ(count, 0) << "no room parser installed yet";
  ASSERT_TRUE(server_.wait_requests(1));
  const auto request = server_.requests().front();
  const std::string packet = request.header + std::string(request.body.begin(), request.body.end());
  EXPECT_EQ(packet, std::string("6002\0\0"
                                "9876543210",
                                16));
}

TEST(DmFrame, RequestFrameCarriesLengthCodeAndCipher) {
  const std::string document(100, 'd');
  const auto frame = kv::dm::build_frame("0020", document);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), 145u);
  EXPECT_EQ(std::string(frame->begin(), frame->begin() + 12), "000001330020");
  const auto plain = kv::test::mc_decipher(std::span(*frame).subspan(12), kv::msg_codec_settings());
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->begin(), plain->begin() + 100), document);
  EXPECT_FALSE(kv::dm::build_frame("020", document));
  EXPECT_FALSE(kv::dm::build_frame("0020", ""));
}

TEST(DmFrame, StatusIsExactlyFourDigits) {
  struct Case {
    const char* bytes;
    std::optional<int> status;
  };
  const Case cases[] = {{"000000000200", 200},
                        {"000000000431", 431},
                        {"000000000000", 0},
                        {"00000000 200", std::nullopt},
                        {"000000002x00", std::nullopt},
                        {"00000000020", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::string text(c.bytes);
    EXPECT_EQ(kv::dm::reply_status(
                  std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())),
              c.status);
  }
}

TEST(DmFrame, ResponseParseCopiesTheDocumentBehindTheHeader) {
  int status = -1;
  char* document = nullptr;
  const std::string frame = "123456780200<Response/>";
  dm_Util_DmResponseParse(reinterpret_cast<const unsigned char*>(frame.data()),
                          static_cast<int>(frame.size()), &status, &document);
  ASSERT_NE(document, nullptr);
  EXPECT_EQ(status, 200);
  EXPECT_STREQ(document, "<Response/>");
  std::free(document);

  status = -1;
  document = nullptr;
  dm_Util_DmResponseParse(reinterpret_cast<const unsigned char*>(frame.data()), 11, &status,
                          &document);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(document, nullptr);
}

class HttpPost : public kv::test::DmService {
 protected:
  HttpPost() : DmService(kv::test::DmFakeServer::Mode::http) {}
  // No case here waits for a limit; the megabyte post must not race a scaled one
  // on a slow (sanitized) build.
  void SetUp() override {
    DmService::SetUp();
    kv::clock::set_time_scale(1);
  }
};

TEST_F(HttpPost, FrameGoesAsParamPartAndTheBodyStatusCounts) {
  const std::string big(1100 * 1024, 'x');  // large enough for Expect: 100-continue
  struct Case {
    const char* name;
    std::string document;
    DmAnswer answer;
    int code;
    int status;
    bool has_document;
  };
  DmAnswer not_found = DmAnswer::bytes(frame_with_status("0200"), 404);
  DmAnswer empty_ok = DmAnswer::bytes({}, 200);
  DmAnswer short_body =
      DmAnswer::bytes(Bytes{'0', '0', '0', '0', '0', '0', '0', '0', '0', '2', '0', '0'}, 200);
  const Case cases[] = {
      {"200 with a framed reply", "<Request><mc>1</mc></Request>",
       DmAnswer::response("0200", kOkDocument), 0, 200, true},
      {"404 whose body says 0200", "<Request><mc>1</mc></Request>", not_found, 0, 200, true},
      {"framed 0456 status", "<Request><mc>1</mc></Request>",
       DmAnswer::response("0456", kOkDocument), 0, 456, true},
      {"large request", "<Request><mc>1</mc><v>" + big + "</v></Request>",
       DmAnswer::response("0200", kOkDocument), 0, 200, true},
      {"empty body", "<Request/>", empty_ok, 1, -1, false},
      {"body of only a header", "<Request/>", short_body, 0, 200, false},
      {"connection closed", "<Request/>", DmAnswer::of(Kind::close), 1, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_script([answer = c.answer](const kv::test::DmRequest&) { return answer; });
    const std::size_t before = server_.requests().size();
    Reply reply;
    dm_DmHttpPost(server_.url().c_str(), "0322", c.document.c_str(), &reply.document, &reply.status,
                  &reply.error);
    EXPECT_EQ(reply.error.code, c.code);
    EXPECT_EQ(reply.error.text, nullptr);
    if (c.code == 0) {
      EXPECT_EQ(reply.status, c.status);
    }
    EXPECT_EQ(reply.document != nullptr, c.has_document);
    if (reply.document != nullptr) {
      EXPECT_EQ(std::string(reply.document), kOkDocument);
    }

    ASSERT_TRUE(server_.wait_requests(before + 1));
    const auto request = server_.requests().back();
    EXPECT_EQ(request.code, "0322");
    EXPECT_NE(request.part_headers.find("filename=\"param\""), std::string::npos)
        << request.part_headers;
    EXPECT_EQ(request.document, c.document);
    if (c.document.size() > 2048) {
      EXPECT_NE(request.http_head.find("Expect: 100-continue"), std::string::npos)
          << request.http_head;
    }
  }
}

TEST_F(HttpPost, StoppedServiceSendsNothing) {
  dm_stop();
  Reply reply;
  dm_DmHttpPost(server_.url().c_str(), "0322", "<Request/>", &reply.document, &reply.status,
                &reply.error);
  EXPECT_EQ(reply.error.code, 1);
  EXPECT_EQ(server_.connections(), 0);
}

}  // namespace
