// Real speech for media tests and benchmarks: a sentence spoken by espeak-ng and made
// 8 kHz, 16-bit, mono PCM by sox.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv::test {

// True when both espeak-ng and sox are on the PATH.
bool speech_tools_present();
// The sentence spoken at 8 kHz with `pad_seconds` of silence before and after it; empty
// when a tool fails or the sentence holds a quote. Works in a folder of its own.
std::vector<std::int16_t> speech_8k(const std::string& sentence, double pad_seconds);
// A file of 16-bit little-endian samples.
std::vector<std::int16_t> read_pcm(const std::string& path);

// Frames of 160 samples where the spoken input was loud (above a hundredth of its peak
// energy) or quiet (its neighbours too below a hundred-thousandth), and how many of each
// the decode matched (above, or below, a thousandth of the peak). Energies, not samples:
// a codec keeps the one, not the other.
// The storage frames decoded by ffmpeg's own AMR-NB decoder, through an ".amr" file in
// `dir`; empty when ffmpeg fails.
std::vector<std::int16_t> ffmpeg_decode_amr(const std::vector<std::vector<std::uint8_t>>& frames,
                                            const std::string& dir);

struct SpeechMatch {
  int loud = 0;
  int loud_matched = 0;
  int quiet = 0;
  int quiet_matched = 0;

  // Enough of both kinds, nine in ten of each matched.
  bool good() const {
    return loud > 20 && quiet > 20 && loud_matched > loud * 9 / 10 &&
           quiet_matched > quiet * 9 / 10;
  }
};
SpeechMatch match_speech(const std::vector<std::int16_t>& spoken,
                         const std::vector<std::int16_t>& decoded);

}  // namespace kv::test
