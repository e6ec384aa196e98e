// The whole data-management road per request: build the document, encipher and
// frame it, one TCP exchange with the fake centre on loopback, decipher, parse and
// the result slot, with 1, 16 and 128 requests in flight; the profile request "0010"
// with a full profile reply, 16 in flight, beside "0009" measured in the same run; and
// the gift catalogue "0322" on the web road (an empty catalogue, so every call is an
// exchange) against a bare post of the same frame measured in the same run; the contact
// list "0020" with 50 contacts, 16 in flight, beside "0009"; the plain room query "6002"
// with 20 members, 16 in flight, beside "0009"; and the phone-book compare at n and 10n
// entries in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dm/dm_chatroom.h"
#include "dm/dm_chatroom_current.h"
#include "dm/dm_contact.h"
#include "dm/dm_core.h"
#include "dm/dm_gift.h"
#include "dm/dm_server_cfg.h"
#include "dm/dm_transport.h"
#include "dm/dm_userinfo.h"
#include "foundation/mem.h"
#include "support/dm_fake_server.h"
#include "support/room_query_server.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Arrivals {
  std::mutex lock;
  std::condition_variable all_in;
  int count = 0;
  int failures = 0;
  Clock::time_point batch_start;
  std::chrono::nanoseconds latency_sum{0};
};
Arrivals g_arrivals;

void on_server_cfg(t_dm_error_code error, t_dm_server_cfg*, int) {
  const auto now = Clock::now();
  const std::lock_guard lock(g_arrivals.lock);
  ++g_arrivals.count;
  if (error.code != 0) ++g_arrivals.failures;
  g_arrivals.latency_sum += now - g_arrivals.batch_start;
  g_arrivals.all_in.notify_all();
}

std::string server_cfg_reply() {
  return kv::test::dm_response({{"sip_ip", "10.1.2.3"},
                                {"sip_port", "6096"},
                                {"dm_ip", "10.1.2.4"},
                                {"dm_port", "8000"},
                                {"mdsc_ip", "10.1.2.5"},
                                {"mdsc_port", "7000"},
                                {"dm_web", "http://10.1.2.4/web"}});
}

void BM_ServerCfgRoad(benchmark::State& state) {
  const int in_flight = static_cast<int>(state.range(0));
  kv::test::DmFakeServer server;
  const std::string reply = server_cfg_reply();
  server.set_script(
      [reply](const kv::test::DmRequest&) { return kv::test::DmAnswer::response("0200", reply); });
  dm_init("127.0.0.1", server.port());
  t_dm_callbacks table{};
  table.On_ServerCfgGet = on_server_cfg;
  dm_register_callbacks(table);
  dm_set_account("1000123", "secret");

  std::int64_t requests = 0;
  std::chrono::nanoseconds latency{0};
  int failures = 0;
  for (auto _ : state) {
    {
      const std::lock_guard lock(g_arrivals.lock);
      g_arrivals.count = 0;
      g_arrivals.failures = 0;
      g_arrivals.latency_sum = {};
      g_arrivals.batch_start = Clock::now();
    }
    for (int i = 0; i < in_flight; ++i) dm_ServerCfg_Request();
    std::unique_lock lock(g_arrivals.lock);
    g_arrivals.all_in.wait(lock, [&] { return g_arrivals.count == in_flight; });
    requests += in_flight;
    latency += g_arrivals.latency_sum;
    failures += g_arrivals.failures;
  }
  dm_stop();
  kv::dm::runners_wait_idle(std::chrono::seconds(30));
  state.SetItemsProcessed(requests);
  state.counters["latency_us"] =
      requests > 0 ? static_cast<double>(latency.count()) / 1000.0 / static_cast<double>(requests)
                   : 0.0;
  state.counters["failures"] = failures;
}

void on_user(t_dm_error_code error, t_dm_userinfo*) { on_server_cfg(error, nullptr, 0); }

