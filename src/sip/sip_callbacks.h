// The SIP layer's callback table: how every SIP result reaches the facade, all
// on the stack thread.
#pragma once

struct t_ipa_message;

// The other party of a call or message.
struct t_sip_peer {
  char displayname[32];
  char username[32];
  char host[32];
};

enum t_sip_op : int {
  SIP_OP_CALL = 0,
  SIP_OP_ACCEPT = 1,
  SIP_OP_REFER = 8,
  SIP_OP_REGISTER = 12,
  SIP_OP_UNREGISTER = 13,
  SIP_OP_INFO = 14,
};

inline constexpr int SIP_STATUS_TIMEOUT = 255;

struct t_sip_callbacks {
  void (*On_Result)(int session, int op, int status, const char* contact);
  void (*On_IncomingCall)(int session, t_sip_peer caller, const char* contact);
  void (*On_MessageRecv)(t_sip_peer sender, const t_ipa_message* message);
  void (*On_MessageSent)(int one, int status, const char* to_user, const char* call_id);
  void (*On_CallReleased)(int session, int status);
  void (*On_SessionUpdated)(int session, int kind);
  void (*On_PublishResult)(int pub_event, int status);
  void (*On_SubscribeResult)(int sub_id, int sub_event, int status);
  void (*On_Reserved)();
};

// Any callback, as SIP_SDK_set_callback takes it; the type number says which.
using t_sip_any_callback = void (*)();

inline constexpr int SIP_CB_SIP_EXCEPTION = 9;

int SIP_SDK_set_callback(int type, t_sip_any_callback callback);

namespace kv::sip {

// A locked copy of the table, for callers on the stack thread.
t_sip_callbacks sip_callbacks();
void sip_callbacks_clear();

}  // namespace kv::sip
