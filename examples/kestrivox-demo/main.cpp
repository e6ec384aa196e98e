// A user interface in miniature, written against libKestrivox.so and its public headers
// alone: fill the settings, start, log in, enter a room (or call a peer), talk one burst,
// leave, log out, stop, printing every event as it arrives. Without a centre given it
// runs against the test rig on loopback, whose room server grants the floor, keeps the
// speech and speaks it back as another member once the floor is released; the demo
// takes that speech through service_audio_player_data and writes it to a WAV file
// (sipp answers a call, naming the same server as the peer's media). The engine
// captures a spoken phrase (or a tone) from a file instead of a sound card.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrivox/kestrivox.h"
#include "support/engine_rig.h"
#include "support/media_speech.h"

namespace {

struct Options {
  std::string centre_host;
  int centre_port = 0;
  std::string user = "13800000001";
  std::string password = "demo-password";
  std::string local_ip = "127.0.0.1";
  std::string domain = "poc.kestrivox.net";
  std::string room = "6006";
  std::string peer;  // --call: a one-to-one call instead of the room
  std::string wav = (std::filesystem::temp_directory_path() / "kestrivox-demo-echo.wav").string();
};

const char* event_name(int code) {
#define KV_DEMO_NAME(c, name, wparam, lparam, release) \
  if (code == c) return #name;
  KV_UI_EVENTS(KV_DEMO_NAME)
#undef KV_DEMO_NAME
  return "unknown event";
}

template <class Record>
void release_one(void (*release)(Record*), intptr_t lParam) {
  release(reinterpret_cast<Record*>(lParam));
}
template <class Record>
void release_one_of(void (*release)(Record*, int), intptr_t lParam) {
  release(reinterpret_cast<Record*>(lParam), 1);
}
template <class Record>
void release_counted(void (*release)(Record*, int), intptr_t lParam, int count) {
  release(reinterpret_cast<Record*>(lParam), count);
}

// Back to the engine's heap through the release its event names.
void release(int code, int wParam, intptr_t lParam) {
  if (lParam == 0) return;
#define KV_DEMO_RELEASE_NONE(fn)
#define KV_DEMO_RELEASE_INT(fn)
#define KV_DEMO_RELEASE_TEXT(fn) ui_util_free(reinterpret_cast<void*>(lParam));
#define KV_DEMO_RELEASE_REC(fn) release_one(fn, lParam);
#define KV_DEMO_RELEASE_REC_1(fn) release_one_of(fn, lParam);
#define KV_DEMO_RELEASE_REC_W(fn) release_counted(fn, lParam, wParam);
#define KV_DEMO_RELEASE(c, name, wparam, lparam, fn) \
  if (code == c) {                                   \
    KV_DEMO_RELEASE_##lparam(fn) return;             \
  }
  KV_UI_EVENTS(KV_DEMO_RELEASE)
#undef KV_DEMO_RELEASE
}

bool integer_payload(int code) {
#define KV_DEMO_INTEGER(c, name, wparam, lparam, release) \
  if (code == c) return std::strcmp(#lparam, "INT") == 0;
  KV_UI_EVENTS(KV_DEMO_INTEGER)
#undef KV_DEMO_INTEGER
  return false;
}

std::string describe(int code, intptr_t lParam) {
  if (integer_payload(code)) return "lParam " + std::to_string(lParam);
  if (lParam == 0) return "";
  if (code == EVENT_MEDIA_STATE_IDLE) return reinterpret_cast<const char*>(lParam);
  if (code == EVENT_MEDIA_STATE_LISTEN) {
    const auto* mark = reinterpret_cast<const t_ui_usermark*>(lParam);
    return std::string(mark->vexoid, strnlen(mark->vexoid, sizeof mark->vexoid)) + "/" +
           std::string(mark->name, strnlen(mark->name, sizeof mark->name));
  }
  if (code == EVENT_SERVER_CFG_GET) {
    const auto* cfg = reinterpret_cast<const t_ui_server_cfg*>(lParam);
    const auto text = [](const char* t) { return std::string(t == nullptr ? "" : t); };
    return "sip " + text(cfg->sip_ip) + ":" + std::to_string(cfg->sip_port) + ", data management " +
           text(cfg->dm_ip) + ":" + std::to_string(cfg->dm_port) + ", media dispatch " +
           text(cfg->mdsc_ip) + ":" + std::to_string(cfg->mdsc_port);
  }
  return "a record";
}

std::mutex g_lock;
std::condition_variable g_arrived;
struct Seen {
  int count = 0;
  int wParam = 0;  // of the latest arrival
};
std::map<int, Seen> g_seen;
const auto g_begin = std::chrono::steady_clock::now();

void on_event(int code, int wParam, intptr_t lParam) {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - g_begin).count();
  const std::string said = describe(code, lParam);
  std::printf("%8.3f %s (0x%X) wParam %d%s%s\n", seconds, event_name(code),
              static_cast<unsigned>(code), wParam, said.empty() ? "" : ": ", said.c_str());
  std::fflush(stdout);
  // The audio machine waits for each of its actions to be confirmed.
  if (code >= EVENT_AUDIO_PLAYER_START && code <= EVENT_AUDIO_RECORDER_STOP) {
    service_audio_action_complete();
  }
  release(code, wParam, lParam);
  std::lock_guard hold(g_lock);
  Seen& seen = g_seen[code];
  ++seen.count;
  seen.wParam = wParam;
  g_arrived.notify_all();
}

int seen_count(int code) {
  std::lock_guard hold(g_lock);
  return g_seen[code].count;
}

// The wParam of the first `code` after `before` arrivals of it, within 30 s; -100 when
// none came.
int await(int code, int before = 0) {
  std::unique_lock hold(g_lock);
  if (!g_arrived.wait_for(hold, std::chrono::seconds(30),
                          [code, before] { return g_seen[code].count > before; })) {
    return -100;
  }
  return g_seen[code].wParam;
}

// The rig's room server: answers the engine's connect and grants its talk request,
// counting the speech packets that follow. Subtypes as the room server numbers them.
class RoomServer {
 public:
  // A call's peer only counts: its floor is granted by the engine itself.
  RoomServer(kv::test::FloorPeer& peer, bool answers)
      : peer_(peer), answers_(answers), thread_([this] { run(); }) {}
  ~RoomServer() {
    done_ = true;
    thread_.join();
  }
  // Waits (bounded) until `n` speech packets arrived.
  bool wait_speech(int n) {
    std::unique_lock hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(30), [&] { return speech_ >= n; });
  }
  int speech() {
    std::lock_guard hold(lock_);
    return speech_;
  }
  // Waits (bounded) until the engine's media reached the server: a keep-alive or speech.
  bool wait_media() {
    std::unique_lock hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(30), [&] { return media_; });
  }
  // Asks for the speech kept so far to be spoken back; how many packets that is.
  int echo() {
    std::lock_guard hold(lock_);
    echo_ = true;
    return static_cast<int>(burst_.size());
  }

 private:
  static constexpr int kRequest = 1, kRelease = 2, kConnect = 4, kDisconnect = 5;
  static constexpr int kGranted = 17, kListen = 18, kConnectOk = 22;
  // The engine's first room after its start uses RTP 9010, RTCP 9011.
  static constexpr int kEngineRtp = 9010, kEngineRtcp = 9011;
  static constexpr std::uint32_t kOtherMember = 8001;

  // Member 8001 takes the floor and says what the engine said, in the engine's pace.
  void speak_back() {
    std::vector<std::vector<std::uint8_t>> burst;
    {
      std::lock_guard hold(lock_);
      burst.swap(burst_);
    }
    std::printf("room server: speaking %zu packets back as member %u\n", burst.size(),
                kOtherMember);
    std::fflush(stdout);
    peer_.send_app(kEngineRtcp, kListen, ++sequence_, kv::test::user_mark_bytes("8001", "carol"));
    for (auto& d : burst) {
      for (int i = 0; i < 4; ++i)
        d[8 + i] = static_cast<std::uint8_t>(kOtherMember >> (24 - 8 * i));
      peer_.sockets().send_rtp(kEngineRtp, d);
      std::this_thread::sleep_for(std::chrono::milliseconds(80));
    }
  }

  void run() {
    bool connected = false;
    while (!done_) {
      while (const auto d = peer_.sockets().recv_rtp(0)) {
        std::lock_guard hold(lock_);
        media_ = true;
        if (d->size() > 12 && (*d)[0] != 0xFF) {  // keep-alives aside
          burst_.push_back(*d);
          ++speech_;
        }
        changed_.notify_all();
      }
      if (echo_.exchange(false)) speak_back();
      const auto p = peer_.next_app(5);
      if (!p || !answers_) continue;
      if (p->subtype == kConnect && !connected) {
        connected = true;
        std::printf("room server: connect, answered\n");
        peer_.send_app(kEngineRtcp, kConnectOk, ++sequence_);
      } else if (p->subtype == kRequest) {
        std::printf("room server: talk request, granted\n");
        peer_.send_app(kEngineRtcp, kGranted, ++sequence_);
      } else if (p->subtype == kRelease || p->subtype == kDisconnect) {
        if (p->subtype == kDisconnect) connected = false;
      }
      std::fflush(stdout);
    }
  }

  kv::test::FloorPeer& peer_;
  const bool answers_;
  std::atomic<bool> done_{false};
  std::mutex lock_;
  std::condition_variable changed_;
  int speech_ = 0;
  bool media_ = false;
  std::vector<std::vector<std::uint8_t>> burst_;
  std::atomic<bool> echo_{false};
  std::uint32_t sequence_ = 0;
  std::thread thread_;
};

