// The contact-notification poller on a scaled clock against the fake server: the number
// learned at the third query, a stop during a wait, and a start while it runs.
#include "dm/dm_contact_notify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "dm_fixture.h"
#include "foundation/mem.h"

namespace {

using kv::test::DmAnswer;
using kv::test::DmRequest;
using namespace std::chrono_literals;

// 30 s turns of 0.5 s; the transfer limits keep a third of a second.
constexpr unsigned kScale = 60;
constexpr auto kTurn = std::chrono::milliseconds(30'000 / kScale);

std::atomic<int> g_notified{0};
std::atomic<std::int64_t> g_notified_at{0};

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class ContactNotify : public kv::test::DmService {
 protected:
  void SetUp() override {
    DmService::SetUp();
    kv::clock::set_time_scale(kScale);
    dm_set_server("127.0.0.1", server_.port());
    t_dm_callbacks table{};
    table.On_ContactNotify = [] {
      g_notified_at = now_ms();
      ++g_notified;
    };
    dm_register_callbacks(table);
    g_notified = 0;
  }
  void TearDown() override {
    dm_stop_contact_notify_service();
    EXPECT_FALSE(kv::dm::contact_notify_running());
    DmService::TearDown();
  }
  // Answers "info_phoneid" from the n-th query on (0: never), empty before it.
  void number_from(int n) {
    server_.set_script([n, asked = std::make_shared<std::atomic<int>>(0)](const DmRequest&) {
      const int at = ++*asked;
      const std::string phone = n != 0 && at >= n ? "13800138000" : "";
      return DmAnswer::response("0200", "<Response><info_phoneid>x</info_phoneid><info_phoneid>" +
                                            phone + "</info_phoneid></Response>");
    });
  }
};

TEST_F(ContactNotify, TheNumberAtTheThirdQueryNotifiesOnce) {
  number_from(3);
  const std::int64_t started = now_ms();
  EXPECT_EQ(dm_start_contact_notify_service(), 0);
  ASSERT_TRUE(server_.wait_requests(3));
  for (int i = 0; i < 200 && g_notified == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(g_notified, 1);
  // Two turns of waiting: about 60 s on the protocol's clock.
  const auto elapsed = std::chrono::milliseconds(g_notified_at - started);
  EXPECT_GE(elapsed, 2 * kTurn - 50ms);
  EXPECT_LT(elapsed, 2 * kTurn + 5s);
  std::this_thread::sleep_for(2 * kTurn);
  EXPECT_EQ(server_.requests().size(), 3u);
  EXPECT_EQ(g_notified, 1);
  EXPECT_FALSE(kv::dm::contact_notify_running());
  for (const DmRequest& r : server_.requests()) {
    EXPECT_EQ(r.code, "0006");
    EXPECT_EQ(r.tree,
              std::string("mc=1;vexoid=") + kv::test::kUser + ";password=" + kv::test::kPassword);
  }
}

TEST_F(ContactNotify, AStopInAWaitEndsTheQueries) {
  number_from(0);
  dm_start_contact_notify_service();
  ASSERT_TRUE(server_.wait_requests(1));
  dm_stop_contact_notify_service();
  EXPECT_FALSE(kv::dm::contact_notify_running());
  std::this_thread::sleep_for(2 * kTurn);
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(g_notified, 0);
}

TEST_F(ContactNotify, AStartWhileRunningAsksAtOnceOnTheSameThread) {
  number_from(0);
  dm_start_contact_notify_service();
  ASSERT_TRUE(server_.wait_requests(1));
  dm_start_contact_notify_service();
  ASSERT_TRUE(server_.wait_requests(2));
  // One poller asks once a turn; a second thread would double the queries.
  std::this_thread::sleep_for(2 * kTurn + kTurn / 2);
  const std::size_t asked = server_.requests().size();
  EXPECT_GE(asked, 3u);
  EXPECT_LE(asked, 5u);
  EXPECT_TRUE(kv::dm::contact_notify_running());
}

TEST_F(ContactNotify, AStopFromSlot41DoesNotWaitForItself) {
  t_dm_callbacks table{};
  table.On_ContactNotify = [] {
    dm_stop_contact_notify_service();
    ++g_notified;
  };
  dm_register_callbacks(table);
  number_from(1);
  dm_start_contact_notify_service();
  ASSERT_TRUE(server_.wait_requests(1));
  for (int i = 0; i < 500 && (g_notified == 0 || kv::dm::contact_notify_running()); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(g_notified, 1);
  EXPECT_FALSE(kv::dm::contact_notify_running());
  // The ended poller is joined by the next start, which runs a new one.
  dm_start_contact_notify_service();
  ASSERT_TRUE(server_.wait_requests(2));
}

TEST_F(ContactNotify, NoAccountNoQuery) {
  dm_set_account("", "");
  EXPECT_EQ(contact_notify_service_get_user_phone_number(), nullptr);
  EXPECT_TRUE(server_.requests().empty());
  number_from(1);
  dm_set_account(kv::test::kUser, kv::test::kPassword);
  char* number = contact_notify_service_get_user_phone_number();
  ASSERT_NE(number, nullptr);
  EXPECT_STREQ(number, "13800138000");
  KV_FREE(number);
}

}  // namespace
