// Picture transfers through the image worker against the scripted HTTP peer: the
// multipart upload as the peer parses it, the reply rules, downloads and their
// failures, the id sequence, terminate, and tasks queued around it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dm/dm_http.h"
#include "dm/http_engine.h"
#include "dm_transfer_fixture.h"
#include "foundation/mem.h"
#include "support/alloc_faults.h"

namespace {

using kv::test::hex_of;
using kv::test::PeerRequest;
using kv::test::TaskSeen;
using kv::test::transfer_log;

class Pictures : public kv::test::TransferService {};

TEST_F(Pictures, AnUploadIsOneFilePartAndItsReplyNamesThePicture) {
  const std::string picture = std::string("\xFF\xD8\xFF\x00 jpeg", 9) + std::string(3000, 'j');
  peer_.script({"url\thttp://img.example/pics/2026/a1.jpg", "url\thttp://img.example/t.log"});
  int id = -1;
  ASSERT_EQ(dm_image_upload(&id, "jpg", peer_.url("/up").c_str(),
                            reinterpret_cast<const unsigned char*>(picture.data()),
                            static_cast<int>(picture.size())),
            1);
  EXPECT_EQ(id, 1);
  int second = -1;
  ASSERT_EQ(dm_image_upload(&second, "trace.log", peer_.url("/up").c_str(),
                            reinterpret_cast<const unsigned char*>("x"), 1),
            1);
  EXPECT_EQ(second, 2);
  const std::vector<TaskSeen> done = completions(2);
  const std::vector<PeerRequest> requests = peer_.wait(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/up");
  ASSERT_EQ(requests[0].parts.size(), 1u);
  EXPECT_EQ(requests[0].parts[0].name, "FILE1");
  EXPECT_EQ(requests[0].parts[0].file_name, "Kestrivox.jpg");
  EXPECT_EQ(requests[0].parts[0].type, "image/jpeg");
  EXPECT_EQ(requests[0].parts[0].sha256, kv::test::sha256_hex(picture.data(), picture.size()));
  ASSERT_EQ(requests[1].parts.size(), 1u);
  EXPECT_EQ(requests[1].parts[0].file_name, "trace.log");

  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].slot, 61);
  EXPECT_EQ(done[0].result, 0);
  EXPECT_EQ(done[0].id, 1);
  EXPECT_EQ(done[0].is_upload, 1);
  EXPECT_EQ(done[0].status, 200);
  EXPECT_EQ(done[0].url, "http://img.example/pics/2026/a1.jpg");
  EXPECT_EQ(done[0].file_name, "a1.jpg");
  EXPECT_EQ(done[1].file_name, "t.log");
}

TEST_F(Pictures, ALargeUploadIsAnsweredAfter100Continue) {
  std::string picture(1200 * 1000, '\0');
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>(i * 7);
  peer_.script({"url\thttp://img.example/big.png"});
  int id = 0;
  ASSERT_EQ(dm_image_upload(&id, "png", peer_.url("/up").c_str(),
                            reinterpret_cast<const unsigned char*>(picture.data()),
                            static_cast<int>(picture.size())),
            1);
  const std::vector<TaskSeen> done = completions(1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].result, 0);
  const std::vector<PeerRequest> requests = peer_.wait(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].expect_continue);
  ASSERT_EQ(requests[0].parts.size(), 1u);
  EXPECT_EQ(requests[0].parts[0].sha256, kv::test::sha256_hex(picture.data(), picture.size()));
}

// Each allocation of a queueing call failing in turn: 0 and nothing kept.
TEST_F(Pictures, QueueingGivesBackEveryBlockWhenMemoryRunsOut) {
  dm_clear_started();  // the worker drops what it finds
  kv::test::expect_each_allocation_failure_reported([] {
    int id = 0;
    const int queued = dm_image_upload(&id, "jpg", "http://127.0.0.1:1/u",
                                       reinterpret_cast<const unsigned char*>("abc"), 3) +
                       dm_image_download(&id, "http://127.0.0.1:1/p/x.jpg");
    dm_http_init();
    kv::dm::image_worker_join();
    return queued == 2;
  });
}

TEST_F(Pictures, CallersGetZeroForBadArgumentsAndNothingIsQueued) {
  int id = 77;
  const std::string long_type(60, 't');  // "Kestrivox." and 60 characters: over 63
  EXPECT_EQ(dm_image_upload(nullptr, "jpg", "http://x/", nullptr, 0), 0);
  EXPECT_EQ(dm_image_upload(&id, nullptr, "http://x/", nullptr, 0), 0);
  EXPECT_EQ(dm_image_upload(&id, long_type.c_str(), "http://x/", nullptr, 0), 0);
  EXPECT_EQ(dm_image_download(nullptr, "http://x/a"), 0);
  EXPECT_EQ(id, 77);
  const std::string fits(53, 't');  // 63 bytes formed
  kv::mem::fail_allocation(1);
  EXPECT_EQ(dm_image_upload(&id, fits.c_str(), "http://x/", nullptr, 0), 0);
  kv::mem::stop_failing();
  EXPECT_EQ(id, 77);
  EXPECT_EQ(dm_http_next_task_id(), 1) << "no id was taken";
}

