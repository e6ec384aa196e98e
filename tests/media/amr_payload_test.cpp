#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "media/media_amr_payload.h"
#include "support/amr_storage.h"

namespace {

using kv::media::amr_unpack;
using kv::media::AmrPacker;

int amr_storage_size(int mode) { return kv::test::kAmrStorageBytes[mode]; }

std::vector<std::uint8_t> frame_of(int mode, std::uint8_t fill) {
  std::vector<std::uint8_t> f(static_cast<std::size_t>(amr_storage_size(mode)), fill);
  f[0] = static_cast<std::uint8_t>((mode << 3) | 0x04);
  return f;
}

TEST(AmrPackerTest, FourFramesMakeOnePayloadPerMode) {
  for (int mode = 0; mode <= 7; ++mode) {
    SCOPED_TRACE(mode);
    AmrPacker packer;
    const int speech = amr_storage_size(mode) - 1;
    std::vector<std::uint8_t> sent;
    for (int j = 0; j < 4; ++j) {
      const auto payload = packer.add(frame_of(mode, static_cast<std::uint8_t>(0x10 + j)));
      if (j < 3) {
        EXPECT_TRUE(payload.empty());
      } else {
        sent.assign(payload.begin(), payload.end());
      }
    }
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(4 * amr_storage_size(mode) + 1));
    EXPECT_EQ(sent[0], mode << 4);
    for (int j = 0; j < 3; ++j) EXPECT_EQ(sent[1 + j], 0x84 + 8 * mode);
    EXPECT_EQ(sent[4], 0x04 + 8 * mode);
    for (int j = 0; j < 4; ++j) {
      for (int b = 0; b < speech; ++b) ASSERT_EQ(sent[5 + j * speech + b], 0x10 + j);
    }
  }
  EXPECT_EQ(kv::media::amr_packet_len(0), 53);
  EXPECT_EQ(kv::media::amr_packet_len(1), 57);
  EXPECT_EQ(kv::media::amr_packet_len(7), 129);
}

TEST(AmrPackerTest, ResetAndModeChangesStartANewPacket) {
  AmrPacker packer;
  for (int j = 0; j < 3; ++j) EXPECT_TRUE(packer.add(frame_of(7, 1)).empty());
  packer.reset();  // the burst ended: its three frames are not sent with the next one
  for (int j = 0; j < 3; ++j) EXPECT_TRUE(packer.add(frame_of(7, 2)).empty());
  auto payload = packer.add(frame_of(7, 2));
  ASSERT_EQ(payload.size(), 129u);
  EXPECT_EQ(payload[5], 2);

  for (int j = 0; j < 2; ++j) EXPECT_TRUE(packer.add(frame_of(7, 3)).empty());
  for (int j = 0; j < 3; ++j) EXPECT_TRUE(packer.add(frame_of(0, 4)).empty());
  payload = packer.add(frame_of(0, 4));
  ASSERT_EQ(payload.size(), 53u) << "a smaller mode never mixes with larger frames";
  for (std::size_t b = 5; b < payload.size(); ++b) ASSERT_EQ(payload[b], 4);
}

TEST(AmrPackerTest, RefusesFramesThatAreNotWholeSpeechFrames) {
  AmrPacker packer;
  auto shortened = frame_of(7, 1);
  shortened.pop_back();
  auto comfort = frame_of(1, 1);
  comfort[0] = 0x44;  // mode 8
  for (const auto& f : {shortened, comfort, std::vector<std::uint8_t>{}}) {
    EXPECT_TRUE(packer.add(f).empty());
    EXPECT_EQ(packer.frames_packed(), 0);
  }
}

TEST(AmrUnpackTest, CasesOfReceivedPayloads) {
  std::vector<std::uint8_t> one_frame(15, 0x55);
  one_frame[0] = 0x10;
  one_frame[1] = 0x0C;
  std::vector<std::uint8_t> full7(129, 0x77);
  full7[0] = 0x70;
  full7[1] = full7[2] = full7[3] = 0xBC;
  full7[4] = 0x3C;
  std::vector<std::uint8_t> truncated7(full7.begin(), full7.end() - 1);
  std::vector<std::uint8_t> toc_at_16(1 + 16 + 16 * 13, 0x00);
  for (int i = 1; i < 16; ++i) toc_at_16[i] = 0x84;  // mode 0, not the receive mode 1
  toc_at_16[16] = 0x0C;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> payload;
    int recv_mode;
    int frames;
  } cases[] = {
      {"one mode-1 frame in 15 bytes", one_frame, 1, 1},
      {"four mode-7 frames", full7, 7, 4},
      {"mode-7 payload read as mode 1", full7, 1, 0},
      {"a byte short of its fourth frame", truncated7, 7, 0},
      {"last TOC of the mode at position 16", toc_at_16, 1, 0},
      {"CMR byte only", {0x10}, 1, 0},
      {"empty", {}, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> frames;
    EXPECT_EQ(amr_unpack(c.payload, c.recv_mode, frames), c.frames);
    const int size = amr_storage_size(c.recv_mode);
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(c.frames * size));
    for (int j = 0; j < c.frames; ++j) EXPECT_EQ(frames[j * size], (c.recv_mode << 3) | 0x04);
  }
}

TEST(AmrUnpackTest, PackedPayloadsUnpackToTheirFrames) {
  for (int mode = 0; mode <= 7; ++mode) {
    SCOPED_TRACE(mode);
    AmrPacker packer;
    std::vector<std::uint8_t> expected;
    std::span<const std::uint8_t> payload;
    for (int j = 0; j < 4; ++j) {
      const auto f = frame_of(mode, static_cast<std::uint8_t>(j + 1));
      expected.insert(expected.end(), f.begin(), f.end());
      payload = packer.add(f);
    }
    std::vector<std::uint8_t> frames;
    EXPECT_EQ(amr_unpack(payload, mode, frames), 4);
    EXPECT_EQ(frames, expected);
  }
}

TEST(AmrCmrTest, ModesAskedByTheCmrByte) {
  struct Case {
    std::uint8_t cmr;
    int mode;
  } cases[] = {{0x70, 7}, {0x00, 0}, {0x10, 1}, {0xF0, 1}, {0x75, -1}, {0x80, -1}, {0x0F, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.cmr));
    EXPECT_EQ(kv::media::amr_cmr_mode(c.cmr), c.mode);
  }
}

}  // namespace
