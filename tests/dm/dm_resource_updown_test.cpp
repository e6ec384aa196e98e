// Resource transfers through the resource worker against the scripted HTTP peer: the
// form fields as the peer parses them, the "<resid>" rule, the duplicate check,
// terminate with its markers, the index wrap, the addresses, and a restart or an image
// terminate during a transfer.
#include "dm/dm_resource_updown.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dm_transfer_fixture.h"
#include "foundation/md5_hex.h"
#include "support/alloc_faults.h"

namespace {

using kv::test::hex_of;
using kv::test::PeerRequest;
using kv::test::TaskSeen;
using kv::test::transfer_log;

class ResourceTransfers : public kv::test::TransferService {
 protected:
  static std::vector<std::pair<std::string, std::string>> fields(const PeerRequest& request) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& part : request.parts) {
      out.emplace_back(part.name, part.file_name.empty() ? part.content : "file " + part.file_name);
    }
    return out;
  }
  const std::string digest_ = kv::md5_hex("pw&<x>");
};

TEST_F(ResourceTransfers, UploadsSendTheFieldsInOrderAndTakeTheResid) {
  const std::string clip(2500, 'a');
  peer_.script({"hex\t200\t" + hex_of("<r><resid>r-77</resid></r>"),
                "hex\t200\t" + hex_of("<resid>s-1</resid>")});
  ASSERT_EQ(dm_resource_upload(1, "my & <pic> \xE5\xA5\xBD",
                               reinterpret_cast<const unsigned char*>("jpegdata"), 8),
            1);
  ASSERT_EQ(dm_resource_upload(2, nullptr, reinterpret_cast<const unsigned char*>(clip.data()),
                               static_cast<int>(clip.size())),
            1);
  const std::vector<TaskSeen> done = completions(2);
  const std::vector<PeerRequest> requests = peer_.wait(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/dm/fupload.action");
  const std::vector<std::pair<std::string, std::string>> first = {
      {"vexoid", "1000123"}, {"password", digest_}, {"contect", "my & <pic> \xE5\xA5\xBD"},
      {"dir", "mini"},       {"restype", "1"},      {"upload", "file Kestrivox.jpg"}};
  EXPECT_EQ(fields(requests[0]), first);
  EXPECT_EQ(requests[0].parts[5].content, "jpegdata");
  ASSERT_EQ(requests[1].parts.size(), 6u);
  EXPECT_EQ(requests[1].parts[2].content, "");
  EXPECT_EQ(requests[1].parts[4].content, "2");
  EXPECT_EQ(requests[1].parts[5].file_name, "Kestrivox.amr");
  EXPECT_EQ(requests[1].parts[5].sha256, kv::test::sha256_hex(clip.data(), clip.size()));

  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].slot, 62);
  EXPECT_EQ(done[0].result, 0);
  EXPECT_EQ(done[0].resid, "r-77");
  EXPECT_EQ(done[0].restype, 1);
  EXPECT_EQ(done[0].is_upload, 1);
  EXPECT_EQ(done[1].resid, "s-1");
  EXPECT_EQ(dm_resource_upload(3, "x", nullptr, 0), 0);
  EXPECT_EQ(dm_resource_upload(0, "x", nullptr, 0), 0);
}

// Each allocation of a queueing call failing in turn: 0 and nothing kept.
TEST_F(ResourceTransfers, QueueingGivesBackEveryBlockWhenMemoryRunsOut) {
  dm_clear_started();  // the worker drops what it finds
  dm_resource_url_build();
  kv::test::expect_each_allocation_failure_reported([] {
    const int queued =
        dm_resource_upload(1, "c", reinterpret_cast<const unsigned char*>("abc"), 3) +
        dm_resource_download("r", 1, 5, "5-5");
    dm_resource_init();
    kv::dm::resource_worker_join();
    return queued == 2;
  });
}