// Sends `batches` batches of `in_flight` requests; returns requests per second.
template <class Submit>
double run_batches(Submit submit, int in_flight, int batches, int& failures) {
  const auto start = Clock::now();
  for (int b = 0; b < batches; ++b) {
    {
      const std::lock_guard lock(g_arrivals.lock);
      g_arrivals.count = 0;
      g_arrivals.failures = 0;
      g_arrivals.batch_start = Clock::now();
    }
    for (int i = 0; i < in_flight; ++i) submit();
    std::unique_lock lock(g_arrivals.lock);
    g_arrivals.all_in.wait(lock, [&] { return g_arrivals.count == in_flight; });
    failures += g_arrivals.failures;
  }
  const std::chrono::duration<double> spent = Clock::now() - start;
  return static_cast<double>(in_flight) * batches / spent.count();
}

// Requests of one code answered with `reply`, 16 in flight, and "0009" in the same run
// as the yardstick: requests/s of each and their ratio, under `counter`. `prepare` runs
// once the account and server are set, before the first request.
template <class Submit>
void road_beside_server_cfg(benchmark::State& state, const char* code, const std::string& reply,
                            const t_dm_callbacks& slots, Submit submit, const char* counter,
                            const std::function<void()>& prepare = {}) {
  const int in_flight = static_cast<int>(state.range(0));
  kv::test::DmFakeServer server;
  const std::string cfg_reply = server_cfg_reply();
  server.set_script([&](const kv::test::DmRequest& request) {
    return kv::test::DmAnswer::response("0200", request.code == code ? reply : cfg_reply);
  });
  dm_init("127.0.0.1", server.port());
  t_dm_callbacks table = slots;
  table.On_ServerCfgGet = on_server_cfg;
  dm_register_callbacks(table);
  dm_set_account("1000123", "secret");
  dm_set_server("127.0.0.1", server.port());
  if (prepare) prepare();

  int failures = 0;
  int batches = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    run_batches(submit, in_flight, 1, failures);
    ++batches;
  }
  const std::chrono::duration<double> spent = Clock::now() - start;
  const double rate = static_cast<double>(in_flight) * batches / spent.count();
  const double cfg_rate = run_batches([] { dm_ServerCfg_Request(); }, in_flight, batches, failures);
  dm_stop();
  kv::dm::runners_wait_idle(std::chrono::seconds(30));
  state.SetItemsProcessed(static_cast<std::int64_t>(in_flight) * batches);
  state.counters[counter] = rate;
  state.counters["0009_req_per_s"] = cfg_rate;
  state.counters["ratio_to_0009"] = cfg_rate > 0 ? rate / cfg_rate : 0.0;
  state.counters["failures"] = failures;
}

// "0010" answered with every profile element.
void BM_UserInfoGetRoad(benchmark::State& state) {
  std::vector<std::pair<std::string, std::string>> profile;
  for (const char* name : {"vexoid", "username", "displayname", "tag", "info_phoneid", "info_email",
                           "info_qq", "info_msn", "birthday", "address", "photo", "smscenter",
                           "version", "referrer", "hobbys", "trade", "university", "corporation"}) {
    profile.emplace_back(name, std::string(name) + " \xE4\xB8\xAD & <text>");
  }
  for (const char* name : {"sex", "usertype", "DND", "integral", "mbill", "mcoin"}) {
    profile.emplace_back(name, "1");
  }
  t_dm_callbacks slots{};
  slots.On_UserInfoGet = on_user;
  road_beside_server_cfg(
      state, "0010", kv::test::dm_response(profile), slots, [] { dm_UserInfo_Get("3"); },
      "0010_req_per_s");
}

BENCHMARK(BM_UserInfoGetRoad)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

void on_contacts(t_dm_error_code error, t_dm_contact*, int, const char*) {
  on_server_cfg(error, nullptr, 0);
}

