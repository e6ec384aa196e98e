// The media thread (`rtp_process_thread`): it polls each entry in use, releases stopped
// ones, sends the keep-alive rounds when due and ticks the media timer. Between passes it
// waits on its sessions' sockets and a wake descriptor, at most one pass (50 ms) and no
// longer than the media timer's next expiry; keep-alives and the timer count clock time.
#pragma once

#include <mutex>

void media_keepalive_reset();

namespace kv::media {

// Starting and joining the thread are serialised by this lock; take it before the
// table lock. The media thread itself never takes it.
std::mutex& media_thread_life_lock();
// True on the media thread.
bool on_media_thread();
// Ends the thread's current wait: its sessions or its running flag changed.
void media_thread_wake();
// With the life and table locks held, off the media thread: waits until a thread that
// is ending after the last stop has ended, and joins it; returns at once when the
// thread runs (or was resumed by a start from its own handlers).
void media_thread_join_ending(std::unique_lock<std::mutex>& table);
// With the life and table locks held and the running flag just set, off the media
// thread: opens the receive queue and starts the thread.
void media_thread_start_locked();
// With the life lock held, after the running flag was cleared: joins the thread; on the
// media thread itself it only lets the thread end.
void media_thread_join();

}  // namespace kv::media
