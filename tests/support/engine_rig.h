// The servers an engine logs in to, all on free loopback ports: a fake data-management
// centre whose "0009" answer names the rig, a fake data-management server, a room's
// media server (the floor peer), a media dispatch server that names it, and sipp as
// registrar behind the relay that restores the engine's compressed SIP. The engine
// itself runs on `engine_sip_port`.
#pragma once

#include <future>
#include <string>
#include <utility>
#include <vector>

#include "support/dm_fake_server.h"
#include "support/media_dispatch_server.h"
#include "support/media_floor_peer.h"
#include "support/sip_relay.h"
#include "support/sip_sipp.h"

namespace kv::test {

class EngineRig {
 public:
  explicit EngineRig(int engine_sip_port);
  ~EngineRig();

  // The centre's answer to "0009" with the rig's addresses.
  std::vector<std::pair<std::string, std::string>> server_cfg() const;
  // Runs sipp with a scenario of tests/support/scenarios and its own further arguments.
  void start_registrar(const std::string& scenario, const std::string& arguments = "");
  // Runs sipp answering one REGISTER with `status`.
  void start_registrar_answering(int status);
  SippRun registrar_result();
  // For a failure message: whether sipp still runs, or what its last run printed.
  std::string registrar_state();
  // The REGISTER requests the engine sent so far, restored.
  std::vector<std::string> registers();
  // Waits (bounded) until the engine sent n REGISTER requests.
  std::vector<std::string> wait_registers(std::size_t n, std::chrono::milliseconds limit);

  DmFakeServer centre;
  DmFakeServer server;
  FloorPeer floor;
  MediaDispatchServer media;
  int sipp_port;
  SipRelay relay;

 private:
  std::shared_future<SippRun> registrar_;
  std::string scratch_;  // a scenario written for one run
};

}  // namespace kv::test