// "0020" answered with 50 full contacts.
void BM_ContactGetRoad(benchmark::State& state) {
  std::string contacts;
  for (int i = 0; i < 50; ++i) {
    contacts += "<contact>";
    for (const char* name : {"vexoid", "displayname", "tag", "info_phoneid", "info_email",
                             "info_qq", "info_msn", "birthday", "version", "remark", "address",
                             "hobbys", "trade", "corporation", "university", "photo"}) {
      contacts += std::string("<") + name + ">" + name + std::to_string(i) +
                  " \xE4\xB8\xAD &amp; &lt;t&gt;</" + name + ">";
    }
    contacts += "<sex>1</sex><usertype>0</usertype><ref_type>2</ref_type></contact>";
  }
  const std::string reply =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Response>"
      "<contact_num>50</contact_num><contacts>" +
      contacts + "</contacts><version>77</version></Response>\n";
  t_dm_callbacks slots{};
  slots.On_ContactGet = on_contacts;
  road_beside_server_cfg(
      state, "0020", reply, slots, [] { dm_Contact_Get("3"); }, "0020_req_per_s");
}

BENCHMARK(BM_ContactGetRoad)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

constexpr char kRoom[] = "7000001";
constexpr int kRoomMembers = 20;

// A reply read short of every member counts as a failure.
void on_room_members(t_dm_error_code error, const char*, t_dm_online_member*, int count) {
  if (count != kRoomMembers) error.code = 1;
  on_server_cfg(error, nullptr, 0);
}

// "6002" for the current room, answered by its media server with 20 members. The yardstick
// is "0009" rather than "0020": its small document is the cheapest exchange on the XML
// road, so the ratio shows the plain road's own cost instead of the contacts' parsing.
void BM_RoomQueryRoad(benchmark::State& state) {
  std::vector<std::uint8_t> rest(10 + 2, 0);
  std::copy_n(kRoom, sizeof kRoom - 1, rest.begin());
  rest[11] = kRoomMembers;
  for (int i = 0; i < kRoomMembers; ++i) {
    std::string id = "10002" + std::to_string(1000 + i);
    std::string name = "member \xE4\xB8\xAD " + std::to_string(i);
    id.resize(12, '\0');
    name.resize(20, '\0');
    rest.insert(rest.end(), id.begin(), id.end());
    rest.insert(rest.end(), name.begin(), name.end());
  }
  const std::vector<std::uint8_t> reply = kv::test::room_reply("6003", rest);
  kv::test::RoomQueryServer media("127.0.0.1", 0);
  if (!media.ok()) {
    state.SkipWithError("no room query server");
    return;
  }
  media.set_script([&reply](const kv::test::RoomQuery&) { return reply; });
  t_dm_callbacks slots{};
  slots.On_ChatRoomMembersOnline = on_room_members;
  road_beside_server_cfg(
      state, "6002", std::string(), slots, [] { dm_ChatRoom_Members_Online_Get(kRoom); },
      "6002_req_per_s",
      [&] {
        kv::dm::server_cfg_store(kv::dm::ServerField::mdsc_port,
                                 std::to_string(media.port()).c_str());
        dm_ChatRooms_Set_CurrentRoomIdAndIp(kRoom, "127.0.0.1");
      });
}

BENCHMARK(BM_RoomQueryRoad)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

// The compare of n new numbers against n old ones (half of them known), and of 10n
// against 10n in the same run: the time ratio, which n log n keeps near 11-12.
void BM_PhonebookCompare(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  struct Book {
    std::vector<std::string> phones;
    std::vector<t_dm_phonebook_entry> entries;
  };
  auto book = [](int count, int first) {
    Book b;
    for (int i = 0; i < count; ++i)
      b.phones.push_back("139" + std::to_string(10000000 + first + i));
    for (std::string& p : b.phones) b.entries.push_back({p.data(), p.data()});
    return b;
  };
  auto time_compare = [&](int count) {
    const Book fresh = book(count, count / 2);
    const Book old = book(count, 0);
    const auto start = Clock::now();
    t_dm_phonebook_entry* upload = nullptr;
    int uploaded = 0;
    dm_ContactPhonebook_Compare(fresh.entries.data(), count, old.entries.data(), count, &upload,
                                &uploaded);
    dm_Util_PhonebookEntriesFree(upload, uploaded);
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  double small = 0;
  double large = 0;
  for (auto _ : state) {
    small += time_compare(n);
    large += time_compare(10 * n);
  }
  state.counters["n_us"] = small * 1e6 / static_cast<double>(state.iterations());
  state.counters["10n_us"] = large * 1e6 / static_cast<double>(state.iterations());
  state.counters["ratio_10n_to_n"] = small > 0 ? large / small : 0.0;
}

BENCHMARK(BM_PhonebookCompare)->Arg(2000)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_ServerCfgRoad)
    ->Arg(1)
    ->Arg(16)
    ->Arg(128)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void on_gift_list(t_dm_error_code error, t_dm_gift*, int) {
  const std::lock_guard lock(g_arrivals.lock);
  ++g_arrivals.count;
  if (error.code != 0) ++g_arrivals.failures;
  g_arrivals.all_in.notify_all();
}

