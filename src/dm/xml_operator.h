// The bodies of instant messages: the "message" document that MESSAGE requests carry,
// the "resource-lists" document of ad-hoc invitations, and the message-type codes that
// the SIP side, the facade and the offline-message reader share. No state.
#pragma once

#include <cstddef>

// The code behind each "type" text; 0 stands for any text not listed.
enum : int {
  XML_MESSAGE_TYPE_MESSAGE = 1,
  XML_MESSAGE_TYPE_IPA = 2,
  XML_MESSAGE_TYPE_PICTURE = 3,
  XML_MESSAGE_TYPE_ACTION = 4,
  XML_MESSAGE_TYPE_RELATION_INVITE = 5,
  XML_MESSAGE_TYPE_RELATION_ACCEPT = 6,
  XML_MESSAGE_TYPE_RELATION_REJECT = 7,
  XML_MESSAGE_TYPE_CHANNEL_APPLY = 8,
  XML_MESSAGE_TYPE_CHANNEL_BLACK = 9,
  XML_MESSAGE_TYPE_NEWS = 10,
};

// The serialised "message" document, allocated by libxml2 (release it with free). NULL
// when a text is not UTF-8 that XML can carry, or memory ran out: no body is better
// than one the receiver cannot read.
char* xmlOperator_buildMessage(int type, const char* sessioncode, const char* content,
                               const char* vexoid, const char* displayname, const char* photo);

// Reads a NUL-terminated "message" body. Each output is set only when its element is
// present, to a copy made with KV_MALLOC that the caller frees with KV_FREE; a NULL
// output is not wanted. A body that is not a "message" document sets nothing.
void xmlOperator_parseMessage(const char* body, char** sessioncode, int* type, char** content,
                              char** vexoid, char** displayname, char** photo, char** date,
                              char** croomid, char** croomname);

// As above for the `length` bytes that arrived, which need not end in NUL. True when the
// body was a "message" document and every copy was made; on false no output was set.
bool xmlOperator_parseMessage(const char* body, std::size_t length, char** sessioncode, int* type,
                              char** content, char** vexoid, char** displayname, char** photo,
                              char** date, char** croomid, char** croomname);

// The code of a "type" text (exact, case-sensitive); 0 for NULL or any other text.
int xmlOperator_getMessageType(const char* type_text);

// The serialised "resource-lists" document with one "entry" per URI, in order; allocated
// as xmlOperator_buildMessage's. NULL for a negative count, a NULL URI or one not UTF-8.
char* xmlOperator_buildResourceLists(const char* const* uris, int count);
