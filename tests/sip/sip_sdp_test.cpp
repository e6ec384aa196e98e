#include "sip/sip_sdp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sip/poc_configuration.h"

namespace {

class Sdp : public ::testing::Test {
 protected:
  void SetUp() override {
    t_poc_configuration cfg{};
    std::strcpy(cfg.user.username, "13800000001");
    std::strcpy(cfg.user.local_ip, "10.0.0.5");
    ASSERT_EQ(PoC_configuration_init(cfg), 0);
    session.in_use = 1;
  }

  t_sip_session session{};
};

std::string written(int (*writer)(char*, const t_sip_session*), const t_sip_session& s) {
  char buffer[kSdpBodySize];
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(writer(buffer, &s), 0);
  return buffer;
}

TEST_F(Sdp, WritersKeepTheirBytes) {
  session.media.amr_payload = 97;
  session.media.local_rtp_port = 9002;
  EXPECT_EQ(written(Body_prepare_sdp_offer, session),
            "v=0\r\n"
            "o=- 3492337290 3492337290 IN IP4 10.0.0.5\r\n"
            "s=conversation\r\n"
            "c=IN IP4 10.0.0.5\r\n"
            "t=0 0\r\n"
            "m=audio 9002 RTP/AVP 114\r\n"
            "a=rtpmap:114 AMR/8000\r\n"
            "a=fmtp:114 octet-align=1\r\n"
            "a=sendrecv\r\n");
  EXPECT_EQ(written(Body_prepare_sdp_answer, session),
            "v=0\r\n"
            "o=vu-orb 0 0 IN IP4 10.0.0.5\r\n"
            "s=conversation\r\n"
            "c=IN IP4 10.0.0.5\r\n"
            "t=0 0\r\n"
            "m=audio 9002 RTP/AVP 97\r\n"
            "a=rtpmap:97 AMR/8000/1\r\n"
            "a=fmtp:97 octet-align=1\r\n");
  EXPECT_EQ(written(Body_prepare_sdp_update, session),
            "v=0\r\n"
            "o=- 0 0 IN IP4 10.0.0.5\r\n"
            "s=conversation\r\n"
            "c=IN IP4 10.0.0.5\r\n"
            "t=0 0\r\n"
            "m=audio 9002 RTP/AVP 114\r\n"
            "a=rtpmap:114 AMR/8000\r\n"
            "a=fmtp:114 octet-align=1\r\n"
            "a=sendrecv\r\n");
}

TEST_F(Sdp, WritersRefuseMissingArguments) {
  char buffer[kSdpBodySize];
  t_sip_session unused{};
  for (auto* writer : {Body_prepare_sdp_offer, Body_prepare_sdp_answer, Body_prepare_sdp_update}) {
    EXPECT_EQ(writer(nullptr, &session), -1);
    EXPECT_EQ(writer(buffer, nullptr), -1);
    EXPECT_EQ(writer(buffer, &unused), -1);
  }
}

constexpr char kHead[] = "v=0\r\no=- 1 1 IN IP4 192.0.2.7\r\ns=-\r\n";

struct ReadCase {
  const char* name;
  std::string body;  // after kHead
  int result;
  int payload, mode_set, octet_align, ptime, rtp, rtcp, tbcp, mode;
};

TEST_F(Sdp, ReadsTheOtherPartysMedia) {
  const std::string c = "c=IN IP4 192.0.2.7\r\nt=0 0\r\n";
  const ReadCase cases[] = {
      {"payload 97 with mode-set 7",
       c + "m=audio 4000 RTP/AVP 97\r\na=rtpmap:97 AMR/8000/1\r\n"
           "a=fmtp:97 mode-set=7; octet-align=1\r\n",
       0, 97, 7, 1, 200, 4000, 4001, 4001, 0},
      {"ptime, rtcp and a talk-burst line",
       c + "m=audio 4000 RTP/AVP 98\r\na=ptime:20\r\na=rtcp:4100\r\na=rtpmap:98 AMR/8000\r\n"
           "m=application 4200 udp TBCP\r\n",
       0, 98, 0, 0, 20, 4000, 4100, 4200, 0},
      {"sendonly is received here",
       c + "m=audio 4000 RTP/AVP 97\r\na=rtpmap:97 AMR/8000\r\na=sendonly\r\n", 0, 97, 0, 0, 200,
       4000, 4001, 4001, 2},
      {"recvonly", c + "m=audio 4000 RTP/AVP 97\r\na=rtpmap:97 AMR/8000\r\na=recvonly\r\n", 0, 97,
       0, 0, 200, 4000, 4001, 4001, 1},
      {"inactive", c + "m=audio 4000 RTP/AVP 97\r\na=rtpmap:97 AMR/8000\r\na=inactive\r\n", 0, 97,
       0, 0, 200, 4000, 4001, 4001, 3},
      {"the last AMR line wins",
       c + "m=audio 4000 RTP/AVP 97 99\r\na=rtpmap:97 AMR/8000\r\na=rtpmap:99 AMR/8000\r\n"
           "a=fmtp:97 mode-set=2\r\na=fmtp:99 mode-set=5\r\n",
       0, 99, 5, 1, 200, 4000, 4001, 4001, 0},
      {"mode-set takes one digit",
       c + "m=audio 4000 RTP/AVP 97\r\na=rtpmap:97 AMR/8000\r\na=fmtp:97 mode-set=12\r\n", 0, 97, 1,
       1, 200, 4000, 4001, 4001, 0},
      {"mode-set without a digit",
       c + "m=audio 4000 RTP/AVP 97\r\na=rtpmap:97 AMR/8000\r\na=fmtp:97 mode-set = 3\r\n", 0, 97,
       0, 1, 200, 4000, 4001, 4001, 0},
      {"the media line's own connection",
       "c=IN IP4 host.example\r\nt=0 0\r\nm=audio 4000 RTP/AVP 97\r\nc=IN IP4 192.0.2.9\r\n"
       "a=rtpmap:97 AMR/8000\r\n",
       0, 97, 0, 0, 200, 4000, 4001, 4001, 0},
      {"rtcp port 0 falls back",
       c + "m=audio 4000 RTP/AVP 97\r\na=rtpmap:97 AMR/8000\r\na=rtcp:0\r\n", 0, 97, 0, 0, 200,
       4000, 4001, 4001, 0},
      {"rtcp port above 65535 falls back",
       c + "m=audio 4000 RTP/AVP 97\r\na=rtpmap:97 AMR/8000\r\na=rtcp:65536\r\n", 0, 97, 0, 0, 200,
       4000, 4001, 4001, 0},
      {"ptime 0 falls back", c + "m=audio 4000 RTP/AVP 97\r\na=rtpmap:97 AMR/8000\r\na=ptime:0\r\n",
       0, 97, 0, 0, 200, 4000, 4001, 4001, 0},
      {"ptime that would overflow falls back",
       c + "m=audio 4000 RTP/AVP 97\r\na=rtpmap:97 AMR/8000\r\na=ptime:4294967316\r\n", 0, 97, 0, 0,
       200, 4000, 4001, 4001, 0},
      // Refused.
      {"only PCMU", c + "m=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n", -1},
      {"AMR payload 353 would wrap to 97",
       c + "m=audio 4000 RTP/AVP 97\r\na=rtpmap:353 AMR/8000\r\n", -1},
      {"AMR payload 128", c + "m=audio 4000 RTP/AVP 128\r\na=rtpmap:128 AMR/8000\r\n", -1},
      {"AMR payload 95", c + "m=audio 4000 RTP/AVP 95\r\na=rtpmap:95 AMR/8000\r\n", -1},
      {"no audio line", c + "m=video 4000 RTP/AVP 97\r\na=rtpmap:97 AMR/8000\r\n", -1},
      {"no connection line", "t=0 0\r\nm=audio 4000 RTP/AVP 97\r\na=rtpmap:97 AMR/8000\r\n", -1},
      {"a host name",
       "c=IN IP4 media.example\r\nt=0 0\r\nm=audio 4000 RTP/AVP 97\r\na=rtpmap:97 AMR/8000\r\n",
       -1},
      {"IP6", "c=IN IP6 ::1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 97\r\na=rtpmap:97 AMR/8000\r\n", -1},
      {"three parts",
       "c=IN IP4 1.2.3\r\nt=0 0\r\nm=audio 4000 RTP/AVP 97\r\na=rtpmap:97 AMR/8000\r\n", -1},
      {"a number alone",
       "c=IN IP4 16909060\r\nt=0 0\r\nm=audio 4000 RTP/AVP 97\r\na=rtpmap:97 AMR/8000\r\n", -1},
      {"audio port 0", c + "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 AMR/8000\r\n", -1},
      {"audio port 65536", c + "m=audio 65536 RTP/AVP 97\r\na=rtpmap:97 AMR/8000\r\n", -1},
      {"audio port that would overflow",
       c + "m=audio 4294971296 RTP/AVP 97\r\na=rtpmap:97 AMR/8000\r\n", -1},
  };
  for (const ReadCase& k : cases) {
    SCOPED_TRACE(k.name);
    t_sip_session s{};
    s.in_use = 1;
    const std::string body = kHead + k.body;
    ASSERT_EQ(kv::sip::sdp_read_media_text(&s, body.c_str()), k.result);
    if (k.result != 0) continue;
    EXPECT_EQ(s.media.amr_payload, k.payload);
    EXPECT_EQ(s.media.amr_mode_set, k.mode_set);
    EXPECT_EQ(s.media.amr_octet_align, k.octet_align);
    EXPECT_EQ(s.media.amr_ptime, k.ptime);
    EXPECT_EQ(s.media.remote_rtp_port, k.rtp);
    EXPECT_EQ(s.media.remote_rtcp_port, k.rtcp);
    EXPECT_EQ(s.media.remote_tbcp_port, k.tbcp);
    EXPECT_EQ(s.media.m_mode, k.mode);
    EXPECT_EQ(s.media.local_rtp_port, 9002);
    EXPECT_EQ(s.media.local_tbcp_port, 9003);
    EXPECT_EQ(s.media.local_IPaddr, 0x0A000005u);
  }
}

TEST_F(Sdp, ReadsTheAddressInHostOrder) {
  const std::string body = std::string(kHead) +
                           "c=IN IP4 192.0.2.7\r\nt=0 0\r\nm=audio 4000 RTP/AVP 97\r\n"
                           "a=rtpmap:97 AMR/8000\r\n";
  ASSERT_EQ(kv::sip::sdp_read_media_text(&session, body.c_str()), 0);
  EXPECT_EQ(session.media.remote_IPaddr, 0xC0000207u);
}

TEST_F(Sdp, AnOfferWithoutAmrKeepsTheEarlierPayload) {
  const std::string c = std::string(kHead) + "c=IN IP4 192.0.2.7\r\nt=0 0\r\n";
  ASSERT_EQ(kv::sip::sdp_read_media_text(
                &session, (c + "m=audio 4000 RTP/AVP 97\r\na=rtpmap:97 AMR/8000\r\n").c_str()),
            0);
  EXPECT_EQ(kv::sip::sdp_read_media_text(&session, (c + "m=audio 4002 RTP/AVP 97\r\n").c_str()), 0);
  EXPECT_EQ(session.media.amr_payload, 97);
  EXPECT_EQ(session.media.remote_rtp_port, 4002);
}

TEST_F(Sdp, ASessionOfIndexOneUsesTheNextPorts) {
  session.index = 1;
  const std::string body = std::string(kHead) +
                           "c=IN IP4 192.0.2.7\r\nt=0 0\r\nm=audio 4000 RTP/AVP 97\r\n"
                           "a=rtpmap:97 AMR/8000\r\n";
  ASSERT_EQ(kv::sip::sdp_read_media_text(&session, body.c_str()), 0);
  EXPECT_EQ(session.media.local_rtp_port, 9004);
  EXPECT_EQ(session.media.local_tbcp_port, 9005);
}

TEST_F(Sdp, NothingToReadIsRefused) {
  EXPECT_EQ(kv::sip::sdp_read_media_text(nullptr, "v=0\r\n"), -1);
  EXPECT_EQ(kv::sip::sdp_read_media_text(&session, nullptr), -1);
  EXPECT_EQ(kv::sip::sdp_read_media_text(&session, "not sdp at all"), -1);
  // A last media line without formats ending in a bare line feed: read within the text.
  EXPECT_EQ(kv::sip::sdp_read_media_text(
                &session,
                "v=0\r\no=- 0 1 IN IP4 192.0.2.7\r\ns=-\r\nc=IN IP4 192.0.2.7\r\n"
                "t=0 0\r\nm=audio 4000 RTP/AVP\n"),
            -1);
  EXPECT_EQ(pMediaResult(nullptr, 1), -1);
  EXPECT_EQ(pMediaResult(&session, 12345), -1);
}

}  // namespace
