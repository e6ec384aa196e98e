// The SIP transport: the compressed send and restoring parse of a typical
// REGISTER, request/answer transactions through the stack on loopback while it
// holds from 1,000 to 300,000 answered ones, and MESSAGEs through the SIP layer.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <malloc.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "foundation/msg_codec.h"
#include "sip/poc_configuration.h"
#include "sip/sip_callbacks.h"
#include "sip/sip_message.h"
#include "sip/sip_sdk.h"
#include "sip/stack/osip_headers.h"
#include "sip/stack/sip_stack.h"
#include "sip/stack/stack_internal.h"
#include "sip/stack/transaction_timers.h"
#include "sip/stack/transport_udp.h"
#include "support/loopback.h"
#include "support/sip_relay.h"
#include "support/sip_sipp.h"
#include "support/sip_udp_peer.h"
#include "support/sip_wire.h"

namespace {

const std::string kRegister =
    "REGISTER sip:poc.kestrivox.net SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.168.1.20:6096;rport;branch=z9hG4bK1f3a9c2e7b\r\n"
    "Route: <sip:10.0.0.9;lr>\r\n"
    "From: \"alice\" <sip:13800000001@poc.kestrivox.net>;tag=8a7d6c5b4a\r\n"
    "To: \"alice\" <sip:13800000001@poc.kestrivox.net>\r\n"
    "Call-ID: 5f4e3d2c1b0a99887766@192.168.1.20\r\n"
    "CSeq: 20 REGISTER\r\n"
    "Contact: <sip:13800000001@192.168.1.20:6096>\r\n"
    "Authorization: Digest username=\"13800000001@poc.kestrivox.net\", "
    "realm=\"poc.kestrivox.net\", nonce=\"\", uri=\"sip:poc.kestrivox.net\", "
    "response=\"0123456789abcdef0123456789abcdef\", algorithm=MD5\r\n"
    "Max-Forwards: 70\r\n"
    "User-Agent: Vu-orb Client v1.0\r\n"
    "Expires: 360\r\n"
    "Content-Length: 0\r\n\r\n";

void BM_CompressAndParseRegister(benchmark::State& state) {
  parser_init();
  unsigned char frame[3001];
  char text[3001];
  for (auto _ : state) {
    int frame_len = sizeof frame;
    msg_codec_compress(frame, &frame_len, reinterpret_cast<const unsigned char*>(kRegister.c_str()),
                       static_cast<int>(kRegister.size() + 1));
    std::size_t text_len = 0;
    kv::sipstack::restore_datagram(frame, static_cast<std::size_t>(frame_len), text, sizeof text,
                                   text_len);
    osip_event_t* event = osip_parse(text, text_len);
    benchmark::DoNotOptimize(event);
    osip_event_free(event);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRegister.size()));
}
BENCHMARK(BM_CompressAndParseRegister);

// Non-INVITE transactions through the stack on loopback, compressed both ways: a
// peer keeps `in_flight` OPTIONS going, the stack's turn hook answers each with
// 200 as the event pump would, and every answered transaction stays held for
// Timer J. Each figure is measured over a fixed time, so it does not depend on
// how long the benchmark library chooses to run.
constexpr auto kWindow = std::chrono::seconds(2);

std::atomic<long> g_answered{0};

// The layer above, as the event pump: one event per turn, answered at once.
void answer_one() {
  eXosip_event_t* event = eXosip_event_get();
  if (event == nullptr) return;
  eXosip_lock();
  if (eXosip_message_send_answer(event->tid, 200, nullptr) == 0) g_answered.fetch_add(1);
  eXosip_unlock();
  eXosip_event_free(event);
}

class OptionsPeer {
 public:
  OptionsPeer(int stack_port, int in_flight) : stack_port_(stack_port), in_flight_(in_flight) {
    fd_ = kv::test::bind_loopback(SOCK_DGRAM, &port_);
    const int big = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    thread_ = std::thread([this] { run(); });
  }
  ~OptionsPeer() {
    stop_.store(true);
    thread_.join();
    close(fd_);
  }
  OptionsPeer(const OptionsPeer&) = delete;
  OptionsPeer& operator=(const OptionsPeer&) = delete;
  long answered() const { return answered_.load(); }

