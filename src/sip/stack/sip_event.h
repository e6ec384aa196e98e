// The events the stack hands to the signalling layer, one per thing that
// happened, numbered in families: registrations 0-4, INVITE-related call
// events 5-17, other requests and answers inside calls 18-25, call released 26,
// requests and answers outside calls 27-33, subscriptions and notifications 34-53.
#pragma once

struct osip_message;

enum t_sip_event_type : int {
  SIP_EVT_REG_NEW = 0,
  SIP_EVT_REG_SUCCESS = 1,
  SIP_EVT_REG_FAILURE = 2,  // an answer of 300 or more, or none (time-out)
  SIP_EVT_REG_REFRESHED = 3,
  SIP_EVT_REG_TERMINATED = 4,

  SIP_EVT_CALL_FIRST = 5,
  SIP_EVT_CALL_PROCEEDING = 8,
  SIP_EVT_CALL_LAST = 17,

  SIP_EVT_INCALL_NEW = 18,
  SIP_EVT_INCALL_PROCEEDING = 19,
  SIP_EVT_INCALL_CLOSED = 25,
  SIP_EVT_CALL_RELEASED = 26,

  SIP_EVT_MESSAGE_NEW = 27,             // a new request outside calls
  SIP_EVT_MESSAGE_PROCEEDING = 28,      // 1xx
  SIP_EVT_MESSAGE_ANSWERED = 29,        // 2xx
  SIP_EVT_MESSAGE_REDIRECTED = 30,      // 3xx
  SIP_EVT_MESSAGE_REQUESTFAILURE = 31,  // 4xx, and the time-out (no response)
  SIP_EVT_MESSAGE_SERVERFAILURE = 32,   // 5xx
  SIP_EVT_MESSAGE_GLOBALFAILURE = 33,   // 6xx

  SIP_EVT_SUBSCRIPTION_FIRST = 34,
  SIP_EVT_SUBSCRIPTION_LAST = 53,
};

// Messages are copies owned by the event; ids are 0 when they do not apply.
struct eXosip_event_t {
  int type;
  char textinfo[256];
  int tid;  // transaction
  int did;  // dialog
  int cid;  // call
  int rid;  // registration
  int pid;  // publication
  int sid;  // subscription
  // A call event's reference as the call held it when the event was made: the
  // call may be released before the event is taken.
  void* external_reference;
  osip_message* request;
  osip_message* response;  // null for a time-out or a new request
  osip_message* ack;
};
