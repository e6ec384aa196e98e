// The facade's part in the audio machine's actions, for tests and benchmarks: each
// action opens or closes the wave device it names and is confirmed at once. The codes
// seen are kept in order, so a test can wait for one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "media/audio/audio_manager.h"
#include "media/audio/audio_player_wm.h"
#include "media/audio/audio_recorder.h"

namespace kv::test {

class AudioActions {
 public:
  static AudioActions& get() {
    static AudioActions actions;
    return actions;
  }
  // Registers the callback with the audio machine, the log emptied.
  void install() {
    take();
    audio_manager_set_action_cb(on_action);
  }
  void uninstall() { audio_manager_set_action_cb(nullptr); }

  std::vector<int> take() {
    const std::lock_guard lock(lock_);
    auto codes = std::move(codes_);
    codes_.clear();
    return codes;
  }
  // Waits (bounded) until `code` was seen `times` times since the last take.
  bool wait_for(int code, int times = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, limit, [&] {
      int seen = 0;
      for (const int c : codes_) seen += c == code ? 1 : 0;
      return seen >= times;
    });
  }

 private:
  static void on_action(int code, int /*argument*/) {
    switch (code) {
      case AUDIO_ACTION_PLAYER_START:
        audio_player_wm_start();
        break;
      case AUDIO_ACTION_PLAYER_STOP:
        audio_player_wm_stop();
        break;
      case AUDIO_ACTION_RECORDER_START:
        audio_recorder_wavein_start();
        break;
      case AUDIO_ACTION_RECORDER_STOP:
        audio_recorder_wavein_stop();
        break;
      default:
        break;
    }
    audio_manager_set_complete();
    auto& self = get();
    {
      const std::lock_guard lock(self.lock_);
      self.codes_.push_back(code);
    }
    self.changed_.notify_all();
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<int> codes_;
};

}  // namespace kv::test
