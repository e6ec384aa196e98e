// The one road every request family runs: send the document the way its request
// type says, judge the status by the type's policy, parse the "Response".
#pragma once

#include <libxml/tree.h>

#include "dm/dm_request_types.h"
#include "dm/dm_types.h"
#include "dm/dm_xml.h"

namespace kv::dm {

// An error record whose text the service owns until the record goes.
class ErrorRecord {
 public:
  ErrorRecord() = default;
  ErrorRecord(const ErrorRecord&) = delete;
  ErrorRecord& operator=(const ErrorRecord&) = delete;
  ~ErrorRecord();

  // The record as the slots take it (by value; the text stays owned here).
  t_dm_error_code get() const { return record_; }
  int code() const { return record_.code; }
  // Sets the code and replaces the text with a copy (nullptr for none).
  void set(int code, const char* text = nullptr);
  // Hands the record to a transport, which sets code and never a text.
  t_dm_error_code* transport_out();

 private:
  t_dm_error_code record_{};
};

struct Outcome {
  ErrorRecord error;
  int status = 0;
  XmlDoc reply;  // kept only when its root is "Response" and the road parsed it

  // The "Response" element, or nullptr when there is nothing to read.
  xmlNode* response() const { return reply ? xmlDocGetRootElement(reply.get()) : nullptr; }
};

// Runs a request of a type with a family: builds the document from the thread's record,
// exchanges it, lets the family parse the accepted "Response" and calls the row's slot
// with the error record and the result.
// The thread's record is released here when the family owns its release or took it
// as the result; `arg.param` is then nullptr.
void road_run(const RequestType& type, t_dm_thread_arg& arg);

// Exchanges `document` (nullptr when the family could not build one) for the row's
// code with the row's destination and fills `out`. Plain room queries do not use it.
void road_exchange(const RequestType& type, const char* document, Outcome& out);

}  // namespace kv::dm
