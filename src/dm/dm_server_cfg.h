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

struct t_dm_thread_arg;
struct _xmlNode;

// Asks the centre for the configuration (request "0009"); 0 without the account.
int dm_ServerCfg_Request();
// Runs DM_OT_ServerCfg_Get on the request road: the reply fills the store and slot 57
// gets a heap record with the values that came (from-login flag 1).
void dm_Do_ServerCfg(t_dm_thread_arg* arg);
// The "0009" document for `vexoid`; empty for NULL.
std::string dm_Util_ServerCfgRequestXmlBuild(const char* vexoid);
// Takes the store's elements of a "Response" (may be NULL) into the store and `cfg`
// (a record of server_cfg_table(), or NULL).
void dm_Util_ServerCfgParse(const _xmlNode* response, t_dm_server_cfg* cfg);
// Frees a heap record of slot 57 with its texts.
void dm_Util_ServerCfgFree(t_dm_server_cfg* cfg);

namespace kv::dm {

struct Family;
struct Table;
// What DM_OT_ServerCfg_Get gives the road.
extern const Family kServerCfgFamily;

// The request record of DM_OT_ServerCfg_Get.
struct ServerCfgRequest {
  char* vexoid;
};

// The rows of t_dm_server_cfg, for new, copied and released records.
const Table& server_cfg_table();
// A request record for `vexoid`, or NULL when memory ran out.
ServerCfgRequest* server_cfg_request(const char* vexoid);

// One field of the store, in the order of its rows.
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
// Whether "smscenter" belongs to the store (server configuration) or to the caller
// (user-information replies carry their own).
enum class SmsCentre { store, skip };
// Takes one reply element: when its name is a store field, stores its text and puts a
// copy (texts) or the value (ports) into `record` (may be NULL). 1 when taken, 0 when
// the element is no store field, negative when memory ran out.
int server_cfg_take(const _xmlNode* element, t_dm_server_cfg* record, SmsCentre sms);
// What dm_init forgets: SIP and data-management hosts and ports and the web URL.
void server_cfg_forget_on_init();

}  // namespace kv::dm
