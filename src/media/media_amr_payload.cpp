#include "media/media_amr_payload.h"

#include <algorithm>

namespace kv::media {

int amr_packet_len(int mode) {
  const int size = audio::amr_frame_size(mode);
  return size == 0 ? 0 : kFramesPerPacket * size + 1;
}

int amr_mode_of_header(std::uint8_t header) {
  const int mode = audio::amr_header_mode(header);
  return mode <= audio::kAmrMaxMode && header == audio::amr_header_byte(mode) ? mode : -1;
}

std::span<const std::uint8_t> AmrPacker::add(std::span<const std::uint8_t> frame) {
  if (frame.empty()) return {};
  const int mode = amr_mode_of_header(frame[0]);
  const int size = audio::amr_frame_size(mode);
  if (size == 0 || frame.size() < static_cast<std::size_t>(size)) return {};
  if (mode != mode_) {
    frames_ = 0;
    mode_ = mode;
  }
  if (frames_ == 0) {
    std::fill(buffer_.begin(), buffer_.end(), 0);
    buffer_[0] = static_cast<std::uint8_t>(mode << 4);
  }
  const bool last = frames_ == kFramesPerPacket - 1;
  buffer_[1 + frames_] = static_cast<std::uint8_t>((last ? 0x04 : 0x84) + 8 * mode);
  const int speech = size - 1;
  std::copy_n(frame.begin() + 1, speech, buffer_.begin() + 5 + frames_ * speech);
  if (!last) {
    ++frames_;
    return {};
  }
  frames_ = 0;
  return {buffer_.data(), static_cast<std::size_t>(amr_packet_len(mode))};
}

int amr_unpack(std::span<const std::uint8_t> payload, int recv_mode,
               std::vector<std::uint8_t>& frames) {
  const int size = audio::amr_frame_size(recv_mode);
  if (size == 0) return 0;
  const auto last_toc = static_cast<std::uint8_t>(audio::amr_header_byte(recv_mode));
  int count = 0;
  const std::size_t search_end = std::min<std::size_t>(payload.size(), kMaxTocSearch + 1);
  for (std::size_t i = 1; i < search_end && count == 0; ++i) {
    if (payload[i] == last_toc) count = static_cast<int>(i);
  }
  const std::size_t speech = static_cast<std::size_t>(size - 1);
  if (count == 0 || payload.size() < 1 + count + count * speech) return 0;
  const std::size_t base = 1 + static_cast<std::size_t>(count);
  frames.reserve(frames.size() + static_cast<std::size_t>(count * size));
  for (int j = 0; j < count; ++j) {
    frames.push_back(last_toc);
    const auto from = payload.begin() + static_cast<std::ptrdiff_t>(base + j * speech);
    frames.insert(frames.end(), from, from + static_cast<std::ptrdiff_t>(speech));
  }
  return count;
}

int amr_cmr_mode(std::uint8_t cmr) {
  if (cmr == 0xF0) return 1;
  if ((cmr & 0x0F) == 0 && (cmr >> 4) <= 7) return cmr >> 4;
  return -1;
}

}  // namespace kv::media
