#include "dm/http_engine.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "dm/dm_transport.h"
#include "foundation/clock.h"
#include "foundation/mem.h"
#include "foundation/trace.h"

namespace {

struct CurlFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MimeFree {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Curl = std::unique_ptr<CURL, CurlFree>;
using Mime = std::unique_ptr<curl_mime, MimeFree>;
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// A file part's content type, chosen from the end of its file name as the form
// interface always did, so the parts keep their bytes on the wire.
const char* file_part_type(const char* file_name) {
  struct Ending {
    std::string_view ending;
    const char* type;
  };
  static constexpr Ending kEndings[] = {
      {".gif", "image/gif"},       {".jpg", "image/jpeg"},    {".jpeg", "image/jpeg"},
      {".png", "image/png"},       {".svg", "image/svg+xml"}, {".txt", "text/plain"},
      {".htm", "text/html"},       {".html", "text/html"},    {".pdf", "application/pdf"},
      {".xml", "application/xml"},
  };
  const std::string_view name = file_name != nullptr ? file_name : "";
  for (const Ending& e : kEndings) {
    if (name.size() >= e.ending.size() &&
        std::equal(e.ending.begin(), e.ending.end(), name.end() - e.ending.size(),
                   [](char a, char b) {
                     return std::tolower(static_cast<unsigned char>(a)) ==
                            std::tolower(static_cast<unsigned char>(b));
                   })) {
      return e.type;
    }
  }
  return "application/octet-stream";
}

Curl new_handle() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return Curl(curl_easy_init());
}

// Asked to end by HttpTerminateAll; read only by the transfer's own progress callback.
struct Transfer {
  std::atomic<bool> abort{false};
};

struct Current {
  std::mutex lock;
  std::condition_variable idle;
  CURL* handle = nullptr;
  Transfer* transfer = nullptr;
  bool terminating = false;
};
Current& current() {
  static Current* c = new Current();
  return *c;
}

int on_progress(void* record, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(record)->abort.load() ? 1 : 0;
}

void add_text_part(curl_mime* mime, const char* name, const char* text) {
  curl_mimepart* part = curl_mime_addpart(mime);
  curl_mime_name(part, name);
  curl_mime_data(part, text != nullptr ? text : "", CURL_ZERO_TERMINATED);
}

void add_file_part(curl_mime* mime, const char* name, const char* file_name,
                   const unsigned char* data, int data_len) {
  curl_mimepart* part = curl_mime_addpart(mime);
  curl_mime_name(part, name);
  curl_mime_filename(part, file_name != nullptr ? file_name : "");
  curl_mime_type(part, file_part_type(file_name));
  curl_mime_data(part, reinterpret_cast<const char*>(data),
                 data != nullptr && data_len > 0 ? static_cast<size_t>(data_len) : 0);
}

enum class Role { plain, current };

// The part every transfer shares: options, perform, results, release.
// `body_limit`: the most the body may hold (replies are small; pictures and resources are not).
CURLcode perform(CURL* handle, std::chrono::seconds limit, Role role, size_t body_limit,
                 char** body, int* len, long* code) {
  HttpBuffer buffer{};
  buffer.limit = body_limit;
  Transfer transfer;
  const auto limit_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(kv::clock::scaled(limit));
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, HttpWriteCallback);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &buffer);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::max<long long>(1, limit_ms.count())));
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  if (role == Role::current) {
    Current& c = current();
    const std::lock_guard lock(c.lock);
    c.handle = handle;
    c.transfer = &transfer;
  }
  const CURLcode result = curl_easy_perform(handle);
  if (role == Role::current) {
    HttpWaitTerminate(handle);
    Current& c = current();
    const std::lock_guard lock(c.lock);
    c.handle = nullptr;
    c.transfer = nullptr;
  }
  if (result == CURLE_OK) {
    if (code != nullptr) curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, code);
    if (body != nullptr) {
      *body = buffer.data;
      buffer.data = nullptr;
    }
    if (len != nullptr) *len = static_cast<int>(buffer.size);
  } else {
    KV_TRACE("perform: %s", curl_easy_strerror(result));
  }
  KV_FREE(buffer.data);
  return result;
}

CURLcode post_form(const char* url, curl_mime* (*build)(CURL*, const void*), const void* parts,
                   std::chrono::seconds limit, Role role, size_t body_limit, char** body, int* len,
                   long* code) {
  if (url == nullptr) return CURLE_URL_MALFORMAT;
  const Curl handle = new_handle();
  if (!handle) return CURLE_FAILED_INIT;
  const Mime mime(build(handle.get(), parts));
  if (!mime) return CURLE_OUT_OF_MEMORY;
  curl_easy_setopt(handle.get(), CURLOPT_URL, url);
  curl_easy_setopt(handle.get(), CURLOPT_MIMEPOST, mime.get());
  return perform(handle.get(), limit, role, body_limit, body, len, code);
}

struct FileForm {
  const char* part_name;
  const char* file_name;
  const unsigned char* data;
  int data_len;
};

curl_mime* build_file_form(CURL* handle, const void* parts) {
  const auto* form = static_cast<const FileForm*>(parts);
  curl_mime* mime = curl_mime_init(handle);
  if (mime != nullptr)
    add_file_part(mime, form->part_name, form->file_name, form->data, form->data_len);
  return mime;
}

struct ResourceForm {
  const char* vexoid;
  const char* password_md5;
  const char* restype;
  const char* file_name;
  const char* content;
  const unsigned char* data;
  int data_len;
  const char* resid;
  const char* dimension;
};

