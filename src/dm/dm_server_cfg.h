// The server configuration learned from the data-management centre: SIP server,
// data-management server, media dispatch server, SMS centre and web URL.
#pragma once

#include <string>

struct t_dm_server_cfg {
  char* sip_ip;
  char* dm_ip;
  char* mdsc_ip;
  int sip_port;
  int dm_port;
  int mdsc_port;
  char* smscenter;
  char* dm_web;
};

// The configuration as this thread last read it: the texts are copies taken under
// the store's lock, valid until the same thread calls again.
t_dm_server_cfg* dm_get_server_cfg();
// Replaces the data-management server address.
void dm_set_server(const char* host, int port);

namespace kv::dm {

// One field of the store, named as the reply element that fills it.
enum class ServerField { sip_ip, sip_port, dm_ip, dm_port, mdsc_ip, mdsc_port, smscenter, dm_web };

struct ServerCfg {
  std::string sip_ip;
  int sip_port = 0;
  std::string dm_ip;
  int dm_port = 0;
  std::string mdsc_ip;
  int mdsc_port = 0;
  std::string smscenter;
  std::string dm_web;
};

// A consistent copy of the whole store.
ServerCfg server_cfg();
// Stores one received element text: texts cut to their field, ports as atoi.
void server_cfg_store(ServerField field, const char* text);
// Looks up a reply element name; false when the name is not a store field.
bool server_field_from_name(const char* name, ServerField* field);
// What dm_init forgets: SIP and data-management hosts and ports and the web URL.
void server_cfg_forget_on_init();

}  // namespace kv::dm
