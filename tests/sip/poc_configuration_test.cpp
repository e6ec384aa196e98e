#include "sip/poc_configuration.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sip/sip_reg_record.h"
#include "sip/sip_sdk.h"
#include "sip/stack/sip_stack.h"

namespace {

t_poc_configuration account(const char* user = "13800000001", const char* ip = "127.0.0.1") {
  t_poc_configuration cfg{};
  std::strcpy(cfg.user.username, user);
  std::strcpy(cfg.user.local_ip, ip);
  return cfg;
}

t_poc_cfg_modify modify_of(int type) {
  t_poc_cfg_modify m{};
  m.cfgType = type;
  return m;
}

TEST(PocConfiguration, InitRejectsAMissingUserOrAddress) {
  const struct {
    const char* name;
    const char* user;
    const char* ip;
  } cases[] = {{"no user", "", "127.0.0.1"}, {"no address", "alice", ""}, {"neither", "", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(PoC_configuration_init(account()), 0);
    EXPECT_EQ(PoC_configuration_init(account(c.user, c.ip)), -4);
    const t_sip_state state = kv::sip::sip_state();
    EXPECT_EQ(state.configured + state.initialised + state.started, 0);
    EXPECT_EQ(SIP_SDK_init(), -1);
    EXPECT_EQ(PoC_configuration_modify(modify_of(PoC_cfg_media)), -1);
  }
}

TEST(PocConfiguration, CheckResults) {
  t_poc_user_cfg user{};
  t_poc_server_cfg server{};
  const struct {
    const char* name;
    const void* part;
    int type;
    int expected;
  } cases[] = {
      {"missing part", nullptr, PoC_cfg_user, -2},
      {"type below range", &server, -1, -2},
      {"type above range", &server, 4, -2},
      {"empty user part", &user, PoC_cfg_user, -1},
      {"server part always passes", &server, PoC_cfg_server, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PoC_configuration_check(c.part, c.type), c.expected);
  }
}

TEST(PocConfiguration, EmptyFieldsTakeTheirDefaults) {
  ASSERT_EQ(PoC_configuration_init(account("alice")), 0);
  const t_poc_configuration cfg = kv::sip::poc_config();
  const kv::sip::PocDefaults defaults = kv::sip::poc_defaults();
  const struct {
    const char* name;
    long value;
    long expected;
  } numbers[] = {
      {"sip_port", cfg.user.sip_port, 6096},
      {"reg_expires", cfg.user.reg_expires, 360},
      {"poc_settings_expires", static_cast<long>(cfg.user.poc_settings_expires), 3600},
      {"presence_expires", cfg.user.presence_expires, 3600},
      {"subscribe_expires", cfg.user.subscribe_expires, 3600},
      {"session_expires", cfg.user.session_expires, 4000},
      {"rtp_port", cfg.media.rtp_port, 9002},
      {"tbcp_port", cfg.media.tbcp_port, 9003},
      {"proxy_port", cfg.server.proxy_port, 6096},
  };
  for (const auto& n : numbers) {
    SCOPED_TRACE(n.name);
    EXPECT_EQ(n.value, n.expected);
  }
  const struct {
    const char* name;
    std::string value;
    std::string expected;
  } texts[] = {
      {"user_agent", cfg.user.user_agent, "Vu-orb Client v1.0"},
      {"auth_id", cfg.user.auth_id, "alice"},
      {"password", cfg.user.password, defaults.password},
      {"domain", cfg.server.domain, defaults.domain},
      {"adhoc_uri", cfg.server.adhoc_uri, "<sip:adhoc@" + defaults.adhoc_host + ">"},
      {"presence_uri", cfg.server.presence_uri, defaults.presence_uri},
      {"displayname stays empty", cfg.user.displayname, ""},
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(t.value, t.expected);
  }
  EXPECT_EQ(kv::sip::sip_state().configured, 1);
}

TEST(PocConfiguration, GivenValuesStayAndTheFallbackPasswordIsASetting) {
  kv::sip::PocDefaults defaults = kv::sip::poc_defaults();
  const kv::sip::PocDefaults saved = defaults;
  defaults.password = "7";
  kv::sip::set_poc_defaults(defaults);
  t_poc_configuration cfg = account("alice");
  cfg.user.reg_expires = 1;  // senseless, but given
  std::strcpy(cfg.user.auth_id, "auth-1");
  std::strcpy(cfg.server.domain, "example.org");
  ASSERT_EQ(PoC_configuration_init(cfg), 0);
  const t_poc_configuration got = kv::sip::poc_config();
  EXPECT_EQ(got.user.reg_expires, 1);
  EXPECT_STREQ(got.user.auth_id, "auth-1");
  EXPECT_STREQ(got.server.domain, "example.org");
  EXPECT_STREQ(got.user.password, "7");
  kv::sip::set_poc_defaults(saved);
}

TEST(PocConfiguration, DerivedUris) {
  const struct {
    const char* name;
    int proxy_port;
    const char* route;
  } cases[] = {
      {"default proxy port leaves the port out", 0, "<sip:10.0.0.9;lr>"},
      {"explicit 6096 too", 6096, "<sip:10.0.0.9;lr>"},
      {"other ports are written", 5070, "<sip:10.0.0.9:5070;lr>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t_poc_configuration cfg = account("alice", "192.168.1.20");
    std::strcpy(cfg.server.domain, "example.org");
    std::strcpy(cfg.server.proxy_ip, "10.0.0.9");
    cfg.server.proxy_port = static_cast<std::uint16_t>(c.proxy_port);
    cfg.user.sip_port = 7000;
    ASSERT_EQ(PoC_configuration_init(cfg), 0);
    const t_poc_local_uri uri = kv::sip::poc_local_uri();
    EXPECT_STREQ(uri.route, c.route);
    EXPECT_STREQ(uri.aor, "<sip:alice@example.org>");
    EXPECT_STREQ(uri.contact, "<sip:alice@192.168.1.20:7000>");
    EXPECT_STREQ(uri.registrar, "sip:example.org");
    EXPECT_STREQ(kv::sip::reg_record().contact, "<sip:alice@192.168.1.20:7000>");
  }
}

TEST(PocConfiguration, ModifyResultsAndWhatEachTypeTouches) {
  EXPECT_EQ(PoC_configuration_init(account("", "")), -4);
  EXPECT_EQ(PoC_configuration_modify(modify_of(PoC_cfg_user)), -1) << "before a configuration";

  ASSERT_EQ(PoC_configuration_init(account("alice")), 0);
  EXPECT_EQ(PoC_configuration_modify(modify_of(4)), -2);

  // Media and poc-settings: replaced, nothing re-derived, credentials untouched.
  std::strcpy(eXosip_register_get_credentials()->auth_id, "untouched");
  const t_poc_local_uri before = kv::sip::poc_local_uri();
  t_poc_cfg_modify media = modify_of(PoC_cfg_media);
  media.part.media = {0, 9100};
  EXPECT_EQ(PoC_configuration_modify(media), 0);
  t_poc_cfg_modify settings = modify_of(PoC_cfg_settings);
  settings.part.settings = {1, 1, 0, 0};
  EXPECT_EQ(PoC_configuration_modify(settings), 0);
  t_poc_configuration cfg = kv::sip::poc_config();
  EXPECT_EQ(cfg.media.rtp_port, 0) << "no defaults for a replaced media part";
  EXPECT_EQ(cfg.media.tbcp_port, 9100);
  EXPECT_EQ(cfg.settings.answer_mode, 1);
  EXPECT_STREQ(eXosip_register_get_credentials()->auth_id, "untouched");
  EXPECT_STREQ(kv::sip::poc_local_uri().aor, before.aor);

  // An invalid user part changes nothing.
  t_poc_cfg_modify bad_user = modify_of(PoC_cfg_user);
  EXPECT_EQ(PoC_configuration_modify(bad_user), -4);
  EXPECT_STREQ(kv::sip::poc_config().user.username, "alice");

  // A new user part: defaults again, URIs and credentials follow.
  t_poc_cfg_modify user = modify_of(PoC_cfg_user);
  std::strcpy(user.part.user.username, "bob");
  std::strcpy(user.part.user.local_ip, "127.0.0.1");
  std::strcpy(user.part.user.password, "pw");
  EXPECT_EQ(PoC_configuration_modify(user), 0);
  cfg = kv::sip::poc_config();
  EXPECT_EQ(cfg.user.reg_expires, 360);
  EXPECT_STREQ(cfg.user.user_agent, "Vu-orb Client v1.0");
  t_sip_credentials* block = eXosip_register_get_credentials();
  EXPECT_STREQ(block->auth_id, "bob");
  EXPECT_STREQ(block->password, "pw");
  EXPECT_STREQ(block->realm, cfg.server.domain);

  // A server part with only the proxy: URIs of the new domain and route at once.
  t_poc_cfg_modify server = modify_of(PoC_cfg_server);
  std::strcpy(server.part.server.domain, "new.example");
  std::strcpy(server.part.server.proxy_ip, "10.1.1.1");
  server.part.server.proxy_port = 5080;
  EXPECT_EQ(PoC_configuration_modify(server), 0);
  const t_poc_local_uri uri = kv::sip::poc_local_uri();
  EXPECT_STREQ(uri.aor, "<sip:bob@new.example>");
  EXPECT_STREQ(uri.registrar, "sip:new.example");
  EXPECT_STREQ(uri.route, "<sip:10.1.1.1:5080;lr>");
  EXPECT_STREQ(block->realm, "new.example");
  EXPECT_STRNE(kv::sip::poc_config().server.adhoc_uri, "") << "the URIs fall back again";
}

TEST(PocConfiguration, UserAgentIsReplacedEvenByAnEmptyText) {
  ASSERT_EQ(PoC_configuration_init(account()), 0);
  PoC_configuration_modify_UserAgent("DM=10.0.0.1:8080;");
  EXPECT_STREQ(kv::sip::poc_config().user.user_agent, "DM=10.0.0.1:8080;");
  PoC_configuration_modify_UserAgent("");
  EXPECT_STREQ(kv::sip::poc_config().user.user_agent, "");
  PoC_configuration_modify_UserAgent("a text longer than thirty-one characters in all");
  EXPECT_EQ(std::strlen(kv::sip::poc_config().user.user_agent), 31u);
}

}  // namespace
