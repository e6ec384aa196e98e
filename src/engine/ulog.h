// The facade's trace file with upload: entries appended to "ZozUzodo.txt" in the trace
// folder; once the file passes the threshold it is moved aside as "<file>_<seconds>"
// and uploaded to the log host as "<name>.txt", and deleted when the upload succeeded.
#pragma once

// Appends "[<seconds>.<microseconds>]<line>:<text>|<extra1>|<extra2>" (absent parts left
// out, no line end). The file's size after the write, or 0 when it could not be
// written; after a rotation the size of the file that was moved.
int ulog_write(const char* name, int line, const char* text, const char* extra1,
               const char* extra2);
// Completion of an upload: deletes the moved file when the upload succeeded, and
// releases the name.
void ulog_upload_cb(int ok, void* rotated_name);

namespace kv::engine {

// Closes the trace file (tests that change the folder).
void ulog_close();

}  // namespace kv::engine
