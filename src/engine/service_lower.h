// The facade's calls into lower services that this build does not hold yet, each in
// one place so that its arrival changes one line: the background poller, the gift-rose
// queue, the contact-notification poller, the one-to-one session slot and the picture
// transfer worker.
#pragma once

namespace kv::engine::lower {

void background_stop();  // dm_background_stop
void background_start(const char* host, int port, const char* user_id,
                      void (*on_code)(const char* code));  // dm_background_start
void gift_rose_clean();                                    // dm_Gift_Rose_Clean
void contact_notify_start();                               // dm_start_contact_notify_service
void contact_notify_stop();                                // dm_stop_contact_notify_service
// Leaves the SIP layer's one session slot when it is in use (SessionDB_get with 0,
// service_session_leave_call with its index).
void leave_one_to_one_call();

using UploadDone = void (*)(int ok, void* user_data);
// dm_http_upload: 1 when queued; `done` runs later on another thread.
int http_upload(const char* file_name, const char* url, const unsigned char* data, int len,
                UploadDone done, void* user_data);

}  // namespace kv::engine::lower
