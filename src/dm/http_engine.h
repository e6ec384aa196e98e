// Blocking HTTP transfers over libcurl: one easy handle per call, the response body
// gathered in memory (malloc'd, NUL-terminated, caller frees). On a failed transfer
// the outputs stay untouched; `code` may be NULL. Only http and https are spoken.
#pragma once

#include <curl/curl.h>

#include <cstddef>

// One multipart file part "param" (file name "param") carrying the frame; 20 s.
// Returns the libcurl result.
int HttpPostParam(const char* url, const unsigned char* frame, int frame_len, char** body, int* len,
                  long* code);
// A GET without a body; 40 s.
void HttpGet(const char* url, char** body, int* len, long* code);
// One file part "FILE1" with the given file name; 120 s.
void HttpUploadFile(const char* url, const char* file_name, const unsigned char* data, int data_len,
                    char** body, int* len, long* code);
// Parts vexoid, password, contect, dir = "mini", restype, then the file part "upload"; 120 s.
// Registers itself as the current transfer.
void HttpResourceUpload(const char* url, const char* vexoid, const char* password_md5,
                        const char* restype, const char* file_name, const char* content,
                        const unsigned char* data, int data_len, char** body, int* len, long* code);
// Parts vexoid, password, resid, restype, dimension; 40 s. Registers itself as current.
void HttpResourceDownload(const char* url, const char* vexoid, const char* password_md5,
                          const char* restype, const char* resid, const char* dimension,
                          char** body, int* len, long* code);

// libcurl's write function for every transfer; `record` is an HttpBuffer. A body that
// would pass the buffer's limit is dropped and ends the transfer.
size_t HttpWriteCallback(char* data, size_t size, size_t count, void* record);
// libcurl's read function of HttpGet; `record` is an HttpReader.
size_t HttpReadCallback(char* data, size_t size, size_t count, void* record);

// Ends the current resource transfer, if any, through its own progress callback.
void HttpTerminateAll();
// Returns once no HttpTerminateAll is working on `handle`.
void HttpWaitTerminate(CURL* handle);

struct HttpBuffer {
  char* data;  // NULL until something arrived
  size_t size;
  size_t limit;  // 0: kv::dm::kMaxReplyBytes
};

// Pictures (HttpGet) and resource downloads are held in memory too, under a wider
// limit than replies.
inline constexpr size_t kMaxResourceBytes = 64 * 1024 * 1024;

struct HttpReader {
  const char* data;
  size_t size;
  size_t position;
};
