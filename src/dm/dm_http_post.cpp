#include <cstdlib>
#include <memory>
#include <string_view>

#include "dm/dm_core.h"
#include "dm/dm_frame.h"
#include "dm/dm_transport.h"
#include "dm/http_engine.h"
#include "foundation/mem.h"

namespace {

struct BodyFree {
  void operator()(char* body) const { KV_FREE(body); }
};

}  // namespace

void dm_DmHttpPost(const char* url, const char* code, const char* document, char** reply,
                   int* status, t_dm_error_code* error) {
  if (error == nullptr) return;
  error->code = 1;
  error->text = nullptr;
  if (document == nullptr || code == nullptr || reply == nullptr || status == nullptr) return;
  const auto frame = kv::dm::build_frame(code, document);
  if (!frame) {
    error->code = 0;
    return;
  }
  if (dm_is_running() == 0) return;
  char* raw_body = nullptr;
  int body_len = 0;
  long response_code = 0;
  HttpPostParam(url, frame->data(), static_cast<int>(frame->size()), &raw_body, &body_len,
                &response_code);
  const std::unique_ptr<char, BodyFree> body(raw_body);
  if (!body || body_len <= 0) return;
  error->code = 0;
  *status = static_cast<int>(response_code);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.get()),
                                            static_cast<std::size_t>(body_len));
  kv::dm::decode_reply(bytes, status, reply);
}
