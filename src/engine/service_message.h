// One-to-one instant messages: the user interface's message kinds and the XML types
// they travel as, the results of sent messages, and the handlers that raise the
// received, sent and offline messages.
#pragma once

#include <cstdint>

#include "dm/dm_message.h"
#include "dm/dm_types.h"
#include "kestrivox/ui_events.h"
#include "sip/sip_message.h"

namespace kv::engine {

// The XML type a message of `kind` is sent as; -1 for a kind that is not sent.
int message_xml_type(int kind);
// The kind a live message of `xml_type` is raised with; 0 for a type raised without one.
int received_kind(int xml_type);
// The kind an offline message of `type` is listed with.
int offline_kind(int type);
// The `result` of a sent message answered with `status` (255: no answer).
int sent_result(int status);

void ui_event_message_recv_cb(t_sip_peer sender, const t_ipa_message* message);
void ui_event_message_sent_cb(int one, int status, const char* to_user, const char* call_id);

// Slot 44's event: none for a success without a list.
struct OfflineMessagesEvent {
  static constexpr int kEvent = EVENT_MESSAGE_GET;
  static int event(const t_dm_error& error, t_dm_message* messages, int) {
    return error.code != 0 || messages != nullptr ? kEvent : 0;
  }
};

// Slot 44's record: the offline messages as a notice list; 0 without a list.
struct OfflineMessages {
  static std::intptr_t build(const t_dm_error& error, t_dm_message* messages, int count);
};

}  // namespace kv::engine
