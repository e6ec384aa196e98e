// The families' result slots as one log: each handler records its slot number, the
// error record and every argument as "name=value" (NULL texts as "name=<null>"), so a
// test compares the order of slots and each field of what they received.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "dm/dm_version.h"
#include "dm_fixture.h"

namespace kv::test {

struct SlotCall {
  int slot = -1;
  ErrorSeen error;
  std::vector<std::string> args;
};

inline SlotLog<SlotCall>& slot_calls() {
  static SlotLog<SlotCall> log;
  return log;
}

inline std::string arg(const char* name, const char* text) {
  return std::string(name) + "=" + (text != nullptr ? text : "<null>");
}
inline std::string arg(const char* name, int value) {
  return std::string(name) + "=" + std::to_string(value);
}

inline void record_call(int slot, const t_dm_error_code& error, std::vector<std::string> args) {
  slot_calls().push({slot, seen(error), std::move(args)});
}

inline std::vector<std::string> version_args(const t_dm_version* v) {
  if (v == nullptr) return {"version=<null>"};
  return {arg("vexoid", v->vexoid),   arg("platform", v->platform), arg("type", v->type),
          arg("version", v->version), arg("url", v->url),           arg("flag", v->flag),
          arg("desc", v->desc)};
}

// Every family slot records into slot_calls(); slot 57 also into server_cfg_log().
inline t_dm_callbacks family_callbacks() {
  t_dm_callbacks table{};
  table.On_ServerCfgGet = [](t_dm_error_code error, t_dm_server_cfg* cfg, int from_login) {
    record_server_cfg(error, cfg, from_login);
    std::vector<std::string> args{arg("from_login", from_login)};
    if (cfg != nullptr) {
      args.insert(args.end(), {arg("sip_ip", cfg->sip_ip), arg("dm_ip", cfg->dm_ip),
                               arg("mdsc_ip", cfg->mdsc_ip), arg("sip_port", cfg->sip_port),
                               arg("dm_port", cfg->dm_port), arg("mdsc_port", cfg->mdsc_port),
                               arg("smscenter", cfg->smscenter), arg("dm_web", cfg->dm_web)});
    }
    record_call(57, error, std::move(args));
  };
  table.On_VersionCheck = [](t_dm_error_code error, t_dm_version* version) {
    record_call(42, error, version_args(version));
  };
  return table;
}

// A centre (the fixture's server_) and a data-management server, both fake; results
// land in slot_calls().
class TwoServers : public DmService {
 protected:
  void SetUp() override {
    DmService::SetUp();
    restart();
  }
  // dm_init again (the centre's port), the family slots, the account, the server.
  void restart() {
    start(server_.port());
    dm_register_callbacks(family_callbacks());
    dm_set_server("127.0.0.1", dm_server_.port());
    slot_calls().clear();
  }
  void answer_both(const DmAnswer& answer) {
    server_.set_script([answer](const DmRequest&) { return answer; });
    dm_server_.set_script([answer](const DmRequest&) { return answer; });
  }
  // Waits for n slot calls and for the request threads to finish.
  std::vector<SlotCall> calls(std::size_t n) {
    EXPECT_TRUE(slot_calls().wait(n));
    EXPECT_TRUE(dm::runners_wait_idle(std::chrono::seconds(20)));
    return slot_calls().calls();
  }
  std::vector<DmRequest> all_requests() const {
    std::vector<DmRequest> out = server_.requests();
    const std::vector<DmRequest> more = dm_server_.requests();
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }

  DmFakeServer dm_server_;
};

// The answers of a status matrix, as the rows name them.
struct MatrixAnswer {
  const char* name;
  DmAnswer answer;
  bool refused = false;  // the destination refuses the connection
};
inline std::vector<MatrixAnswer> matrix_answers(const std::string& full_reply) {
  const std::string cut = full_reply.substr(0, full_reply.size() / 2);
  return {
      {"200", DmAnswer::response("0200", full_reply)},
      {"431", DmAnswer::response("0431", full_reply)},
      {"0000", DmAnswer::response("0000", full_reply)},
      {"12-byte reply",
       DmAnswer::bytes(Bytes{'0', '0', '0', '0', '0', '0', '0', '0', '0', '2', '0', '0'})},
      {"cut-off document", DmAnswer::response("0200", cut)},
      {"refused port", DmAnswer{}, true},
  };
}

}  // namespace kv::test
