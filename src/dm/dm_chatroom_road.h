// What the room families share on the request road: the account placed first in a
// document whose other children come from rows, a result that exists only once a
// "Response" was read, and a request record that is itself what the slot reports.
#pragma once

#include <libxml/tree.h>

#include <string>

#include "dm/dm_family.h"
#include "dm/dm_request_types.h"
#include "foundation/mem.h"

namespace kv::dm {

// Adds "vexoid" and "password" right after a leading "mc" (or first of all when "mc"
// comes later): the rows add the rest. False when libxml2 could not.
bool add_account_first(RequestDocument& document, xmlNode* parent, const char* vexoid,
                       const char* password);

// A family whose result record is made only when the road read a "Response": the slot
// gets NULL after a transport failure or a missing or refused reply.
struct LazyDesc {
  const Table* request;   // releases the request record
  const Table* document;  // builds the "Request"
  const Table* result;    // parses and releases the result
  // After the parse: what the result takes from the request (may be nullptr).
  void (*finish)(void* result, const void* request);
  void (*deliver)(AnySlot slot, t_dm_error error, void* result, void* request);
};

template <const LazyDesc& D>
struct LazyFamily {
  struct Holder {
    void* result;
  };
  static std::string build(const void* record) { return build_document(*D.document, record); }
  static void* make_result(void*) {
    auto* holder = static_cast<Holder*>(KV_MALLOC(sizeof(Holder)));
    if (holder != nullptr) holder->result = nullptr;
    return holder;
  }
  static int parse(const xmlNode* response, void* held, void* record) {
    auto* holder = static_cast<Holder*>(held);
    if (holder == nullptr) return 0;
    holder->result = new_record(*D.result);
    if (holder->result == nullptr) return kFamilyNoMemory;
    if (parse_children(*D.result, response, holder->result, nullptr) < 0) {
      release_record(*D.result, holder->result);
      holder->result = nullptr;
      return kFamilyNoMemory;
    }
    if (D.finish != nullptr) D.finish(holder->result, record);
    return 0;
  }
  static void deliver(AnySlot slot, t_dm_error error, void* held, void* record) {
    D.deliver(slot, error, static_cast<Holder*>(held)->result, record);
  }
  static void release(void* held) {
    auto* holder = static_cast<Holder*>(held);
    if (holder == nullptr) return;
    release_record(*D.result, holder->result);
    KV_FREE(holder);
  }
  static void release_request(void* record) { release_record(*D.request, record); }
  static constexpr Family family() {
    return Family{build, make_result, parse, deliver, release, release_request};
  }
};

// A family whose request record is what its slot reports; `result` (nullptr: none)
// reads the reply into it.
struct OnRequestDesc {
  const Table* request;   // releases the record
  const Table* document;  // builds the "Request"
  const Table* result;
  void (*deliver)(AnySlot slot, t_dm_error error, void* record);
};

template <const OnRequestDesc& D>
struct OnRequestFamily {
  static std::string build(const void* record) { return build_document(*D.document, record); }
  static void* make_result(void* record) { return record; }
  static int parse(const xmlNode* response, void* record, void*) {
    if (D.result == nullptr || record == nullptr) return 0;
    return parse_children(*D.result, response, record, nullptr);
  }
  static void deliver(AnySlot slot, t_dm_error error, void* record, void*) {
    D.deliver(slot, error, record);
  }
  static void release(void* record) { release_record(*D.request, record); }
  static constexpr Family family() {
    return Family{build, make_result, parse, deliver, release, release};
  }
};

}  // namespace kv::dm
