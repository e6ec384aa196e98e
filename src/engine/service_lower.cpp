#include "engine/service_lower.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "dm/http_engine.h"
#include "engine/service_worker.h"

namespace kv::engine::lower {

void background_stop() {}

void background_start(const char*, int, const char*, void (*)(const char*)) {}

void gift_rose_clean() {}

void contact_notify_start() {}

void contact_notify_stop() {}

void leave_one_to_one_call() {}

// Until the picture-transfer worker is in this build the upload runs on the facade
// worker, after the caller returned, as the transfer worker would run it.
int http_upload(const char* file_name, const char* url, const unsigned char* data, int len,
                UploadDone done, void* user_data) {
  if (file_name == nullptr || url == nullptr || data == nullptr || len < 0) return 0;
  worker_post([name = std::string(file_name), address = std::string(url),
               bytes = std::vector<unsigned char>(data, data + len), done, user_data] {
    char* body = nullptr;
    int body_len = 0;
    long code = 0;
    HttpUploadFile(address.c_str(), name.c_str(), bytes.data(), static_cast<int>(bytes.size()),
                   &body, &body_len, &code);
    std::free(body);
    if (done != nullptr) done(code == 200 ? 1 : 0, user_data);
  });
  return 1;
}

}  // namespace kv::engine::lower