curl_mime* build_upload_form(CURL* handle, const void* parts) {
  const auto* form = static_cast<const ResourceForm*>(parts);
  curl_mime* mime = curl_mime_init(handle);
  if (mime == nullptr) return nullptr;
  add_text_part(mime, "vexoid", form->vexoid);
  add_text_part(mime, "password", form->password_md5);
  add_text_part(mime, "contect", form->content);
  add_text_part(mime, "dir", "mini");
  add_text_part(mime, "restype", form->restype);
  add_file_part(mime, "upload", form->file_name, form->data, form->data_len);
  return mime;
}

curl_mime* build_download_form(CURL* handle, const void* parts) {
  const auto* form = static_cast<const ResourceForm*>(parts);
  curl_mime* mime = curl_mime_init(handle);
  if (mime == nullptr) return nullptr;
  add_text_part(mime, "vexoid", form->vexoid);
  add_text_part(mime, "password", form->password_md5);
  add_text_part(mime, "resid", form->resid);
  add_text_part(mime, "restype", form->restype);
  add_text_part(mime, "dimension", form->dimension);
  return mime;
}

}  // namespace

int HttpPostParam(const char* url, const unsigned char* frame, int frame_len, char** body, int* len,
                  long* code) {
  const FileForm form{"param", "param", frame, frame_len};
  return post_form(url, build_file_form, &form, std::chrono::seconds(20), Role::plain,
                   kv::dm::kMaxReplyBytes, body, len, code);
}

void HttpGet(const char* url, char** body, int* len, long* code) {
  if (url == nullptr) return;
  const Curl handle = new_handle();
  if (!handle) return;
  HttpReader reader{"", 0, 0};
  const Slist headers(nullptr);
  curl_easy_setopt(handle.get(), CURLOPT_URL, url);
  curl_easy_setopt(handle.get(), CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle.get(), CURLOPT_READFUNCTION, HttpReadCallback);
  curl_easy_setopt(handle.get(), CURLOPT_READDATA, &reader);
  perform(handle.get(), std::chrono::seconds(40), Role::plain, kMaxResourceBytes, body, len, code);
}

void HttpUploadFile(const char* url, const char* file_name, const unsigned char* data, int data_len,
                    char** body, int* len, long* code) {
  const FileForm form{"FILE1", file_name, data, data_len};
  post_form(url, build_file_form, &form, std::chrono::seconds(120), Role::plain,
            kv::dm::kMaxReplyBytes, body, len, code);
}

void HttpResourceUpload(const char* url, const char* vexoid, const char* password_md5,
                        const char* restype, const char* file_name, const char* content,
                        const unsigned char* data, int data_len, char** body, int* len,
                        long* code) {
  const ResourceForm form{vexoid, password_md5, restype, file_name, content,
                          data,   data_len,     nullptr, nullptr};
  post_form(url, build_upload_form, &form, std::chrono::seconds(120), Role::current,
            kv::dm::kMaxReplyBytes, body, len, code);
}

void HttpResourceDownload(const char* url, const char* vexoid, const char* password_md5,
                          const char* restype, const char* resid, const char* dimension,
                          char** body, int* len, long* code) {
  const ResourceForm form{vexoid, password_md5, restype,  nullptr, nullptr, nullptr,
                          0,      resid,        dimension};
  post_form(url, build_download_form, &form, std::chrono::seconds(40), Role::current,
            kMaxResourceBytes, body, len, code);
}

size_t HttpWriteCallback(char* data, size_t size, size_t count, void* record) {
  auto* buffer = static_cast<HttpBuffer*>(record);
  if (buffer == nullptr || data == nullptr || size == 0 || count == 0) return 0;
  if (count > (SIZE_MAX - 1) / size) return 0;
  const size_t chunk = size * count;
  // A body is held whole in memory: beyond its limit the transfer fails.
  const size_t limit = buffer->limit != 0 ? buffer->limit : kv::dm::kMaxReplyBytes;
  const bool too_long = buffer->size > limit || chunk > limit - buffer->size;
  auto* grown =
      too_long ? nullptr : static_cast<char*>(KV_REALLOC(buffer->data, buffer->size + chunk + 1));
  if (grown == nullptr) {
    KV_FREE(buffer->data);
    *buffer = {};
    return 0;
  }
  std::memcpy(grown + buffer->size, data, chunk);
  buffer->data = grown;
  buffer->size += chunk;
  buffer->data[buffer->size] = '\0';
  return chunk;
}

size_t HttpReadCallback(char* data, size_t size, size_t count, void* record) {
  auto* reader = static_cast<HttpReader*>(record);
  if (reader == nullptr || reader->data == nullptr || data == nullptr ||
      reader->position >= reader->size) {
    return 0;
  }
  const size_t wanted = size * count;
  const size_t taken = std::min(wanted, reader->size - reader->position);
  std::memcpy(data, reader->data + reader->position, taken);
  reader->position += taken;
  return taken;
}

void HttpTerminateAll() {
  Current& c = current();
  const std::lock_guard lock(c.lock);
  c.terminating = true;
  if (c.transfer != nullptr) c.transfer->abort.store(true);
  c.terminating = false;
  c.idle.notify_all();
}

void HttpWaitTerminate(CURL* handle) {
  Current& c = current();
  std::unique_lock lock(c.lock);
  while (c.handle == handle && c.terminating) {
    kv::clock::wait_for(c.idle, lock, std::chrono::milliseconds(5),
                        [&] { return c.handle != handle || !c.terminating; });
  }
}
