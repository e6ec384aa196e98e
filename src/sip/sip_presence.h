// Publication of the user's PoC settings and presence, and subscriptions to the
// registration state, a presence list, a session's conference state and group
// events; their answers and notifications.
#pragma once

#include "sip/stack/sip_event.h"

enum t_sip_pub_event : int {
  SIP_PUB_POC_SETTINGS = 1,
  SIP_PUB_PRESENCE = 2,
  SIP_PUB_PRESENCE_REMOVE = 3,
};

enum t_sip_sub_event : int {
  SIP_SUB_REG = 0,
  SIP_SUB_PRESENCE = 1,
  SIP_SUB_CONFERENCE = 2,
  SIP_SUB_GROUP_EVENT = 3,
  SIP_SUB_UNKNOWN = 4,
};

// 0, -1 on a build or send failure, -2 for an unknown kind.
int ui_to_presence_publish(int pub_event);
// 0 with the subscription id in `sid`; -1, -2 (kind or index), -3 (no remote Contact).
int ui_to_presence_subscribe(int* sid, int sub_event, int index);
int ui_to_presence_subscribe_uri(const char* uri);
// 0; -2 for an id of 0 or below; -3 when the subscription or its dialog is gone.
int ui_to_presence_unsubscribe(int sid);

// Stack events 34 to 53, and the answers they lead to (stack thread).
void ua_ev_presence_event_handle(eXosip_event_t* event);
void ua_handle_subscribe_response(eXosip_event_t* event);
void ua_stateless_handle_publish_response(eXosip_event_t* event);
