// The SIP user agent's one configuration record: four parts, their built-in
// defaults, the account URIs derived from them and the three state flags of the
// SIP layer. Every SIP request, SDP body and stack setting is derived from it.
#pragma once

#include <cstdint>
#include <string>

struct t_poc_user_cfg {
  char displayname[32];
  char username[32];
  char auth_id[32];
  char password[16];
  char local_ip[16];
  char apn[16];
  std::uint16_t sip_port;
  std::uint16_t reg_expires;
  std::uint32_t poc_settings_expires;
  std::uint16_t presence_expires;
  std::uint16_t subscribe_expires;
  std::uint16_t session_expires;
  char user_agent[32];
};

struct t_poc_media_cfg {
  std::uint16_t rtp_port;
  std::uint16_t tbcp_port;
};

struct t_poc_server_cfg {
  char domain[32];
  char proxy_ip[16];
  char adhoc_uri[32];
  char presence_uri[64];
  std::uint16_t proxy_port;
};

struct t_poc_settings_cfg {
  std::uint8_t isb;
  std::uint8_t answer_mode;
  std::uint8_t ipab;
  std::uint8_t sss;
};

struct t_poc_configuration {
  t_poc_user_cfg user;
  t_poc_media_cfg media;
  t_poc_server_cfg server;
  t_poc_settings_cfg settings;
};

enum t_poc_cfg_type : int {
  PoC_cfg_user = 0,
  PoC_cfg_media = 1,
  PoC_cfg_server = 2,
  PoC_cfg_settings = 3,
};

// One part, from the start of `part`, and which one it is.
struct t_poc_cfg_modify {
  union {
    t_poc_user_cfg user;
    t_poc_media_cfg media;
    t_poc_server_cfg server;
    t_poc_settings_cfg settings;
    unsigned char raw[sizeof(t_poc_user_cfg)];
  } part;
  int cfgType;
};

struct t_poc_local_uri {
  char aor[72];
  char contact[80];
  char registrar[40];
  char route[32];
};

struct t_sip_state {
  std::uint8_t configured;
  std::uint8_t initialised;
  std::uint8_t started;
};

int PoC_configuration_init(t_poc_configuration cfg);
int PoC_configuration_check(const void* part, int cfgType);
void PoC_configuration_set_default(t_poc_configuration* cfg);
void set_local_uri_info();
// Takes the stack lock for the credential block: never call it holding that lock.
int PoC_configuration_modify(t_poc_cfg_modify modify);
void PoC_configuration_modify_UserAgent(const char* user_agent);
// The two getters nothing in the engine calls; they return snapshots here, since
// the record is shared with the stack thread under a lock.
t_poc_configuration PoC_configuration_get();
int PoC_configuration_get_reg_state();

namespace kv::sip {

inline constexpr std::uint16_t kDefaultSipPort = 6096;

// The operator-specific fallbacks of empty fields. A deployment sets them; the
// password fallback lives here rather than in the code.
struct PocDefaults {
  std::string domain = "poc.kestrivox.net";
  std::string adhoc_host = "conf.kestrivox.net";
  std::string presence_uri = "sip:presence@poc.kestrivox.net";
  std::string password = "0";
};
PocDefaults poc_defaults();
void set_poc_defaults(const PocDefaults& defaults);

// Locked copies for readers on any thread.
t_poc_configuration poc_config();
t_poc_local_uri poc_local_uri();
t_sip_state sip_state();
void sip_state_set_initialised(bool on);
void sip_state_set_started(bool on);
void sip_state_clear();

// Copies the account's realm, authentication id and password into the stack's
// credential block, under the stack lock.
void store_credentials(const t_poc_configuration& cfg);

}  // namespace kv::sip
