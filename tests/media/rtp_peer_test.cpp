// Our RTP stream of real speech, as outside tools see it: tshark dissects the captured
// packets as RTP with octet-aligned AMR, and ffmpeg's own AMR-NB decoder plays the frames.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "loopback_call.h"
#include "media/audio/audio_codec.h"
#include "media/media_engine.h"
#include "support/media_rtp_peer.h"
#include "support/media_speech.h"
#include "support/pcap_text.h"

namespace {

namespace fs = std::filesystem;
using kv::test::Bytes;

constexpr char kOwnId[] = "20240001";

class RtpPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kv-rtp-peer-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    kv::clock::set_time_scale(50);
    media_init(kOwnId);
    ASSERT_NE(audio_codec_encoder_init(), nullptr);
  }
  void TearDown() override {
    rtp_media_stop(0);
    media_exit();
    audio_codec_encoder_exit();
    fs::remove_all(dir_);
  }

  // Half a second of silence, a spoken sentence, half a second of silence, at 8 kHz.
  static std::vector<std::int16_t> speech() {
    return kv::test::speech_8k("push to talk over the loopback", 0.5);
  }

  // Sends the speech as one burst and returns every RTP datagram the peer captured.
  std::vector<Bytes> send_and_capture(const std::vector<std::int16_t>& pcm, int mode,
                                      kv::test::RtpPeer& peer) {
    const media_param_t p = loopback_call(peer.rtp_port());
    EXPECT_EQ(rtp_media_start(0, &p), 1);
    rtp_amr_set_marker(1);
    int sent = 0;
    for (std::size_t at = 0; at + 160 <= pcm.size(); at += 160) {
      std::uint8_t frame[32];
      int len = sizeof frame;
      EXPECT_GT(audio_codec_encode(mode, pcm.data() + at, 160, frame, &len), 0);
      if (rtp_amr_send(frame, len, 0) > 0) ++sent;
    }
    std::vector<Bytes> captured;
    while (static_cast<int>(captured.size()) < sent) {
      const auto d = peer.recv_rtp();
      if (!d) break;
      if (d->size() >= 4 && (*d)[0] == 0xFF) continue;  // keep-alive
      captured.push_back(*d);
    }
    EXPECT_EQ(static_cast<int>(captured.size()), sent);
    return captured;
  }

  fs::path to_pcap(const std::vector<Bytes>& datagrams, int port) {
    const fs::path pcap = dir_ / "capture.pcap";
    EXPECT_TRUE(kv::test::write_udp_pcap(datagrams, port, pcap));
    return pcap;
  }

  fs::path dir_;
};

TEST_F(RtpPeerTest, TsharkDissectsOurStreamAsRtpWithOctetAlignedAmr) {
  const auto pcm = speech();
  ASSERT_GT(pcm.size(), 8000u);
  kv::test::RtpPeer peer;
  const auto captured = send_and_capture(pcm, 7, peer);
  ASSERT_GT(captured.size(), 4u);
  const fs::path pcap = to_pcap(captured, peer.rtp_port());
  const auto table = kv::test::tshark_fields(
      pcap,
      "-d udp.port==" + std::to_string(peer.rtp_port()) +
          ",rtp -d rtp.pt==104,amr -e rtp.p_type -e rtp.marker -e rtp.timestamp -e rtp.ssrc -e "
          "amr.nb.cmr -e amr.nb.toc.ft -e amr.toc.f -e amr.toc.q -e _ws.expert",
      9);
  ASSERT_TRUE(table);
  const auto& rows = *table;
  ASSERT_EQ(rows.size(), captured.size());
  long first_ts = std::stol(rows[0][2]);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& r = rows[i];
    EXPECT_EQ(r[0], "104");
    EXPECT_EQ(r[1], i == 0 ? "1" : "0");
    EXPECT_EQ(std::stol(r[2]) - first_ts, static_cast<long>(1600 * i));
    EXPECT_EQ(std::stoul(r[3], nullptr, 16), 20240001u);
    EXPECT_EQ(r[4], "7");
    EXPECT_EQ(r[5], "7,7,7,7");
    EXPECT_EQ(r[6], "1,1,1,0");
    EXPECT_EQ(r[7], "1,1,1,1");
    EXPECT_EQ(r[8], "") << "tshark found something amiss";
  }
}

TEST_F(RtpPeerTest, FfmpegDecodesOurFramesToTheSpeech) {
  const auto pcm = speech();
  ASSERT_GT(pcm.size(), 8000u);
  kv::test::RtpPeer peer;
  const auto captured = send_and_capture(pcm, 7, peer);
  std::vector<Bytes> frames;
  for (const auto& d : captured) {
    const auto packet = kv::test::parse_rtp(d);
    ASSERT_TRUE(packet);
    const auto some = kv::test::amr_payload_frames(packet->payload);
    ASSERT_EQ(some.size(), 4u);
    frames.insert(frames.end(), some.begin(), some.end());
  }
  const auto decoded = kv::test::ffmpeg_decode_amr(frames, dir_.string());
  EXPECT_EQ(decoded.size(), frames.size() * 160);
  // Speech where the input spoke, quiet where it was silent.
  const auto m = kv::test::match_speech(pcm, decoded);
  EXPECT_TRUE(m.good()) << m.loud_matched << " of " << m.loud << " loud frames, " << m.quiet_matched
                        << " of " << m.quiet << " quiet frames matched";
}

}  // namespace
