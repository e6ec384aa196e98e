// The HTTP engine against the fake web side: bodies with any response code, empty
// bodies, the whole-transfer limit, the form parts, and termination of the current
// resource transfer through its own progress callback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "dm/dm_transport.h"
#include "dm/http_engine.h"
#include "foundation/clock.h"
#include "support/dm_fake_server.h"

namespace {

using kv::test::Bytes;
using kv::test::DmAnswer;
using kv::test::DmFakeServer;

struct Result {
  char* body = nullptr;
  int len = 0;
  long code = 0;
  ~Result() { std::free(body); }
};

class HttpEngine : public ::testing::Test {
 protected:
  void SetUp() override { kv::clock::set_time_scale(20); }
  void TearDown() override { kv::clock::set_time_scale(1); }
  DmFakeServer server_{DmFakeServer::Mode::http};
};

TEST_F(HttpEngine, PostParamDeliversWhateverTheServerSent) {
  const unsigned char frame[] = "000000050009mc=1;";
  struct Case {
    const char* name;
    DmAnswer answer;
    int rc;
    std::string body;  // "" means NULL
    long code;
  };
  const Case cases[] = {
      {"200 with a body", DmAnswer::bytes(Bytes{'o', 'k'}, 200), CURLE_OK, "ok", 200},
      {"404 with a body", DmAnswer::bytes(Bytes{'g', 'o', 'n', 'e'}, 404), CURLE_OK, "gone", 404},
      {"200 with an empty body", DmAnswer::bytes({}, 200), CURLE_OK, "", 200},
      {"silence past the limit", DmAnswer::of(DmAnswer::Kind::silence), CURLE_OPERATION_TIMEDOUT,
       "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_script([answer = c.answer](const kv::test::DmRequest&) { return answer; });
    Result r;
    EXPECT_EQ(
        HttpPostParam(server_.url().c_str(), frame, sizeof frame - 1, &r.body, &r.len, &r.code),
        c.rc);
    EXPECT_EQ(r.body != nullptr ? std::string(r.body, static_cast<std::size_t>(r.len)) : "",
              c.body);
    EXPECT_EQ(r.body == nullptr, c.body.empty());
    EXPECT_EQ(r.len, static_cast<int>(c.body.size()));
    EXPECT_EQ(r.code, c.code);
  }
}

TEST_F(HttpEngine, BodiesAreHeldUpToTheirTransfersLimit) {
  kv::clock::set_time_scale(1);  // the whole-transfer limit must not end a large body first
  const unsigned char frame[] = "000000050009mc=1;";
  struct Case {
    const char* name;
    enum { post, resource, picture } transfer;
    std::size_t size;
    int rc;  // of the parameter post; downloads report only the body
  };
  const Case cases[] = {
      {"a reply of the cap", Case::post, kv::dm::kMaxReplyBytes, CURLE_OK},
      {"a reply above the cap", Case::post, kv::dm::kMaxReplyBytes + 1, CURLE_WRITE_ERROR},
      {"a resource above the reply cap", Case::resource, kv::dm::kMaxReplyBytes + 1, CURLE_OK},
      {"a picture above the reply cap", Case::picture, kv::dm::kMaxReplyBytes + 1, CURLE_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_script(
        [size = c.size](const kv::test::DmRequest&) { return DmAnswer::bytes(Bytes(size, 'b')); });
    Result r;
    if (c.transfer == Case::resource) {
      HttpResourceDownload(server_.url().c_str(), "1000123", "digest", "2", "r77", "big", &r.body,
                           &r.len, &r.code);
    } else if (c.transfer == Case::picture) {
      HttpGet(server_.url().c_str(), &r.body, &r.len, &r.code);
    } else {
      EXPECT_EQ(
          HttpPostParam(server_.url().c_str(), frame, sizeof frame - 1, &r.body, &r.len, &r.code),
          c.rc);
    }
    if (c.rc == CURLE_OK) {
      ASSERT_NE(r.body, nullptr);
      EXPECT_EQ(static_cast<std::size_t>(r.len), c.size);
      EXPECT_EQ(std::strlen(r.body), c.size) << "terminated right after the body";
      EXPECT_EQ(r.code, 200);
    } else {
      EXPECT_EQ(r.body, nullptr);
      EXPECT_EQ(r.len, 0);
      EXPECT_EQ(r.code, 0);
    }
  }
}

TEST_F(HttpEngine, OnlyHttpAndHttpsAreSpoken) {
  Result r;
  const unsigned char frame[] = "x";
  EXPECT_EQ(HttpPostParam("file:///etc/passwd", frame, 1, &r.body, &r.len, &r.code),
            CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_EQ(r.body, nullptr);
  HttpGet("ftp://127.0.0.1/", &r.body, &r.len, &r.code);
  EXPECT_EQ(r.body, nullptr);
}

TEST_F(HttpEngine, FormsCarryTheirPartsInOrder) {
  server_.set_script([](const kv::test::DmRequest&) { return DmAnswer::bytes(Bytes{'1'}, 200); });
  const unsigned char data[] = {0x00, 0xFF, 0x10};
  Result upload;
  HttpResourceUpload(server_.url().c_str(), "1000123", "0123456789abcdef0123456789abcdef", "2",
                     "a.jpg", "note & <b>", data, sizeof data, &upload.body, &upload.len,
                     &upload.code);
  Result download;
  HttpResourceDownload(server_.url().c_str(), "1000123", "digest", "2", "r77", "small",
                       &download.body, &download.len, &download.code);
  Result file;
  HttpUploadFile(server_.url().c_str(), "p.png", data, sizeof data, &file.body, &file.len,
                 &file.code);
  Result get;
  HttpGet(server_.url().c_str(), &get.body, &get.len, &get.code);
  ASSERT_TRUE(server_.wait_requests(4));
  const auto requests = server_.requests();

  const auto order = [](const std::string& body, std::initializer_list<const char*> names) {
    std::size_t at = 0;
    for (const char* name : names) {
      const std::size_t found = body.find(std::string("name=\"") + name + "\"", at);
      if (found == std::string::npos) return false;
      at = found;
    }
    return true;
  };
  EXPECT_TRUE(
      order(requests[0].http_body, {"vexoid", "password", "contect", "dir", "restype", "upload"}));
  EXPECT_NE(requests[0].http_body.find("note & <b>"), std::string::npos);
  EXPECT_NE(requests[0].http_body.find("filename=\"a.jpg\""), std::string::npos);
  EXPECT_NE(
      requests[0].http_body.find(std::string(reinterpret_cast<const char*>(data), sizeof data)),
      std::string::npos);
  EXPECT_TRUE(
      order(requests[1].http_body, {"vexoid", "password", "resid", "restype", "dimension"}));
  EXPECT_NE(requests[0].http_body.find("filename=\"a.jpg\"\r\nContent-Type: image/jpeg\r\n"),
            std::string::npos);
  EXPECT_NE(requests[2].http_body.find(
                "name=\"FILE1\"; filename=\"p.png\"\r\nContent-Type: image/png\r\n"),
            std::string::npos);
  EXPECT_EQ(requests[3].http_head.rfind("GET ", 0), 0u);
  for (const Result* r : {&upload, &download, &file, &get}) {
    EXPECT_EQ(r->code, 200);
    ASSERT_NE(r->body, nullptr);
    EXPECT_STREQ(r->body, "1");
  }
}

TEST_F(HttpEngine, FilePartsTakeTheirTypeFromTheFileName) {
  server_.set_script([](const kv::test::DmRequest&) { return DmAnswer::bytes(Bytes{'1'}, 200); });
  struct Case {
    const char* file_name;
    const char* type;
  };
  const Case cases[] = {
      {"a.gif", "image/gif"},
      {"b.jpg", "image/jpeg"},
      {"c.JPEG", "image/jpeg"},
      {"d.png", "image/png"},
      {"e.svg", "image/svg+xml"},
      {"f.txt", "text/plain"},
      {"g.htm", "text/html"},
      {"h.html", "text/html"},
      {"i.pdf", "application/pdf"},
      {"j.xml", "application/xml"},
      {"k.amr", "application/octet-stream"},
      {"png", "application/octet-stream"},
      {"param", "application/octet-stream"},
  };
  const unsigned char data[] = {'x'};
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_name);
    Result r;
    HttpUploadFile(server_.url().c_str(), c.file_name, data, sizeof data, &r.body, &r.len, &r.code);
    ASSERT_TRUE(server_.wait_requests(++sent));
    const std::string part =
        std::string("filename=\"") + c.file_name + "\"\r\nContent-Type: " + c.type + "\r\n";
    EXPECT_NE(server_.requests().back().http_body.find(part), std::string::npos)
        << server_.requests().back().http_body;
  }
}

TEST_F(HttpEngine, TerminateEndsTheCurrentResourceTransfer) {
  HttpTerminateAll();            // nothing current: only the flag moves
  kv::clock::set_time_scale(1);  // the transfer's own 40 s limit lies past the wait below
  server_.set_script(
      [](const kv::test::DmRequest&) { return DmAnswer::of(DmAnswer::Kind::silence); });
  Result r;
  std::thread transfer([&] {
    HttpResourceDownload(server_.url().c_str(), "1000123", "digest", "2", "r77", "small", &r.body,
                         &r.len, &r.code);
  });
  const bool arrived = server_.wait_requests(1);
  EXPECT_TRUE(arrived);
  EXPECT_EQ(server_.connections(), 1);
  HttpTerminateAll();
  // Only the abort lets the client hang up within the wait: the server never answers.
  EXPECT_TRUE(arrived && server_.wait_peer_hangups(1));
  transfer.join();
  EXPECT_EQ(r.body, nullptr);
  EXPECT_EQ(r.code, 0);
}

}  // namespace