TEST_F(ResourceTransfers, UploadRepliesWithoutAnIdFail) {
  struct Case {
    const char* name;
    std::string answer;
  };
  const Case cases[] = {
      {"only the markers, 15 bytes", "hex\t200\t" + hex_of("<resid></resid>")},
      {"no closing marker", "hex\t200\t" + hex_of("<resid>abcdefghijkl")},
      {"closing before opening", "hex\t200\t" + hex_of("</resid>x<resid>abc")},
      {"404 with an id", "hex\t404\t" + hex_of("<resid>abc</resid>")},
      {"cut off", "cut\t40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transfer_log().clear();
    peer_.reset();
    peer_.script({c.answer});
    ASSERT_EQ(dm_resource_upload(1, "c", reinterpret_cast<const unsigned char*>("d"), 1), 1);
    const std::vector<TaskSeen> done = completions(1);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].result, 1);
    EXPECT_FALSE(done[0].resid);
  }
}

TEST_F(ResourceTransfers, DownloadsSendTheFieldsAndDuplicatesReachTheServerOnce) {
  // A slow upload holds the worker while the downloads queue behind it.
  peer_.script({"slow\t0.5", "bytes\t200\t700", "bytes\t200\t300"});
  ASSERT_EQ(dm_resource_upload(1, "c", reinterpret_cast<const unsigned char*>("d"), 1), 1);
  ASSERT_EQ(peer_.wait(1, std::chrono::seconds(20), true).size(), 1u);
  ASSERT_EQ(dm_resource_download("res-1", 1, 120, "120-120"), 1);
  EXPECT_EQ(dm_resource_task_check("res-1", 120), 0);
  EXPECT_EQ(dm_resource_task_check("res-1", 60), 1);
  ASSERT_EQ(dm_resource_download("res-1", 1, 120, "120-120"), 1);
  ASSERT_EQ(dm_resource_download("res-1", 1, 60, "60-60"), 1);
  const std::vector<TaskSeen> done = completions(3);
  const std::vector<PeerRequest> requests = peer_.wait(3);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].path, "/dm/fdownload.action");
  const std::vector<std::pair<std::string, std::string>> expected = {{"vexoid", "1000123"},
                                                                     {"password", digest_},
                                                                     {"resid", "res-1"},
                                                                     {"restype", "1"},
                                                                     {"dimension", "120-120"}};
  EXPECT_EQ(fields(requests[1]), expected);
  EXPECT_EQ(requests[2].parts[4].content, "60-60");
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[1].result, 0);
  EXPECT_EQ(done[1].size, 120);
  ASSERT_TRUE(done[1].response);
  EXPECT_EQ(done[1].response->size(), 700u);
  EXPECT_EQ(done[2].size, 60);
  kv::dm::resource_worker_join();
  EXPECT_EQ(transfer_log().calls().size(), 3u);
  EXPECT_EQ(peer_.wait(3).size(), 3u);
}

TEST_F(ResourceTransfers, TerminateDropsWhatWasQueuedAndRunsWhatCameAfter) {
  peer_.script({"slow\t0.5", "bytes\t200\t5"});
  ASSERT_EQ(dm_resource_download("slow", 1, 1, "d"), 1);
  ASSERT_EQ(peer_.wait(1, std::chrono::seconds(20), true).size(), 1u);
  ASSERT_EQ(dm_resource_download("queued-a", 1, 1, "d"), 1);
  ASSERT_EQ(dm_resource_download("queued-b", 1, 1, "d"), 1);
  ASSERT_EQ(dm_resource_terminate(), 1);
  ASSERT_EQ(dm_resource_download("after", 1, 1, "d"), 1);
  const std::vector<TaskSeen> done = completions(2);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].resid, "slow");
  EXPECT_EQ(done[0].result, 1);
  EXPECT_EQ(done[1].resid, "after");
  EXPECT_EQ(done[1].result, 0);
  kv::dm::resource_worker_join();
  const std::vector<PeerRequest> requests = peer_.wait(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].parts[2].content, "after");
  EXPECT_EQ(transfer_log().calls().size(), 2u);
}

