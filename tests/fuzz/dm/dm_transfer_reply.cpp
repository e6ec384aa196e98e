// The transfer replies read from the network: the picture upload's "URL=" reply, the
// resource upload's "<resid>" reply (both over a body that need not end in a NUL), and
// the background keep-alive's answer. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "dm/dm_background.h"
#include "dm/dm_http.h"
#include "dm/dm_resource_updown.h"
#include "foundation/mem.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pick = data[0] % 3;
  const std::span<const std::uint8_t> body(data + 1, size - 1);
  if (pick == 2) {
    (void)kv::dm::read_keep_alive_answer(body);
    return 0;
  }
  auto* task = static_cast<t_dm_http_task*>(KV_CALLOC(1, sizeof(t_dm_http_task)));
  if (task == nullptr) return 0;
  // Exactly the received bytes, with no terminator after them.
  task->response = static_cast<char*>(KV_MALLOC(body.empty() ? 1 : body.size()));
  if (task->response != nullptr && !body.empty())
    std::memcpy(task->response, body.data(), body.size());
  task->response_len = static_cast<int>(body.size());
  task->status = 200;
  task->url = static_cast<char*>(KV_MALLOC(2));
  if (task->url != nullptr) std::memcpy(task->url, "u", 2);
  if (pick == 0) {
    (void)dm_Util_ParseUploadResponse(task);
  } else {
    (void)kv::dm::resource_take_resid(task);
  }
  dm_http_task_free(task);
  return 0;
}