// What the engine captures in the rig: a spoken phrase when espeak-ng is at hand, else
// a second and a half of tone; 16-bit mono PCM at 8 kHz.
std::string write_capture() {
  std::vector<std::int16_t> pcm;
  if (kv::test::speech_tools_present()) pcm = kv::test::speech_8k("hello from the demo room", 0.2);
  if (pcm.empty()) {
    pcm.resize(12000);
    for (std::size_t i = 0; i < pcm.size(); ++i) {
      pcm[i] = static_cast<std::int16_t>(6000 * std::sin(2 * M_PI * 440.0 * i / 8000.0));
    }
  }
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("kestrivox-demo-" + std::to_string(::getpid()) + ".pcm"))
                               .string();
  if (FILE* file = std::fopen(path.c_str(), "wb")) {
    std::fwrite(pcm.data(), sizeof pcm[0], pcm.size(), file);
    std::fclose(file);
  }
  return path;
}

// Prints the call, makes it, prints its result: events it raises on this thread come
// between the two lines.
template <class Call>
int announce(const char* what, Call call) {
  std::printf("> %s\n", what);
  std::fflush(stdout);
  const int result = call();
  std::printf("< %s: %d\n", what, result);
  std::fflush(stdout);
  return result;
}

// 16-bit mono PCM at 8 kHz as a WAV file.
bool write_wav(const std::string& path, const std::vector<unsigned char>& pcm) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const auto le = [file](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) std::fputc(static_cast<int>((v >> (8 * i)) & 0xFF), file);
  };
  const auto size = static_cast<std::uint32_t>(pcm.size());
  std::fputs("RIFF", file);
  le(36 + size, 4);
  std::fputs("WAVEfmt ", file);
  le(16, 4);
  le(1, 2);      // PCM
  le(1, 2);      // mono
  le(8000, 4);   // samples a second
  le(16000, 4);  // bytes a second
  le(2, 2);      // bytes a sample
  le(16, 2);     // bits a sample
  std::fputs("data", file);
  le(size, 4);
  std::fwrite(pcm.data(), 1, pcm.size(), file);
  return std::fclose(file) == 0;
}

