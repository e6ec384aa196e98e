// The engine started against the rig: its data-management centre and server, the
// room's media servers and sipp as registrar behind the relay.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "support/engine_rig.h"
#include "tests/engine/engine_fixture.h"

namespace kv::test {

class RigTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    prepare();
    rig = std::make_unique<EngineRig>(kv::engine::engine_settings().sip_port);
    serviceEngineDmStart("127.0.0.1", rig->centre.port());
    serviceEngineStart();
  }
  void TearDown() override {
    EngineTest::TearDown();
    rig.reset();
  }
  // What a test sets up before the rig exists and the engine starts: settings, the
  // audio backend, the user interface's answers to events.
  virtual void prepare() {}
  // The events seen so far, for a failure's message.
  std::string events_text() const {
    std::string text = "events:";
    for (const SeenEvent& e : sink.events()) {
      char one[160];
      std::snprintf(one, sizeof one, " 0x%X/%d/%s", e.code, e.wParam, e.line.c_str());
      text += one;
    }
    return text;
  }
  std::unique_ptr<EngineRig> rig;
};

}  // namespace kv::test
