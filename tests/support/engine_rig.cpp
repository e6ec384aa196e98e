#include "support/engine_rig.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/sip_udp_peer.h"

namespace kv::test {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> register_texts(const std::vector<SipRelay::Record>& records) {
  std::vector<std::string> found;
  for (const SipRelay::Record& r : records) {
    if (r.from == SipRelay::From::stack && r.text.rfind("REGISTER ", 0) == 0) {
      found.push_back(r.text);
    }
  }
  return found;
}

}  // namespace

EngineRig::EngineRig(int engine_sip_port)
    : media(MediaDispatchServer::Script{
          {MediaDispatchServer::reply("6007", "127.0.0.1", std::to_string(floor.rtp_port()))}}),
      sipp_port(free_loopback_port()),
      relay(engine_sip_port, sipp_port) {
  centre.set_script([this](const DmRequest& request) {
    if (request.code != "0009") return DmAnswer::response("0500", dm_response({}));
    return DmAnswer::response("0200", dm_response(server_cfg()));
  });
}

EngineRig::~EngineRig() {
  if (registrar_.valid()) registrar_.wait();
  if (!scratch_.empty()) std::filesystem::remove_all(scratch_);
}

std::vector<std::pair<std::string, std::string>> EngineRig::server_cfg() const {
  return {{"sip_ip", "127.0.0.1"},
          {"sip_port", std::to_string(relay.stack_facing_port())},
          {"dm_ip", "127.0.0.1"},
          {"dm_port", std::to_string(server.port())},
          {"mdsc_ip", "127.0.0.1"},
          {"mdsc_port", std::to_string(media.port())},
          {"smscenter", "+8613800138000"},
          {"dm_web", "http://127.0.0.1:" + std::to_string(server.port()) + "/web"}};
}

void EngineRig::start_registrar_answering(int status) {
  // sipp checks a response's status when it loads the scenario, so it is written in.
  std::ifstream in(std::string(KV_SOURCE_DIR) + "/tests/support/scenarios/registrar_status.xml");
  std::stringstream text;
  text << in.rdbuf();
  std::string scenario = text.str();
  for (std::size_t at = scenario.find("STATUS"); at != std::string::npos;
       at = scenario.find("STATUS", at)) {
    scenario.replace(at, 6, std::to_string(status));
  }
  if (scratch_.empty()) {
    char pattern[] = "/tmp/kv-rig-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    scratch_ = pattern;
  }
  const std::string path = scratch_ + "/registrar_" + std::to_string(status) + ".xml";
  std::ofstream(path) << scenario;
  start_registrar(path);
}

void EngineRig::start_registrar(const std::string& scenario, const std::string& arguments) {
  const std::string path =
      scenario.front() == '/' ? scenario
                              : std::string(KV_SOURCE_DIR) + "/tests/support/scenarios/" + scenario;
  if (registrar_.valid()) registrar_.wait();  // the port is the earlier run's until it ends
  for (int attempt = 0;; ++attempt) {
    // Another port when some other process bound this one since it was picked (sipp would
    // only fail), or when the last sipp ended before the test began (most likely so).
    if (attempt > 0 || udp_port_bound(sipp_port)) {
      sipp_port = free_loopback_port();
      relay.set_peer_port(sipp_port);
    }
    const std::string command = "-sf " + path + " -i 127.0.0.1 -p " + std::to_string(sipp_port) +
                                " -m 1 -timeout 30s -timeout_error " + arguments;
    registrar_ = std::async(std::launch::async, [command] { return run_sipp(command); }).share();
    if (wait_until_bound(sipp_port, registrar_) || attempt == 2) return;
  }
}

SippRun EngineRig::registrar_result() {
  if (!registrar_.valid()) return {};
  SippRun run = registrar_.get();
  registrar_ = {};
  return run;
}

std::string EngineRig::registrar_state() {
  if (!registrar_.valid()) return "sipp: not started";
  if (registrar_.wait_for(0s) != std::future_status::ready) return "sipp: running";
  const SippRun& run = registrar_.get();
  return "sipp: exit " + std::to_string(run.exit_code) + "\n" + run.output;
}

std::vector<std::string> EngineRig::registers() { return register_texts(relay.records()); }

std::vector<std::string> EngineRig::wait_registers(std::size_t n, std::chrono::milliseconds limit) {
  return register_texts(relay.wait_for(limit, [n](const std::vector<SipRelay::Record>& records) {
    return register_texts(records).size() >= n;
  }));
}

}  // namespace kv::test
