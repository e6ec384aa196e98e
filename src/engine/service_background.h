// The background mode: the engine and the data-management service stopped and the
// background poller started in their place. Nothing in the system enters it.
#pragma once

namespace kv::engine {

void serviceEngineBackground(const char* host, int port, const char* user_id);
// The poller's text as EVENT_BACKGROUND (0x78A), a heap copy as lParam.
void ui_event_background(const char* text);

}  // namespace kv::engine
