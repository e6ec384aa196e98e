#include "sip/sip_sdk.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>

#include "foundation/net_io.h"
#include "foundation/platform_bearer.h"
#include "foundation/trace.h"
#include "sip/poc_configuration.h"
#include "sip/sip_callbacks.h"
#include "sip/sip_message.h"
#include "sip/sip_presence.h"
#include "sip/sip_reg_record.h"
#include "sip/sip_register.h"
#include "sip/sip_session.h"
#include "sip/stack/sip_stack.h"

namespace {

constexpr int kKeepAliveMs = 30000;
constexpr int kListenBacklog = 50;

bool bind_to(int fd, const char* local_ip, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (local_ip[0] == '\0' || inet_pton(AF_INET, local_ip, &addr.sin_addr) != 1) return false;
  return bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace

int SIP_SDK_init() {
  const t_poc_configuration cfg = kv::sip::poc_config();
  if (kv::sip::sip_state().configured == 0) return -1;
  sip_sdk_global_init();
  if (eXosip_init() != 0) {
    KV_TRACE("[ERROR]SIP_SDK_init: eXosip_init failed");
    return -1;
  }
  const int keepalive = kKeepAliveMs;
  const int on = 1;
  const int off = 0;
  eXosip_set_option(SIP_OPT_KEEP_ALIVE, &keepalive);
  eXosip_set_option(SIP_OPT_USE_RPORT, &on);

  kv::sip::store_credentials(cfg);

  eXosip_set_option(SIP_OPT_NO_101_ANSWERS, &off);
  if (cfg.user.local_ip[0] != '\0') eXosip_set_option(SIP_OPT_IPV4_FOR_VIA, cfg.user.local_ip);
  if (cfg.user.user_agent[0] != '\0') eXosip_set_user_agent(cfg.user.user_agent);

  eXosip_clear_authentication_info();
  if (eXosip_add_authentication_info(cfg.user.username, cfg.user.auth_id, cfg.user.password,
                                     nullptr, nullptr) != 0) {
    KV_TRACE("[ERROR]PoC_configuration_set_default: eXosip_add_authentication_info failded");
    return -1;
  }
  kv::sip::sip_state_set_initialised(true);
  return 0;
}

int SIP_SDK_start() {
  if (kv::sip::sip_state().initialised == 0) return -1;
  const t_poc_configuration cfg = kv::sip::poc_config();
  const int port = cfg.user.sip_port;

  kv::net::UniqueFd udp(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (udp.get() >= 0) platform_socket_hook(udp.get());
  if (udp.get() < 0 || !bind_to(udp.get(), cfg.user.local_ip, port)) {
    KV_TRACE("[ERROR]Bind udp socket error. [%d]", errno);
    eXosip_quit();
    return -1;
  }
  kv::net::UniqueFd tcp(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const int reuse = 1;
  if (tcp.get() < 0 || setsockopt(tcp.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
      !bind_to(tcp.get(), cfg.user.local_ip, port) || listen(tcp.get(), kListenBacklog) != 0) {
    KV_TRACE("[ERROR]Bind tcp socket error. [%d]", errno);
    eXosip_quit();
    return -1;
  }
  eXosip_set_turn_hooks([] { SIP_SDK_process_event(); }, SIP_SDK_keepalive_failed);
  if (eXosip_set_socket(SIP_TRANSPORT_TCP, tcp.get(), port) != 0) {
    eXosip_quit();
    return -1;
  }
  tcp.release();
  if (eXosip_set_socket(SIP_TRANSPORT_UDP, udp.get(), port) != 0) {
    eXosip_quit();
    return -1;
  }
  udp.release();
  kv::sip::sip_state_set_started(true);
  return 0;
}

int SIP_SDK_destroy() {
  int result = -1;
  if (eXosip_on_stack_thread()) {
    // The stop would be refused; clearing the flags anyway would report a stack
    // that still runs as destroyed.
    KV_TRACE("SIP_SDK_destroy: refused on the stack thread");
  } else {
    eXosip_quit();
    SessionDB_clear();
    kv::sip::reg_record_clear();
    kv::sip::sip_state_clear();
    result = 0;
  }
  return result;
}

int SIP_SDK_state_check() {
  // A stack thread that ended on a failed socket wait leaves `started` set;
  // the check still reports it.
  return (kv::sip::sip_state().started != 0 && eXosip_running()) ? 0 : -1;
}

void SIP_SDK_keepalive_failed() {
  const t_sip_callbacks callbacks = kv::sip::sip_callbacks();
  if (callbacks.On_Result != nullptr)
    callbacks.On_Result(-1, SIP_OP_REGISTER, SIP_STATUS_TIMEOUT, nullptr);
}

void sip_sdk_global_init() {
  kv::sip::sip_callbacks_clear();
  kv::sip::set_event_handler(kv::sip::EventFamily::registration, ua_ev_reg_event_handle);
  kv::sip::set_event_handler(kv::sip::EventFamily::stateless, ua_ev_stateless_event_handle);
  kv::sip::set_event_handler(kv::sip::EventFamily::presence, ua_ev_presence_event_handle);
  sip_session_global_init();
  kv::sip::set_event_handler(kv::sip::EventFamily::call_invite, ua_ev_call_invite_event_handle);
  kv::sip::set_event_handler(kv::sip::EventFamily::call_noninvite,
                             ua_ev_call_noninvite_event_handle);
  kv::sip::set_event_handler(kv::sip::EventFamily::call_released, ua_ev_call_released_event_handle);
}
