// "message" bodies as peers send them, read from exactly the bytes that arrived. What
// the parser takes must survive the builder: a body rebuilt from the parsed texts reads
// back to the same texts, so no accepted text is one the builder would refuse or change.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dm/dm_core.h"
#include "dm/xml_operator.h"
#include "foundation/mem.h"

namespace {

struct Message {
  char* sessioncode = nullptr;
  int type = 0;
  char* content = nullptr;
  char* vexoid = nullptr;
  char* displayname = nullptr;
  char* photo = nullptr;
  char* date = nullptr;
  char* croomid = nullptr;
  char* croomname = nullptr;

  Message() = default;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  ~Message() {
    for (char* text :
         {sessioncode, content, vexoid, displayname, photo, date, croomid, croomname}) {
      KV_FREE(text);
    }
  }
  bool parse(const char* body, std::size_t length) {
    return xmlOperator_parseMessage(body, length, &sessioncode, &type, &content, &vexoid,
                                    &displayname, &photo, &date, &croomid, &croomname);
  }
};

// The builder writes an absent sender text as an empty element.
bool same(const char* built_from, const char* read_back) {
  return std::strcmp(built_from != nullptr ? built_from : "",
                     read_back != nullptr ? read_back : "") == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // As in the engine: libxml2 allocates with malloc, so built text goes to free.
  static const bool ready = [] {
    dm_init("127.0.0.1", 1);
    return true;
  }();
  (void)ready;
  Message first;
  if (!first.parse(reinterpret_cast<const char*>(data), size)) return 0;
  (void)xmlOperator_getMessageType(first.content);

  char* body = xmlOperator_buildMessage(XML_MESSAGE_TYPE_MESSAGE, first.sessioncode, first.content,
                                        first.vexoid, first.displayname, first.photo);
  if (body == nullptr) __builtin_trap();
  Message again;
  const bool read = again.parse(body, std::strlen(body));
  std::free(body);
  if (!read || again.type != XML_MESSAGE_TYPE_MESSAGE) __builtin_trap();
  if (!same(first.sessioncode, again.sessioncode) || !same(first.vexoid, again.vexoid) ||
      !same(first.displayname, again.displayname) || !same(first.photo, again.photo)) {
    __builtin_trap();
  }
  if ((first.content == nullptr) != (again.content == nullptr) ||
      !same(first.content, again.content)) {
    __builtin_trap();
  }
  return 0;
}