// Requests per second of `batches` batches of `in_flight` gift catalogue requests.
double gift_batches(int in_flight, int batches, int& failures) {
  const auto start = Clock::now();
  for (int b = 0; b < batches; ++b) {
    {
      const std::lock_guard lock(g_arrivals.lock);
      g_arrivals.count = 0;
    }
    for (int i = 0; i < in_flight; ++i) dm_Gift_ListGet();
    std::unique_lock lock(g_arrivals.lock);
    g_arrivals.all_in.wait(lock, [&] { return g_arrivals.count == in_flight; });
    failures += g_arrivals.failures;
    g_arrivals.failures = 0;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return in_flight * batches / seconds;
}

// The yardstick: the same post from as many threads at once, nothing built or parsed.
double bare_batches(const std::string& url, int in_flight, int batches, int& failures) {
  const char* document =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Request><mc>1</mc>"
      "<vexoid>1000123</vexoid><password>secret</password></Request>\n";
  std::atomic<int> failed{0};
  const auto start = Clock::now();
  for (int b = 0; b < batches; ++b) {
    std::vector<std::thread> posts;
    for (int i = 0; i < in_flight; ++i) {
      posts.emplace_back([&] {
        char* reply = nullptr;
        int status = 0;
        t_dm_error_code error{};
        dm_DmHttpPost(url.c_str(), "0322", document, &reply, &status, &error);
        if (error.code != 0 || reply == nullptr) failed.fetch_add(1);
        std::free(reply);
      });
    }
    for (std::thread& post : posts) post.join();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  failures += failed.load();
  return in_flight * batches / seconds;
}

void BM_GiftCatalogueWebRoad(benchmark::State& state) {
  const int in_flight = static_cast<int>(state.range(0));
  constexpr int kBatches = 20;
  kv::test::DmFakeServer web(kv::test::DmFakeServer::Mode::http);
  web.set_script([](const kv::test::DmRequest&) {
    return kv::test::DmAnswer::response(
        "0200", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Response><gifts/></Response>\n");
  });
  dm_set_started();
  dm_init("127.0.0.1", 1);
  t_dm_callbacks table{};
  table.On_GiftListGet = on_gift_list;
  dm_register_callbacks(table);
  dm_set_account("1000123", "secret");
  kv::dm::server_cfg_store(kv::dm::ServerField::dm_web, web.url().c_str());

  double road_rate = 0;
  double bare_rate = 0;
  int failures = 0;
  int rounds = 0;
  for (auto _ : state) {
    road_rate += gift_batches(in_flight, kBatches, failures);
    bare_rate += bare_batches(web.url(), in_flight, kBatches, failures);
    ++rounds;
  }
  dm_stop();
  dm_clear_started();
  kv::dm::runners_wait_idle(std::chrono::seconds(30));
  state.counters["requests_per_s"] = rounds > 0 ? road_rate / rounds : 0.0;
  state.counters["bare_post_per_s"] = rounds > 0 ? bare_rate / rounds : 0.0;
  state.counters["ratio_to_bare_post"] = bare_rate > 0 ? road_rate / bare_rate : 0.0;
  state.counters["failures"] = failures;
}

BENCHMARK(BM_GiftCatalogueWebRoad)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