 private:
  void send_next() {
    const std::string id = std::to_string(++sent_);
    const std::string text = "OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                             std::to_string(port_) + ";rport;branch=z9hG4bKb" + id +
                             "\r\nFrom: <sip:peer@127.0.0.1>;tag=p\r\nTo: <sip:alice@127.0.0.1>"
                             "\r\nCall-ID: " +
                             id +
                             "@bench\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\n"
                             "Content-Length: 0\r\n\r\n";
    const std::vector<std::uint8_t> frame = kv::test::sip_wire_encode(text + std::string(1, '\0'));
    const sockaddr_in to = kv::test::loopback_address(stack_port_);
    sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  void run() {
    for (int i = 0; i < in_flight_; ++i) send_next();
    char reply[4096];
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) {
        // A datagram lost on a loaded machine would stall the window: top up.
        if (!stop_.load()) send_next();
        continue;
      }
      if (recv(fd_, reply, sizeof reply, 0) > 0) {
        answered_.fetch_add(1);
        send_next();
      }
    }
  }

  int stack_port_;
  int in_flight_;
  int fd_ = -1;
  int port_ = 0;
  long sent_ = 0;
  std::atomic<long> answered_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Answered server transactions as they are held while Timer J runs, made
// directly so that 300,000 are held without running for minutes; their expiry
// lies past the run. Ids below 0 never meet libosip2's.
void hold_completed(int count) {
  kv::sipstack::Stack& s = kv::sipstack::stack();
  const std::lock_guard lock(s.lock);
  const std::string answer =
      "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:9;rport=9;branch=z9hG4bKheld\r\n"
      "From: <sip:peer@127.0.0.1>;tag=p\r\nTo: <sip:alice@127.0.0.1>;tag=5c1e8d2f07a3b4e6\r\n"
      "Call-ID: held@bench\r\nCSeq: 1 OPTIONS\r\nUser-Agent: Vu-orb Client v1.0\r\n"
      "Content-Length: 0\r\n\r\n";
  timeval expiry = kv::sipstack::transaction_clock_now();
  expiry.tv_sec += 3600;
  const int first = -static_cast<int>(s.transactions.size()) - 1;
  for (int i = 0; i < count; ++i) {
    const int tid = first - i;
    kv::sipstack::TransactionEntry entry(&s.records);
    entry.key.assign("s|z9hG4bKheld" + std::to_string(-tid) + "|127.0.0.1:9|OPTIONS");
    entry.retained = kv::sipstack::Retained::answer_requests;
    entry.resend.assign(answer);
    entry.resend_host = "127.0.0.1";
    entry.resend_port = 9;
    entry.scheduled = expiry;
    s.deadlines.push(kv::sipstack::Deadline{expiry, tid});
    const auto held = s.transactions.emplace(tid, std::move(entry)).first;
    s.transaction_keys.emplace(std::string_view(held->second.key), tid);
  }
}

// The CPU time the stack's thread has used: on a shared machine the rate per
// second of its own CPU shows how the cost per transaction moves, whatever
// else runs.
double stack_cpu_seconds() {
  clockid_t clock{};
  timespec used{};
  if (pthread_getcpuclockid(kv::sipstack::stack().worker.native_handle(), &clock) != 0 ||
      clock_gettime(clock, &used) != 0)
    return 0;
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

struct Rate {
  double per_second = 0;
  double per_cpu_second = 0;  // of the stack's thread
};

// Transactions per second over one window.
Rate rate_over_window(const OptionsPeer& peer) {
  const long before = peer.answered();
  const double cpu_before = stack_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kWindow);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double done = static_cast<double>(peer.answered() - before);
  const double cpu = stack_cpu_seconds() - cpu_before;
  return Rate{done / seconds, cpu > 0 ? done / cpu : 0};
}

struct StackOnLoopback {
  StackOnLoopback() {
    const int fd = kv::test::bind_loopback(SOCK_DGRAM, &port);
    const int big = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    eXosip_init();
    eXosip_set_option(SIP_OPT_IPV4_FOR_VIA, "127.0.0.1");
    eXosip_set_user_agent("Vu-orb Client v1.0");
    eXosip_set_turn_hooks(answer_one, nullptr);
    eXosip_set_socket(SIP_TRANSPORT_UDP, fd, port);
  }
  ~StackOnLoopback() { eXosip_quit(); }
  int port = 0;
};

