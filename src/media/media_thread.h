// The media thread (`rtp_process_thread`): every 50 ms it polls each entry in use,
// releases stopped ones, sends the keep-alive rounds when due and ticks the media timer.
#pragma once

#include <mutex>

void media_keepalive_reset();

namespace kv::media {

// Starting and joining the thread are serialised by this lock; take it before the
// table lock.
std::mutex& media_thread_life_lock();
// With the life lock held: joins a thread that is ending after the last stop. `table`
// holds the table lock and is let go while joining.
void media_thread_join_ending(std::unique_lock<std::mutex>& table);
// With the life and table locks held and the running flag just set: opens the receive
// queue and starts the thread.
void media_thread_start_locked();
// With the life lock held, after the running flag was cleared: joins the thread.
void media_thread_join();

}  // namespace kv::media
