// An arbitrary SDP body read into a session's media block: never a read past
// the body, and what is accepted lies in the ranges the media layer takes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sip/poc_configuration.h"
#include "sip/sip_sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    t_poc_configuration cfg{};
    std::strcpy(cfg.user.username, "13800000001");
    std::strcpy(cfg.user.local_ip, "127.0.0.1");
    return PoC_configuration_init(cfg) == 0;
  }();
  if (!ready) return 0;
  const std::string body(reinterpret_cast<const char*>(data), size);
  t_sip_session session{};
  session.in_use = 1;
  if (kv::sip::sdp_read_media_text(&session, body.c_str()) == 0) {
    const t_sip_media_block& m = session.media;
    if (m.amr_payload < 96 || m.amr_payload > 127 || m.remote_rtp_port == 0 || m.amr_mode_set > 9 ||
        m.amr_ptime == 0 || m.m_mode > 3)
      std::abort();
  }
  return 0;
}