// The room server speaks the burst back as another member: the demo hears the listen
// event, takes the speech as PCM packet by packet and writes it to `wav`.
bool hear_echo(RoomServer& server, int index, const std::string& wav) {
  const int listen = seen_count(EVENT_MEDIA_STATE_LISTEN);
  const int packets = server.echo();
  if (await(EVENT_MEDIA_STATE_LISTEN, listen) != index) return false;
  std::vector<unsigned char> heard;
  std::vector<unsigned char> pcm(3200);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Four 20 ms frames a packet, 320 bytes each.
  while (heard.size() < static_cast<std::size_t>(packets) * 1280 &&
         std::chrono::steady_clock::now() < until) {
    int length = static_cast<int>(pcm.size());
    const int n = service_audio_player_data(pcm.data(), &length);
    if (n <= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    heard.insert(heard.end(), pcm.begin(), pcm.begin() + n);
  }
  const bool written = !heard.empty() && write_wav(wav, heard);
  std::printf("heard the echo: %zu bytes of PCM%s%s\n", heard.size(),
              written ? ", written to " : "", written ? wav.c_str() : "");
  std::fflush(stdout);
  return written;
}

// Talks one burst on `index` until ten speech packets reached the server (when one
// counts them) and releases; true when every call and event came as it should.
bool talk_once(int index, RoomServer* server, const char* listener) {
  const int granted = seen_count(EVENT_MEDIA_STATE_GRANTED);
  if (announce("talk request", [&] { return service_media_talk_request(index); }) != 0 ||
      await(EVENT_MEDIA_STATE_GRANTED, granted) != index) {
    return false;
  }
  bool spoke = true;
  if (server != nullptr) {
    spoke = server->wait_speech(10);
    std::printf("%s: %d speech packets so far\n", listener, server->speech());
  }
  const int idle = seen_count(EVENT_MEDIA_STATE_IDLE);
  const bool released =
      announce("talk release", [&] { return service_media_talk_release(index); }) == 0 &&
      await(EVENT_MEDIA_STATE_IDLE, idle) == index;
  return spoke && released;
}

// Enters the room, talks one burst, hears it spoken back (when the server speaks it)
// and leaves.
bool talk_in_room(const std::string& room, RoomServer* server, const std::string& wav) {
  int index = -1;
  if (announce("enter room", [&] { return service_session_enter_chat(&index, room.c_str()); }) !=
          0 ||
      await(EVENT_MEDIA_STATE_CONNECT) != 0) {
    return false;
  }
  const bool talked = talk_once(index, server, "room server");
  const bool heard = server == nullptr || hear_echo(*server, index, wav);
  const bool left = announce("leave room", [&] { return service_session_exit_chat(index); }) == 0 &&
                    await(EVENT_MEDIA_STATE_DISCONNECT) == 0;
  return talked && heard && left;
}

// Calls the peer, talks one burst (the engine grants a call's floor itself) and leaves.
bool talk_in_call(const std::string& peer, RoomServer* server) {
  int index = -1;
  if (announce("call", [&] { return service_session_call_1to1(&index, peer.c_str()); }) != 0 ||
      await(EVENT_SESSION_CALL_ESTABLISHED) != index) {
    return false;
  }
  // The media of a call starts just after its answer was reported.
  if (server != nullptr && !server->wait_media()) return false;
  const bool talked = talk_once(index, server, "peer");
  const bool left = announce("leave call", [&] { return service_session_leave_call(index); }) == 0;
  return talked && left;
}

// The rig's answering scenario, its check of the called user and domain written for
// this run's; the path of the copy, in `folder`.
std::string call_scenario(const Options& options, const std::string& folder) {
  std::ifstream in(std::string(KV_SOURCE_DIR) + "/tests/support/scenarios/call_answer.xml");
  std::stringstream text;
  text << in.rdbuf();
  std::string scenario = text.str();
  std::string pattern;
  for (const char c : options.peer + "@" + options.domain) {
    if (std::strchr(".^$*+?()[]{}|\\", c) != nullptr) pattern += '\\';
    pattern += c;
  }
  const std::string called = "45@poc\\.test";
  const std::size_t at = scenario.find(called);
  if (at != std::string::npos) scenario.replace(at, called.size(), pattern);
  const std::string path = folder + "/call_answer.xml";
  std::ofstream(path) << scenario;
  return path;
}

void copy(char* field, std::size_t size, const std::string& text) {
  std::snprintf(field, size, "%s", text.c_str());
}

bool parse(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (value == nullptr) return false;
    if (arg == "--centre") {
      const std::string text = value;
      const std::size_t colon = text.rfind(':');
      if (colon == std::string::npos) return false;
      options->centre_host = text.substr(0, colon);
      options->centre_port = std::atoi(text.c_str() + colon + 1);
    } else if (arg == "--user") {
      options->user = value;
    } else if (arg == "--password") {
      options->password = value;
    } else if (arg == "--local-ip") {
      options->local_ip = value;
    } else if (arg == "--domain") {
      options->domain = value;
    } else if (arg == "--room") {
      options->room = value;
    } else if (arg == "--call") {
      options->peer = value;
    } else if (arg == "--wav") {
      options->wav = value;
    } else {
      return false;
    }
    ++i;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: kestrivox-demo [--centre host:port --user ID --password PW "
                 "--local-ip IP --domain SIP-DOMAIN] [--room ROOM [--wav FILE] | --call PEER]\n");
    return 2;
  }
  // The engine's own SIP port, where the rig's registrar answers.
  constexpr int kEngineSipPort = 6096;
  std::unique_ptr<kv::test::EngineRig> rig;
  std::unique_ptr<RoomServer> room_server;
  std::string capture;  // the file written here, removed at the end
  std::string scratch;  // the call's scenario, removed at the end
  const bool call = !options.peer.empty();
  if (options.centre_host.empty()) {
    rig = std::make_unique<kv::test::EngineRig>(kEngineSipPort);
    // A call's dialog needs sipp's one port too: registration and removal then get a
    // run of their own each.
    if (call) {
      rig->start_registrar_answering(200);
    } else {
      rig->start_registrar("registrar_login.xml");
    }
    room_server = std::make_unique<RoomServer>(rig->floor, !call);
    options.centre_host = "127.0.0.1";
    options.centre_port = rig->centre.port();
    // Read at the engine's first capture: no sound card needed.
    if (std::getenv("KV_WAVE_CAPTURE") == nullptr) {
      capture = write_capture();
      setenv("KV_WAVE_CAPTURE", capture.c_str(), 1);
      // The demo plays the room's speech itself, into the WAV file.
      setenv("KV_WAVE_OUTPUT", "none", 0);
    }
  }

  t_ui_poc_setting* setting = servicePocSetting();
  copy(setting->user_id, sizeof setting->user_id, options.user);
  copy(setting->user_pwd, sizeof setting->user_pwd, options.password);
  copy(setting->local_ip, sizeof setting->local_ip, options.local_ip);
  copy(setting->sip_server_domain, sizeof setting->sip_server_domain, options.domain);
  serviceSetEventCallback(&on_event);
  serviceEngineDmStart(options.centre_host.c_str(), options.centre_port);
  serviceEngineStart();

  std::printf("login: %d\n", service_login());
  const int login = await(EVENT_LOGIN_RESULT);
  int logout = -100;
  bool talked = false;
  if (login == 0 && call) {
    if (rig) {
      char folder[] = "/tmp/kestrivox-demo-XXXXXX";
      if (::mkdtemp(folder) != nullptr) scratch = folder;
      rig->registrar_result();
      rig->start_registrar(call_scenario(options, scratch),
                           "-key relay " + std::to_string(rig->relay.stack_facing_port()) +
                               " -key rtp " + std::to_string(rig->floor.rtp_port()));
    }
    talked = talk_in_call(options.peer, room_server.get());
    if (rig) {
      const kv::test::SippRun run = rig->registrar_result();
      std::printf("peer: sipp ended with %d\n", run.exit_code);
      talked = talked && run.exit_code == 0;
      rig->start_registrar_answering(200);
    }
  } else if (login == 0) {
    talked = talk_in_room(options.room, room_server.get(), options.wav);
  }
  if (login == 0) {
    std::printf("logout: %d\n", service_logout());
    logout = await(EVENT_LOGOUT_RESULT);
  }
  // Stopped before exit: the SIP stack must not outlive the layers above it.
  serviceEngineStop();
  serviceEngineDmStop();
  room_server.reset();
  if (!capture.empty()) std::remove(capture.c_str());
  if (!scratch.empty()) std::filesystem::remove_all(scratch);
  std::printf("stopped\n");
  return login == 0 && talked && logout == 0 ? 0 : 1;
}
