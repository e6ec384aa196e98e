#include "ane_release_log.h"

#include <dlfcn.h>

#include <algorithm>
#include <mutex>

#include "kestrivox/ui_release.h"

namespace kv::test {

namespace {

std::mutex g_mutex;
std::vector<Release> g_log;
thread_local int t_depth = 0;

class Logged {
 public:
  Logged(const char* function, const void* record, int count) {
    if (t_depth++ == 0 && record != nullptr) {
      const std::lock_guard lock(g_mutex);
      g_log.push_back({function, record, count});
    }
  }
  ~Logged() { --t_depth; }
  Logged(const Logged&) = delete;
  Logged& operator=(const Logged&) = delete;
};

template <class Fn>
Fn next_definition(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

std::vector<Release> take_releases(const std::vector<const void*>& of) {
  const std::lock_guard lock(g_mutex);
  std::vector<Release> out;
  for (const Release& r : g_log) {
    if (std::find(of.begin(), of.end(), r.record) != of.end()) out.push_back(r);
  }
  g_log.clear();
  return out;
}

void clear_releases() {
  const std::lock_guard lock(g_mutex);
  g_log.clear();
}

}  // namespace kv::test

#define KV_LOGGED_RELEASE(name, Record)                                           \
  void name(Record* record) {                                                     \
    const kv::test::Logged logged(#name, record, -1);                             \
    static const auto next = kv::test::next_definition<void (*)(Record*)>(#name); \
    next(record);                                                                 \
  }
#define KV_LOGGED_COUNTED_RELEASE(name, Record)                                        \
  void name(Record* records, int count) {                                              \
    const kv::test::Logged logged(#name, records, count);                              \
    static const auto next = kv::test::next_definition<void (*)(Record*, int)>(#name); \
    next(records, count);                                                              \
  }

extern "C" {

KV_LOGGED_RELEASE(ui_util_free, void)
KV_LOGGED_COUNTED_RELEASE(service_free_user, t_ui_user)
KV_LOGGED_COUNTED_RELEASE(service_free_user_list, t_ui_user_list)
KV_LOGGED_COUNTED_RELEASE(service_free_note, t_ui_note)
KV_LOGGED_RELEASE(service_free_param_info, t_ui_event_param_info)
KV_LOGGED_RELEASE(service_free_param_message, t_ui_event_param_message)
KV_LOGGED_RELEASE(service_free_notice, t_ui_event_param_notice)
KV_LOGGED_RELEASE(service_free_param_vexoid, t_ui_event_param_vexoid)
KV_LOGGED_RELEASE(service_free_param_vexoids, t_ui_event_param_vexoids)
KV_LOGGED_RELEASE(service_free_server_cfg, t_ui_server_cfg)
KV_LOGGED_RELEASE(service_free_user_integral, t_ui_event_integral)
KV_LOGGED_RELEASE(service_free_version, t_ui_event_version)
KV_LOGGED_RELEASE(service_free_tags, t_ui_tags)
KV_LOGGED_RELEASE(service_free_remark, t_ui_remark)
KV_LOGGED_RELEASE(service_free_gifts, t_ui_gifts)
KV_LOGGED_RELEASE(service_free_image, t_ui_image)
KV_LOGGED_RELEASE(service_free_images, t_ui_images)
KV_LOGGED_RELEASE(service_free_url, t_ui_url)
KV_LOGGED_RELEASE(service_free_notes, t_ui_notes)
KV_LOGGED_RELEASE(service_free_chatroom_list, t_ui_chatroom_list)
KV_LOGGED_RELEASE(service_free_chatroom_tree, t_ui_chatroom_tree)
KV_LOGGED_RELEASE(service_free_chatroom_threads, t_ui_chatroom_threads)
KV_LOGGED_RELEASE(service_free_param_userList, t_ui_event_inqueue)
KV_LOGGED_RELEASE(service_free_chat_info_one, t_ui_chat_info_one)
KV_LOGGED_RELEASE(service_free_chat_info_multi, t_ui_chat_info_multi)
KV_LOGGED_RELEASE(service_free_user_mark, t_ui_usermark)
KV_LOGGED_RELEASE(service_free_chatroom_msg, t_chat_room_msg)
KV_LOGGED_RELEASE(service_free_chatroom_member_info, t_ui_chatroom_member_info)

}  // extern "C"