TEST_F(Pictures, RepliesThatAreNoSuccessFail) {
  struct Case {
    const char* name;
    bool upload;
    std::string answer;
    int result;
  };
  const std::string url_body = "URL=http://h/p/x.png\r\n";
  const Case cases[] = {
      {"upload without CR LF", true, "hex\t200\t" + hex_of("URL=http://h/p/x.png"), 1},
      {"upload without URL=", true, "hex\t200\t" + hex_of("OK\r\n"), 1},
      {"upload at 404", true, "hex\t404\t" + hex_of(url_body), 1},
      {"upload with empty body", true, "hex\t200\t", 1},
      {"upload, URL= late in the body", true, "hex\t200\t" + hex_of("a\0b" + url_body), 0},
      {"download", false, "bytes\t200\t5000", 0},
      {"download at 404 with a body", false, "hex\t404\t" + hex_of("not here"), 1},
      {"download cut off", false, "cut\t100", 1},
      {"download empty", false, "hex\t200\t", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transfer_log().clear();
    peer_.reset();
    peer_.script({c.answer});
    int id = 0;
    if (c.upload) {
      ASSERT_EQ(dm_image_upload(&id, "png", peer_.url("/u").c_str(),
                                reinterpret_cast<const unsigned char*>("p"), 1),
                1);
    } else {
      ASSERT_EQ(dm_image_download(&id, peer_.url("/pics/d.png").c_str()), 1);
    }
    const std::vector<TaskSeen> done = completions(1);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].result, c.result);
    EXPECT_EQ(done[0].id, id);
    if (!c.upload) {
      EXPECT_EQ(done[0].file_name, "d.png");
      if (c.result == 0) {
        ASSERT_TRUE(done[0].response);
        EXPECT_EQ(done[0].response->size(), 5000u);
        EXPECT_EQ(static_cast<unsigned char>((*done[0].response)[260]), 260 % 251);
      }
    } else if (c.result == 1) {
      EXPECT_EQ(done[0].url, peer_.url("/u")) << "a failed upload keeps its address";
    } else {
      EXPECT_EQ(done[0].url, "http://h/p/x.png");
    }
  }
}

TEST_F(Pictures, AnOversizeDownloadFails) {
  peer_.script({"bytes\t200\t" + std::to_string(kMaxResourceBytes + 1)});
  int id = 0;
  ASSERT_EQ(dm_image_download(&id, peer_.url("/big").c_str()), 1);
  const std::vector<TaskSeen> done = completions(1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].result, 1);
  EXPECT_FALSE(done[0].response);
}

TEST_F(Pictures, AUrlWithoutASlashHasNoFileName) {
  int id = 0;
  ASSERT_EQ(dm_image_download(&id, "no-slash-here"), 1);
  const std::vector<TaskSeen> done = completions(1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].result, 1);
  EXPECT_EQ(done[0].status, 0);
  EXPECT_FALSE(done[0].file_name);
}

TEST_F(Pictures, IdsRunFromOneTo2000ThenZero) {
  for (int i = 1; i < 2000; ++i) ASSERT_EQ(dm_http_next_task_id(), i);
  dm_clear_started();  // queued tasks are dropped, not run
  int id = -1;
  ASSERT_EQ(dm_image_download(&id, "http://127.0.0.1:1/x"), 1);
  EXPECT_EQ(id, 2000);
  ASSERT_EQ(dm_image_download(&id, "http://127.0.0.1:1/x"), 1);
  EXPECT_EQ(id, 0);
  ASSERT_EQ(dm_image_download(&id, "http://127.0.0.1:1/x"), 1);
  EXPECT_EQ(id, 1);
  dm_http_init();
  EXPECT_EQ(dm_http_next_task_id(), 1);
  kv::dm::image_worker_join();
  EXPECT_TRUE(transfer_log().calls().empty()) << "dropped tasks get no completion";
}

TEST_F(Pictures, TerminateLetsTheRunningOneEndDropsTheQueuedAndRunsTheNext) {
  peer_.script({"slow\t1", "bytes\t200\t10", "bytes\t200\t20"});
  int ids[4] = {};
  for (int& id : ids) ASSERT_EQ(dm_image_download(&id, peer_.url("/p/slow.jpg").c_str()), 1);
  // The first is running once the peer holds it.
  ASSERT_EQ(peer_.wait(1, std::chrono::seconds(20), true).size(), 1u);
  ASSERT_EQ(dm_image_terminate(), 1);
  int after = 0;
  ASSERT_EQ(dm_http_download(&after, peer_.url("/p/next.jpg").c_str(), kv::test::record_callback,
                             reinterpret_cast<void*>(std::intptr_t{99})),
            1);
  const std::vector<TaskSeen> done = completions(2);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].slot, 61);
  EXPECT_EQ(done[0].id, ids[0]);
  EXPECT_EQ(done[0].result, 1) << "the slow answer never completes its body";
  EXPECT_EQ(done[1].slot, 0) << "a task's own callback replaces slot 61";
  EXPECT_EQ(done[1].id, 99);
  EXPECT_EQ(done[1].result, 1) << "ok";
  const std::vector<PeerRequest> requests = peer_.wait(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/p/next.jpg");
  kv::dm::image_worker_join();
  EXPECT_EQ(transfer_log().calls().size(), 2u);
}

TEST_F(Pictures, TasksAreDroppedWhileTheServiceIsNotStarted) {
  dm_clear_started();
  int id = 0;
  ASSERT_EQ(dm_image_download(&id, peer_.url("/a").c_str()), 1);
  kv::dm::image_worker_join();
  dm_set_started();
  peer_.script({"bytes\t200\t3"});
  ASSERT_EQ(dm_image_download(&id, peer_.url("/b").c_str()), 1);
  const std::vector<TaskSeen> done = completions(1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].result, 0);
  const std::vector<PeerRequest> requests = peer_.wait(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/b");
}

}  // namespace