int held_now() {
  kv::sipstack::Stack& s = kv::sipstack::stack();
  const std::lock_guard lock(s.lock);
  return static_cast<int>(s.transactions.size());
}

// The rate while about 1,000, 10,000 and 300,000 answered transactions are held,
// each also as a ratio to the first, measured in the same run: per second of
// real time, and per second of the stack thread's CPU. Held transactions leave
// after Timer J, so the low bands run the clock fast (J of 100 ms and 1 s: in
// steady state about the rate times J are held, and as many leave as come); the
// high band tops up to 300,000 with held ones made directly.
void BM_TransactionsWhileHolding(benchmark::State& state) {
  const int in_flight = static_cast<int>(state.range(0));
  const struct {
    const char* band;
    unsigned scale;
    int top_up_to;
  } bands[] = {{"1k", 320, 0}, {"10k", 32, 0}, {"300k", 1, 300000}};
  for (auto _ : state) {
    StackOnLoopback stack;
    OptionsPeer peer(stack.port, in_flight);
    Rate first;
    for (const auto& b : bands) {
      kv::clock::set_time_scale(b.scale);
      std::this_thread::sleep_for(std::chrono::seconds(1));  // to the steady state
      if (b.top_up_to > held_now()) hold_completed(b.top_up_to - held_now());
      const Rate rate = rate_over_window(peer);
      if (first.per_second == 0) first = rate;
      const std::string band = b.band;
      state.counters["held_" + band] = held_now();
      state.counters["tps_" + band] = rate.per_second;
      state.counters["ratio_" + band] =
          first.per_second > 0 ? rate.per_second / first.per_second : 0;
      state.counters["cpu_ratio_" + band] =
          first.per_cpu_second > 0 ? rate.per_cpu_second / first.per_cpu_second : 0;
    }
    kv::clock::set_time_scale(1);
  }
}
BENCHMARK(BM_TransactionsWhileHolding)
    ->Arg(1)
    ->Arg(16)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// The same transactions with sipp as the peer, through the relay that restores
// the stack's frames for it and compresses its requests, over a fixed time;
// beside it, as the yardstick of the same run, the in-process peer.
void BM_TransactionsWithSipp(benchmark::State& state) {
  const int in_flight = static_cast<int>(state.range(0));
  constexpr int kSippSeconds = 4;
  for (auto _ : state) {
    StackOnLoopback stack;
    double in_process = 0;
    {
      OptionsPeer peer(stack.port, in_flight);
      in_process = rate_over_window(peer).per_second;
    }
    const int sipp_port = kv::test::free_loopback_port();
    kv::test::SipRelay relay(stack.port, sipp_port);
    relay.compress_towards_stack(true);
    relay.keep_records(false);
    const long before = g_answered.load();
    const auto start = std::chrono::steady_clock::now();
    const kv::test::SippRun run =
        kv::test::run_sipp("127.0.0.1:" + std::to_string(relay.peer_facing_port()) +
                           " -sf " KV_SIP_SCENARIOS "/uac_options.xml -i 127.0.0.1 -p " +
                           std::to_string(sipp_port) + " -l " + std::to_string(in_flight) +
                           " -r 100000 -timeout " + std::to_string(kSippSeconds) + "s");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double with_sipp = static_cast<double>(g_answered.load() - before) / seconds;
    if (with_sipp == 0) state.SkipWithError(("sipp got nothing through: " + run.output).c_str());
    state.counters["tps_sipp"] = with_sipp;
    state.counters["tps_in_process"] = in_process;
    state.counters["ratio_sipp_to_in_process"] = in_process > 0 ? with_sipp / in_process : 0;
  }
}
BENCHMARK(BM_TransactionsWithSipp)
    ->Arg(1)
    ->Arg(16)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// MESSAGE transactions through the SIP layer, both ways at once, compressed: the
