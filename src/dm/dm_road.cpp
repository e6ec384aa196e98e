#include "dm/dm_road.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "dm/dm_core.h"
#include "dm/dm_family.h"
#include "dm/dm_server_cfg.h"
#include "dm/dm_submit.h"
#include "dm/dm_transport.h"
#include "foundation/mem.h"
#include "foundation/trace.h"

namespace kv::dm {
namespace {

struct TextFree {
  void operator()(char* text) const { KV_FREE(text); }
};
using Text = std::unique_ptr<char, TextFree>;

constexpr int kStatusOk = 200;

void send(const RequestType& type, const char* document, Outcome& out, Text& reply) {
  char* raw = nullptr;
  t_dm_error_code* error = out.error.transport_out();
  switch (type.destination) {
    case Destination::centre: {
      const Centre target = centre();
      dm_DmTcpPost(type.code, document, &raw, &out.status, error, target.host.c_str(), target.port,
                   nullptr, nullptr);
      break;
    }
    case Destination::server: {
      const ServerCfg cfg = server_cfg();
      dm_DmTcpPost(type.code, document, &raw, &out.status, error, cfg.dm_ip.c_str(), cfg.dm_port,
                   nullptr, nullptr);
      break;
    }
    case Destination::web: {
      const ServerCfg cfg = server_cfg();
      dm_DmHttpPost(cfg.dm_web.c_str(), type.code, document, &raw, &out.status, error);
      break;
    }
    case Destination::room:
    case Destination::none:
      out.error.set(1);
      break;
  }
  reply.reset(raw);
}

const char* missing_reply_text(const RequestType& type) {
  return type.on_missing == MissingReply::text ? kDmNetworkFailText : nullptr;
}

// Keeps the document when its root is "Response"; another root reads as empty.
void keep(XmlDoc doc, Outcome& out) {
  if (response_root(doc.get()) != nullptr) out.reply = std::move(doc);
}

// A status passed on as the code; "0000" is a failure too, and must not read as success.
int status_code(int status) { return status != 0 ? status : 1; }

// Reads a reply whose status is not 200: each "info" gives code 1 and its text.
void read_info(XmlDoc doc, Outcome& out) {
  keep(std::move(doc), out);
  for_each_element(out.response(), [&](const xmlNode* element) {
    if (node_is(element, "info")) out.error.set(1, node_text(element).c_str());
  });
}

}  // namespace

ErrorRecord::~ErrorRecord() { KV_FREE(record_.text); }

void ErrorRecord::set(int code, const char* text) {
  KV_FREE(record_.text);
  record_.code = code;
  record_.text = text_dup(text);
}

t_dm_error_code* ErrorRecord::transport_out() {
  set(0);
  return &record_;
}

void road_run(const RequestType& type, t_dm_thread_arg& arg) {
  const Family& family = *type.family;
  void* const record = arg.param;
  void* result = family.make_result(record);
  const std::string document = family.build(record);
  Outcome out;
  road_exchange(type, document.empty() ? nullptr : document.c_str(), out);
  // A reply that cannot be held in memory fails like one that never came.
  if (out.response() != nullptr && family.parse(out.response(), result, record) < 0) {
    out.error.set(1, missing_reply_text(type));
  }
  const AnySlot slot = slot_pointer(callbacks(), type.slot);
  if (result != nullptr && (slot != nullptr || family.delivery == Delivery::always)) {
    family.deliver(slot, out.error.get(), result, record);
  }
  if (result != nullptr) family.release(result);
  if (result != nullptr && result == record) {
    arg.param = nullptr;
  } else if (family.release_record != nullptr) {
    family.release_record(record);
    arg.param = nullptr;
  }
}

void road_exchange(const RequestType& type, const char* document, Outcome& out) {
  Text reply;
  send(type, document, out, reply);
  if (out.error.code() != 0) return;
  // A document cut short (a stall, a close mid-reply) is no reply either.
  XmlDoc doc = parse_reply(reply.get());
  if (!doc) {
    out.error.set(1, missing_reply_text(type));
    return;
  }
  if (out.status == kStatusOk) {
    keep(std::move(doc), out);
    return;
  }
  KV_TRACE("road_exchange %s: status %d", type.name, out.status);
  switch (type.on_status) {
    case StatusPolicy::code_one:
      out.error.set(1);
      break;
    case StatusPolicy::code_status:
      out.error.set(status_code(out.status));
      break;
    case StatusPolicy::status_then_info:
      out.error.set(status_code(out.status));
      read_info(std::move(doc), out);
      break;
    case StatusPolicy::parse_info:
      read_info(std::move(doc), out);
      break;
  }
}

}  // namespace kv::dm
