/* Releases of the user-interface records. The engine and its user interface do not
 * share a heap, so a record raised with an event goes back through these, and
 * through nothing else. Each tolerates NULL, frees what the record owns (nested
 * records, arrays, texts, byte blocks) and then the record or array itself; a count
 * of 0 or below walks no entries but still frees the block. */
#ifndef KESTRIVOX_UI_RELEASE_H
#define KESTRIVOX_UI_RELEASE_H

#include "kestrivox/export.h"
#include "kestrivox/ui_records.h"

KV_BEGIN_DECLS

/* One block of the engine's heap, such as the text of a text event. */
KV_API void ui_util_free(void* block);
/* The group's name; the group record itself belongs to its array. */
KV_API void ui_util_free_group(t_ui_group* group);

/* Arrays with their count. */
KV_API void service_free_user(t_ui_user* users, int count);
KV_API void service_free_user_list(t_ui_user_list* lists, int count);
KV_API void service_free_note(t_ui_note* notes, int count);

/* One record each. */
KV_API void service_free_param_info(t_ui_event_param_info* info);
KV_API void service_free_param_message(t_ui_event_param_message* message);
KV_API void service_free_notice(t_ui_event_param_notice* notice);
KV_API void service_free_param_vexoid(t_ui_event_param_vexoid* vexoid);
KV_API void service_free_param_vexoids(t_ui_event_param_vexoids* vexoids);
KV_API void service_free_server_cfg(t_ui_server_cfg* cfg);
KV_API void service_free_user_integral(t_ui_event_integral* integral);
KV_API void service_free_version(t_ui_event_version* version);
KV_API void service_free_tags(t_ui_tags* tags);
KV_API void service_free_remark(t_ui_remark* remark);
KV_API void service_free_gifts(t_ui_gifts* gifts);
KV_API void service_free_image(t_ui_image* image);
KV_API void service_free_images(t_ui_images* images);
KV_API void service_free_url(t_ui_url* url);
KV_API void service_free_notes(t_ui_notes* notes);
KV_API void service_free_chatroom_list(t_ui_chatroom_list* list);
KV_API void service_free_chatroom_tree(t_ui_chatroom_tree* tree);
KV_API void service_free_chatroom_threads(t_ui_chatroom_threads* threads);
KV_API void service_free_param_userList(t_ui_event_inqueue* queue);
KV_API void service_free_chat_info_one(t_ui_chat_info_one* info);
KV_API void service_free_chat_info_multi(t_ui_chat_info_multi* info);
KV_API void service_free_user_mark(t_ui_usermark* mark);
KV_API void service_free_chatroom_msg(t_chat_room_msg* message);
KV_API void service_free_chatroom_member_info(t_ui_chatroom_member_info* info);

KV_END_DECLS

#endif /* KESTRIVOX_UI_RELEASE_H */
