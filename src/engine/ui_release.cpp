#include "kestrivox/ui_release.h"

#include "engine/ui_alloc.h"
#include "engine/ui_record_walk.h"

namespace {

template <class Record>
void release_records(Record* records, int count) {
  kv::ui::release_array(kv::ui::record_desc<Record>(), records, count, kv::ui::release_block);
}

template <class Record>
void release_record(Record* record) {
  release_records(record, 1);
}

}  // namespace

extern "C" {

void ui_util_free(void* block) { kv::ui::release_block(block); }

void ui_util_free_group(t_ui_group* group) {
  kv::ui::release_owned(kv::ui::record_desc<t_ui_group>(), group, kv::ui::release_block);
}

void service_free_user(t_ui_user* users, int count) { release_records(users, count); }
void service_free_user_list(t_ui_user_list* lists, int count) { release_records(lists, count); }
void service_free_note(t_ui_note* notes, int count) { release_records(notes, count); }

void service_free_param_info(t_ui_event_param_info* info) { release_record(info); }
void service_free_param_message(t_ui_event_param_message* message) { release_record(message); }
void service_free_notice(t_ui_event_param_notice* notice) { release_record(notice); }
void service_free_param_vexoid(t_ui_event_param_vexoid* vexoid) { release_record(vexoid); }
void service_free_param_vexoids(t_ui_event_param_vexoids* vexoids) { release_record(vexoids); }
void service_free_server_cfg(t_ui_server_cfg* cfg) { release_record(cfg); }
void service_free_user_integral(t_ui_event_integral* integral) { release_record(integral); }
void service_free_version(t_ui_event_version* version) { release_record(version); }
void service_free_tags(t_ui_tags* tags) { release_record(tags); }
void service_free_remark(t_ui_remark* remark) { release_record(remark); }
void service_free_gifts(t_ui_gifts* gifts) { release_record(gifts); }
void service_free_image(t_ui_image* image) { release_record(image); }
void service_free_images(t_ui_images* images) { release_record(images); }
void service_free_url(t_ui_url* url) { release_record(url); }
void service_free_notes(t_ui_notes* notes) { release_record(notes); }
void service_free_chatroom_list(t_ui_chatroom_list* list) { release_record(list); }
void service_free_chatroom_tree(t_ui_chatroom_tree* tree) { release_record(tree); }
void service_free_chatroom_threads(t_ui_chatroom_threads* threads) { release_record(threads); }
void service_free_param_userList(t_ui_event_inqueue* queue) { release_record(queue); }
void service_free_chat_info_one(t_ui_chat_info_one* info) { release_record(info); }
void service_free_chat_info_multi(t_ui_chat_info_multi* info) { release_record(info); }
void service_free_user_mark(t_ui_usermark* mark) { release_record(mark); }
void service_free_chatroom_msg(t_chat_room_msg* message) { release_record(message); }
void service_free_chatroom_member_info(t_ui_chatroom_member_info* info) { release_record(info); }

}  // extern "C"