// peer is the SIP server, which answers every MESSAGE the layer sends through
// ui_to_session_ipa_message with 200 and keeps `in_flight` MESSAGEs of its own
// going to the layer, which takes each in ua_handle_incoming_ipa, reports it and
// answers 200. The yardstick of the same run is the stack alone answering
// OPTIONS from the in-process peer above with as many in flight. Two windows
// each way, the second as a ratio to the first, show whether the rate holds
// while answered transactions pile up.
std::mutex g_out_lock;
std::condition_variable g_out_done;
long g_out_answered = 0;
std::atomic<long> g_in_reported{0};

void on_message_sent(int, int status, const char*, const char*) {
  if (status < 200) return;
  const std::lock_guard lock(g_out_lock);
  ++g_out_answered;
  g_out_done.notify_all();
}

void on_message_recv(t_sip_peer, const t_ipa_message*) { g_in_reported.fetch_add(1); }

class MessageServer {
 public:
  MessageServer(int in_flight) : in_flight_(in_flight) {
    fd_ = kv::test::bind_loopback(SOCK_DGRAM, &port_);
    const int big = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  ~MessageServer() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  MessageServer(const MessageServer&) = delete;
  MessageServer& operator=(const MessageServer&) = delete;
  int port() const { return port_; }
  void start(int stack_port) {
    stack_port_ = stack_port;
    thread_ = std::thread([this] { run(); });
  }
  long answered_by_stack() const { return answered_.load(); }

 private:
  void send(const std::string& text) {
    const std::vector<std::uint8_t> frame = kv::test::sip_wire_encode(text + std::string(1, '\0'));
    const sockaddr_in to = kv::test::loopback_address(stack_port_);
    sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  void send_next() {
    const std::string id = std::to_string(++sent_);
    const std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><message><vexoid>bob-id</vexoid>"
        "<displayname>Bob</displayname><photo>p</photo><type>MESSAGE</type>"
        "<sessioncode>s" +
        id + "</sessioncode><content>hello number " + id + "</content></message>";
    send("MESSAGE sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
         std::to_string(port_) + ";rport;branch=z9hG4bKm" + id +
         "\r\nFrom: <sip:bob@127.0.0.1>;tag=b\r\nTo: <sip:alice@kestrivox.test>\r\nCall-ID: " + id +
         "@server\r\nCSeq: 1 MESSAGE\r\nMax-Forwards: 70\r\nContent-Type: application/xml\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  void run() {
    for (int i = 0; i < in_flight_; ++i) send_next();
    std::vector<std::uint8_t> datagram(4096);
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) {
        if (!stop_.load()) send_next();  // a datagram lost on a loaded machine
        continue;
      }
      const ssize_t got = recv(fd_, datagram.data(), datagram.size(), 0);
      if (got <= 0) continue;
      datagram.resize(static_cast<std::size_t>(got));
      std::string text = kv::test::sip_wire_decode(datagram).value_or("");
      datagram.resize(4096);
      while (!text.empty() && text.back() == '\0') text.pop_back();
      if (text.rfind("MESSAGE ", 0) == 0) {
        send(kv::test::sip_answer_of(text, "200 OK"));
      } else if (text.rfind("SIP/2.0 200", 0) == 0) {
        answered_.fetch_add(1);
        send_next();
      }
    }
  }

  int in_flight_;
  int fd_ = -1;
  int port_ = 0;
  int stack_port_ = 0;
  long sent_ = 0;
  std::atomic<long> answered_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Keeps `in_flight` MESSAGEs of the layer under way until stopped.
class MessageSender {
 public:
  explicit MessageSender(int in_flight) : in_flight_(in_flight) {
    thread_ = std::thread([this] { run(); });
  }
  ~MessageSender() {
    stop_.store(true);
    g_out_done.notify_all();
    thread_.join();
  }
  MessageSender(const MessageSender&) = delete;
  MessageSender& operator=(const MessageSender&) = delete;

 private:
  void run() {
    t_sip_peer bob{};
    std::strcpy(bob.username, "bob");
    long sent = 0;
    while (!stop_.load()) {
      {
        std::unique_lock lock(g_out_lock);
        // A MESSAGE lost on a loaded machine is reported after Timer F; the
        // wait's limit only lets the stop through.
        g_out_done.wait_for(lock, std::chrono::milliseconds(50),
                            [&] { return stop_.load() || sent - g_out_answered < in_flight_; });
        if (stop_.load() || sent - g_out_answered >= in_flight_) continue;
      }
      char call_id[SIP_CALL_ID_SIZE];
      if (ui_to_session_ipa_message(1, bob, "hello", call_id, sizeof call_id, "s1") == 0) ++sent;
    }
  }
  int in_flight_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

long out_answered() {
  const std::lock_guard lock(g_out_lock);
  return g_out_answered;
}

void BM_MessagesBothWays(benchmark::State& state) {
  const int in_flight = static_cast<int>(state.range(0));
  for (auto _ : state) {
    double yardstick = 0;
    {
      StackOnLoopback stack;
      OptionsPeer peer(stack.port, in_flight);
      yardstick = rate_over_window(peer).per_second;
    }
    {
      const std::lock_guard lock(g_out_lock);
      g_out_answered = 0;
    }
    g_in_reported.store(0);
    MessageServer server(in_flight);
    t_poc_configuration cfg{};
    std::strcpy(cfg.user.username, "alice");
    std::strcpy(cfg.user.local_ip, "127.0.0.1");
    std::strcpy(cfg.server.domain, "kestrivox.test");
    std::strcpy(cfg.server.proxy_ip, "127.0.0.1");
    cfg.server.proxy_port = static_cast<std::uint16_t>(server.port());
    bool started = false;
    for (int attempt = 0; attempt < 20 && !started; ++attempt) {
      cfg.user.sip_port = static_cast<std::uint16_t>(kv::test::free_loopback_port());
      started =
          PoC_configuration_init(cfg) == 0 && SIP_SDK_init() == 0 &&
          SIP_SDK_set_callback(2, reinterpret_cast<t_sip_any_callback>(on_message_recv)) == 0 &&
          SIP_SDK_set_callback(3, reinterpret_cast<t_sip_any_callback>(on_message_sent)) == 0 &&
          SIP_SDK_start() == 0;
    }
    if (!started) {
      state.SkipWithError("the SIP layer did not start");
      break;
    }
    server.start(cfg.user.sip_port);
    double out[2] = {};
    double in[2] = {};
    {
      MessageSender sender(in_flight);
      std::this_thread::sleep_for(std::chrono::seconds(1));  // to the steady state
      for (int w = 0; w < 2; ++w) {
        const long out_before = out_answered();
        const long in_before = server.answered_by_stack();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kWindow);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        out[w] = static_cast<double>(out_answered() - out_before) / seconds;
        in[w] = static_cast<double>(server.answered_by_stack() - in_before) / seconds;
      }
    }
    SIP_SDK_destroy();
    state.counters["tps_options_yardstick"] = yardstick;
    state.counters["tps_out"] = out[1];
    state.counters["tps_in"] = in[1];
    state.counters["tps_both"] = out[1] + in[1];
    state.counters["ratio_out_to_options"] = yardstick > 0 ? out[1] / yardstick : 0;
    state.counters["ratio_in_to_options"] = yardstick > 0 ? in[1] / yardstick : 0;
    state.counters["ratio_out_second_to_first"] = out[0] > 0 ? out[1] / out[0] : 0;
    state.counters["ratio_in_second_to_first"] = in[0] > 0 ? in[1] / in[0] : 0;
    state.counters["reported_in"] = static_cast<double>(g_in_reported.load());
  }
}
BENCHMARK(BM_MessagesBothWays)
    ->Arg(1)
    ->Arg(16)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// Heap bytes per answered transaction held for Timer J: real transactions for
// one window, the heap in use compared before and after.
void BM_MemoryPerHeldTransaction(benchmark::State& state) {
  for (auto _ : state) {
    StackOnLoopback stack;
    const std::size_t before = mallinfo2().uordblks;
    int held = 0;
    {
      OptionsPeer peer(stack.port, 16);
      std::this_thread::sleep_for(kWindow);
    }
    {
      kv::sipstack::Stack& s = kv::sipstack::stack();
      const std::lock_guard lock(s.lock);
      held = static_cast<int>(s.transactions.size());
    }
    const std::size_t after = mallinfo2().uordblks;
    state.counters["held"] = held;
    state.counters["bytes_per_held"] =
        held > 0 ? static_cast<double>(after - before) / static_cast<double>(held) : 0;
  }
}
BENCHMARK(BM_MemoryPerHeldTransaction)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