TEST_F(ResourceTransfers, TerminateOnAnEmptyQueueLeavesTheNextDownloadToRun) {
  kv::dm::resource_worker_join();
  ASSERT_EQ(dm_resource_terminate(), 1);
  EXPECT_EQ(dm_resource_task_check("x", 1), 1) << "markers never match";
  peer_.script({"bytes\t200\t4"});
  ASSERT_EQ(dm_resource_download("x", 1, 1, "d"), 1);
  const std::vector<TaskSeen> done = completions(1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].result, 0);
  EXPECT_EQ(done[0].resid, "x");
}

TEST_F(ResourceTransfers, IndexesRunFrom0To1000AndWrap) {
  dm_clear_started();  // queued tasks are dropped, not run
  const int first = kv::dm::resource_next_index();
  for (int i = 0; i < 1001; ++i) {
    ASSERT_EQ(dm_resource_download("w", 1, i, "d"), 1);
    kv::dm::resource_worker_join();  // dropped at once, so no duplicate is ever queued
  }
  EXPECT_EQ(kv::dm::resource_next_index(), first);
  dm_init("127.0.0.1", 1);
  EXPECT_EQ(kv::dm::resource_next_index(), first) << "dm_init does not number anew";
  EXPECT_TRUE(transfer_log().calls().empty());
}

TEST_F(ResourceTransfers, AddressesFollowTheWebAddressWholeOrNotAtAll) {
  struct Case {
    const char* name;
    std::string web;
    std::string upload, download;
  };
  const std::string long_base = "http://h/" + std::string(240, 'p');
  const Case cases[] = {
      {"page replaced", "http://a.example:8080/dm/index.jsp",
       "http://a.example:8080/dm/fupload.action", "http://a.example:8080/dm/fdownload.action"},
      {"a later login's server", "http://b.example/x/y", "http://b.example/x/fupload.action",
       "http://b.example/x/fdownload.action"},
      {"empty keeps the last", "", "http://b.example/x/fupload.action",
       "http://b.example/x/fdownload.action"},
      {"no slash beyond the first character", "/web", "", ""},
      {"too long for the addresses", long_base + "/page", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kv::dm::server_cfg_store(kv::dm::ServerField::dm_web, c.web.c_str());
    dm_resource_url_build();
    const kv::dm::TransferUrls urls = kv::dm::resource_urls();
    EXPECT_EQ(urls.upload, c.upload);
    EXPECT_EQ(urls.download, c.download);
  }
}

TEST_F(ResourceTransfers, RestartDuringATransferFreesTheQueueInPlace) {
  peer_.script({"slow\t0.5"});
  ASSERT_EQ(dm_resource_download("running", 1, 1, "d"), 1);
  ASSERT_EQ(peer_.wait(1, std::chrono::seconds(20), true).size(), 1u);
  ASSERT_EQ(dm_resource_download("q1", 1, 1, "d"), 1);
  ASSERT_EQ(dm_resource_upload(1, "c", reinterpret_cast<const unsigned char*>("d"), 1), 1);
  dm_init("127.0.0.1", 1);
  register_slots();
  EXPECT_EQ(dm_resource_task_check("q1", 1), 1);
  const std::vector<TaskSeen> done = completions(1);
  kv::dm::resource_worker_join();
  ASSERT_EQ(transfer_log().calls().size(), 1u) << "the queued two are freed without completion";
  EXPECT_EQ(done[0].resid, "running");
  EXPECT_EQ(peer_.wait(1).size(), 1u);
}

TEST_F(ResourceTransfers, AnImageTerminateEndsASlowResourceDownload) {
  kv::clock::set_time_scale(1);  // the download's own 40 s limit stays far off
  peer_.script({"slow\t30"});
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(dm_resource_download("big", 1, 1, "d"), 1);
  ASSERT_EQ(peer_.wait(1, std::chrono::seconds(20), true).size(), 1u);
  ASSERT_EQ(dm_image_terminate(), 1);
  const std::vector<TaskSeen> done = completions(1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].result, 1);
  const std::vector<PeerRequest> requests = peer_.wait(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].end, "hangup");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
