/* The one description of the user-interface records: a field list per record, in
 * layout order. The C declarations (ui_records.h), the releases, the test
 * comparison and the ActionScript converters are all expanded from these lists,
 * so a field is added or moved here and nowhere else.
 *
 * Each row is F(kind, name, a, b):
 *   F(TEXT,   name, 0, 0)          char*: owned NUL-terminated UTF-8 copy, or NULL
 *   F(CHARS,  name, n, 0)          char[n]: fixed text, at most n-1 bytes, NUL-terminated
 *   F(BYTES,  name, len, 0)        unsigned char*: owned block of `len` bytes, or NULL
 *   F(I32,    name, 0, 0)          int32_t
 *   F(I8,     name, 0, 0)          int8_t, widened with its sign by readers
 *   F(U16,    name, 0, 0)          uint16_t
 *   F(RECORD, name, T, 0)          T embedded whole; its texts belong to the outer record
 *   F(PTR,    name, T, 0)          T*: one owned T, or NULL
 *   F(ARRAY,  name, T, count)      T*: owned block of `count` T, or NULL
 *   F(TEXTS,  name, count, 0)      char**: owned block of `count` owned texts (entries may be NULL)
 * The count or length field named by a row is another row of the same record.
 */
#ifndef KESTRIVOX_UI_RECORD_FIELDS_H
#define KESTRIVOX_UI_RECORD_FIELDS_H

/* Every record, in declaration order: t_ui_image comes first because three records
 * embed it; everything else refers to other records through pointers only. */
#define KV_UI_RECORDS(R)       \
  R(t_ui_image)                \
  R(t_ui_user)                 \
  R(t_ui_group)                \
  R(t_ui_event_param_info)     \
  R(t_ui_user_list)            \
  R(t_ui_remark)               \
  R(t_ui_event_param_vexoid)   \
  R(t_ui_event_param_vexoids)  \
  R(t_ui_server_cfg)           \
  R(t_ui_event_integral)       \
  R(t_ui_event_version)        \
  R(t_ui_tags)                 \
  R(t_ui_event_param_message)  \
  R(t_ui_event_param_notice)   \
  R(t_ui_gift)                 \
  R(t_ui_gifts)                \
  R(t_ui_images)               \
  R(t_ui_url)                  \
  R(t_ui_note)                 \
  R(t_ui_notes)                \
  R(t_ui_chatroom)             \
  R(t_ui_chatroom_list)        \
  R(t_ui_chatroom_tree)        \
  R(t_ui_chat_room_info)       \
  R(t_ui_chat_info_multi)      \
  R(t_ui_usermark)             \
  R(t_ui_chat_info_one)        \
  R(t_ui_event_inqueue)        \
  R(t_chat_room_msg)           \
  R(t_ui_chatroom_members)     \
  R(t_ui_chatroom_member_info) \
  R(t_ui_chatroom_thread)      \
  R(t_ui_chatroom_threads)

/* A picture or resource with its bytes; also the embedded photo of a user, a room
 * and a private room (there only buf and len are filled). */
#define KV_UI_FIELDS_t_ui_image(F) \
  F(I32, id, 0, 0)                 \
  F(TEXT, file_name, 0, 0)         \
  F(BYTES, buf, len, 0)            \
  F(I32, len, 0, 0)                \
  F(TEXT, res_id, 0, 0)            \
  F(I32, res_size, 0, 0)           \
  F(I32, res_type, 0, 0)           \
  F(I32, count_comment, 0, 0)      \
  F(TEXT, count_score, 0, 0)       \
  F(I32, place, 0, 0)              \
  F(TEXT, owner_vexoid, 0, 0)      \
  F(TEXT, owner_displayname, 0, 0)

/* A user or contact. */
#define KV_UI_FIELDS_t_ui_user(F) \
  F(TEXT, vexoid, 0, 0)           \
  F(TEXT, imsi, 0, 0)             \
  F(TEXT, user, 0, 0)             \
  F(TEXT, password, 0, 0)         \
  F(TEXT, name, 0, 0)             \
  F(TEXT, tag, 0, 0)              \
  F(TEXT, iphonenumber, 0, 0)     \
  F(TEXT, iemail, 0, 0)           \
  F(TEXT, iqq, 0, 0)              \
  F(TEXT, imsn, 0, 0)             \
  F(RECORD, photo, t_ui_image, 0) \
  F(TEXT, photoId, 0, 0)          \
  F(I32, photoCount, 0, 0)        \
  F(TEXT, birthday, 0, 0)         \
  F(I8, sex, 0, 0)                \
  F(I8, usertype, 0, 0)           \
  F(TEXT, smscenter, 0, 0)        \
  F(TEXT, referrer, 0, 0)         \
  F(TEXT, address, 0, 0)          \
  F(TEXT, hobby, 0, 0)            \
  F(TEXT, trade, 0, 0)            \
  F(TEXT, corporation, 0, 0)      \
  F(TEXT, university, 0, 0)       \
  F(I32, state, 0, 0)             \
  F(I32, index, 0, 0)             \
  F(I32, indexgroup, 0, 0)        \
  F(PTR, gifts, t_ui_gifts, 0)    \
  F(I32, gift_flag, 0, 0)         \
  F(PTR, images, t_ui_images, 0)  \
  F(I32, set_disturb, 0, 0)       \
  F(I32, integral, 0, 0)          \
  F(I32, mbill, 0, 0)             \
  F(I32, mcoin, 0, 0)             \
  F(TEXT, info, 0, 0)             \
  F(TEXT, version, 0, 0)          \
  F(TEXT, remark, 0, 0)           \
  F(I32, ref_type, 0, 0)

/* One contact group; the engine never fills one. */
#define KV_UI_FIELDS_t_ui_group(F) F(TEXT, name, 0, 0)

/* A contact result. */
#define KV_UI_FIELDS_t_ui_event_param_info(F)  \
  F(ARRAY, contacts, t_ui_user, contact_count) \
  F(I32, contact_count, 0, 0)                  \
  F(I32, max, 0, 0)                            \
  F(ARRAY, groups, t_ui_group, group_count)    \
  F(I32, group_count, 0, 0)                    \
  F(TEXT, info, 0, 0)                          \
  F(TEXT, version, 0, 0)                       \
  F(I32, isSearchFinish, 0, 0)

/* One group of the contact preference tree. */
#define KV_UI_FIELDS_t_ui_user_list(F)   \
  F(ARRAY, users, t_ui_user, user_count) \
  F(I32, user_count, 0, 0)               \
  F(TEXT, title, 0, 0)                   \
  F(I32, value, 0, 0)

/* A contact's remark. */
#define KV_UI_FIELDS_t_ui_remark(F) \
  F(CHARS, contact_vexoid, 12, 0)   \
  F(CHARS, remark, 64, 0)

/* An account-check answer, or a contact's photo id. */
#define KV_UI_FIELDS_t_ui_event_param_vexoid(F) \
  F(I32, value, 0, 0)                           \
  F(TEXT, vexoid, 0, 0)                         \
  F(TEXT, text, 0, 0)

/* The user ids registered for a phone number. */
#define KV_UI_FIELDS_t_ui_event_param_vexoids(F) \
  F(I32, count, 0, 0)                            \
  F(TEXTS, vexoids, count, 0)

/* A copy of the server configuration learned at login. */
#define KV_UI_FIELDS_t_ui_server_cfg(F) \
  F(TEXT, sip_ip, 0, 0)                 \
  F(TEXT, dm_ip, 0, 0)                  \
  F(TEXT, mdsc_ip, 0, 0)                \
  F(I32, sip_port, 0, 0)                \
  F(I32, dm_port, 0, 0)                 \
  F(I32, mdsc_port, 0, 0)               \
  F(TEXT, smscenter, 0, 0)

/* A user's points. */
#define KV_UI_FIELDS_t_ui_event_integral(F) \
  F(TEXT, vexoid, 0, 0)                     \
  F(I32, integral, 0, 0)                    \
  F(I32, mbill, 0, 0)                       \
  F(I32, mcoin, 0, 0)

/* The version-check answer. */
#define KV_UI_FIELDS_t_ui_event_version(F) \
  F(TEXT, version, 0, 0)                   \
  F(I32, flag, 0, 0)                       \
  F(TEXT, url, 0, 0)                       \
  F(TEXT, desc, 0, 0)

/* A tag list: hobbies, trades or universities. */
#define KV_UI_FIELDS_t_ui_tags(F) \
  F(I32, count, 0, 0)             \
  F(TEXTS, items, count, 0)

/* One instant message, relation request or answer, notice or sent-message result. */
#define KV_UI_FIELDS_t_ui_event_param_message(F) \
  F(TEXT, vexoid, 0, 0)                          \
  F(I32, type, 0, 0)                             \
  F(TEXT, display_name, 0, 0)                    \
  F(TEXT, photoid, 0, 0)                         \
  F(TEXT, content, 0, 0)                         \
  F(I32, result, 0, 0)                           \
  F(TEXT, text, 0, 0)                            \
  F(TEXT, session_code, 0, 0)                    \
  F(TEXT, date, 0, 0)                            \
  F(TEXT, time, 0, 0)

/* A list of notices or offline messages. */
#define KV_UI_FIELDS_t_ui_event_param_notice(F)    \
  F(ARRAY, items, t_ui_event_param_message, count) \
  F(I32, count, 0, 0)

/* One gift entry. */
#define KV_UI_FIELDS_t_ui_gift(F) \
  F(I32, giftid, 0, 0)            \
  F(I32, giftCount, 0, 0)         \
  F(I32, giftLevel, 0, 0)         \
  F(I32, kind, 0, 0)              \
  F(TEXT, vexoid, 0, 0)           \
  F(TEXT, to_vexoid, 0, 0)        \
  F(TEXT, photoid, 0, 0)          \
  F(TEXT, display, 0, 0)          \
  F(TEXT, date, 0, 0)             \
  F(TEXT, content, 0, 0)          \
  F(I32, reserved, 0, 0)          \
  F(I32, price, 0, 0)

/* A gift result. */
#define KV_UI_FIELDS_t_ui_gifts(F)  \
  F(I32, count, 0, 0)               \
  F(ARRAY, gifts, t_ui_gift, count) \
  F(I32, gift_id, 0, 0)             \
  F(I32, num_begin, 0, 0)           \
  F(I32, num_offset, 0, 0)          \
  F(I32, mbill, 0, 0)               \
  F(I32, mcoin, 0, 0)               \
  F(TEXT, tip, 0, 0)                \
  F(TEXT, to_vexoid, 0, 0)          \
  F(TEXT, to_name, 0, 0)

/* A resource list. */
#define KV_UI_FIELDS_t_ui_images(F)   \
  F(I32, value, 0, 0)                 \
  F(ARRAY, images, t_ui_image, count) \
  F(I32, count, 0, 0)

/* The result of a picture upload. */
#define KV_UI_FIELDS_t_ui_url(F) \
  F(I32, id, 0, 0)               \
  F(TEXT, url, 0, 0)             \
  F(TEXT, file_name, 0, 0)

/* A comment, score, reply or news entry; its replies are notes themselves. */
#define KV_UI_FIELDS_t_ui_note(F)           \
  F(TEXT, id, 0, 0)                         \
  F(TEXT, note_id, 0, 0)                    \
  F(TEXT, res_id, 0, 0)                     \
  F(I32, res_type, 0, 0)                    \
  F(TEXT, owner_vexoid, 0, 0)               \
  F(TEXT, owner_displayname, 0, 0)          \
  F(TEXT, vexoid, 0, 0)                     \
  F(TEXT, displayname, 0, 0)                \
  F(TEXT, photoid, 0, 0)                    \
  F(TEXT, point, 0, 0)                      \
  F(TEXT, content, 0, 0)                    \
  F(TEXT, date, 0, 0)                       \
  F(TEXT, tip, 0, 0)                        \
  F(I32, state, 0, 0)                       \
  F(I32, type, 0, 0)                        \
  F(ARRAY, replies, t_ui_note, reply_count) \
  F(I32, reply_count, 0, 0)

/* A note or news list. */
#define KV_UI_FIELDS_t_ui_notes(F)  \
  F(ARRAY, notes, t_ui_note, count) \
  F(I32, count, 0, 0)               \
  F(TEXT, res_id, 0, 0)             \
  F(I32, res_type, 0, 0)            \
  F(I32, num_begin, 0, 0)           \
  F(I32, num_offset, 0, 0)          \
  F(I32, total, 0, 0)

/* One chat room of a list. */
#define KV_UI_FIELDS_t_ui_chatroom(F)        \
  F(TEXT, id, 0, 0)                          \
  F(TEXT, name, 0, 0)                        \
  F(TEXT, display, 0, 0)                     \
  F(TEXT, type, 0, 0)                        \
  F(RECORD, photo, t_ui_image, 0)            \
  F(I32, count, 0, 0)                        \
  F(I32, member_count, 0, 0)                 \
  F(ARRAY, members, t_ui_user, member_count) \
  F(I32, notice, 0, 0)                       \
  F(I32, value, 0, 0)

/* A list of chat rooms, also one titled group of the room tree. */
#define KV_UI_FIELDS_t_ui_chatroom_list(F)   \
  F(I32, value, 0, 0)                        \
  F(TEXT, title, 0, 0)                       \
  F(I32, room_count, 0, 0)                   \
  F(ARRAY, rooms, t_ui_chatroom, room_count) \
  F(I32, version, 0, 0)

/* The room tree. */
#define KV_UI_FIELDS_t_ui_chatroom_tree(F)    \
  F(I32, count, 0, 0)                         \
  F(ARRAY, groups, t_ui_chatroom_list, count) \
  F(I32, version, 0, 0)

/* The online state of one room. */
#define KV_UI_FIELDS_t_ui_chat_room_info(F) \
  F(CHARS, room_id, 12, 0)                  \
  F(I32, online_count, 0, 0)

/* The online state of every room. */
#define KV_UI_FIELDS_t_ui_chat_info_multi(F) \
  F(I32, count, 0, 0)                        \
  F(ARRAY, rooms, t_ui_chat_room_info, count)

/* A room member as the media layer knows it; the first two fields have the layout of
 * the media layer's user reference. */
#define KV_UI_FIELDS_t_ui_usermark(F) \
  F(CHARS, vexoid, 12, 0)             \
  F(CHARS, name, 20, 0)               \
  F(I32, giftId, 0, 0)                \
  F(I32, giftCount, 0, 0)             \
  F(I32, giftLevel, 0, 0)

/* The online members of one room, or a room gift list. */
#define KV_UI_FIELDS_t_ui_chat_info_one(F) \
  F(CHARS, room_code, 12, 0)               \
  F(U16, count, 0, 0)                      \
  F(ARRAY, members, t_ui_usermark, count)  \
  F(I32, value, 0, 0)

/* The talk queue of a chat-room session. */
#define KV_UI_FIELDS_t_ui_event_inqueue(F) \
  F(I32, count, 0, 0)                      \
  F(ARRAY, entries, t_ui_usermark, count)

/* A control message that a chat room relays. */
#define KV_UI_FIELDS_t_chat_room_msg(F) \
  F(CHARS, vexoid, 12, 0)               \
  F(TEXT, text, 0, 0)                   \
  F(I32, type, 0, 0)

/* One member of a private room. */
#define KV_UI_FIELDS_t_ui_chatroom_members(F) \
  F(TEXT, vexo_id, 0, 0)                      \
  F(TEXT, user_name, 0, 0)                    \
  F(I32, cuser_type, 0, 0)                    \
  F(TEXT, photoid, 0, 0)                      \
  F(I32, sex, 0, 0)

/* A private room with its members. */
#define KV_UI_FIELDS_t_ui_chatroom_member_info(F) \
  F(CHARS, room_id, 10, 0)                        \
  F(CHARS, room_name, 60, 0)                      \
  F(CHARS, room_desc, 120, 0)                     \
  F(I32, version, 0, 0)                           \
  F(I32, croomtype, 0, 0)                         \
  F(RECORD, photo, t_ui_image, 0)                 \
  F(I32, memberMax, 0, 0)                         \
  F(I32, queueMax, 0, 0)                          \
  F(I32, talkDuration, 0, 0)                      \
  F(I32, chatroom_members_count, 0, 0)            \
  F(ARRAY, chatroom_members, t_ui_chatroom_members, chatroom_members_count)

/* One entry of a room's notice board. */
#define KV_UI_FIELDS_t_ui_chatroom_thread(F) \
  F(TEXT, owner_vexoid, 0, 0)                \
  F(TEXT, owner_displayname, 0, 0)           \
  F(TEXT, datetime, 0, 0)                    \
  F(TEXT, content, 0, 0)                     \
  F(I32, type, 0, 0)

/* A room's notice board. */
#define KV_UI_FIELDS_t_ui_chatroom_threads(F)    \
  F(CHARS, room_id, 12, 0)                       \
  F(ARRAY, threads, t_ui_chatroom_thread, count) \
  F(I32, count, 0, 0)                            \
  F(I32, version, 0, 0)

#endif /* KESTRIVOX_UI_RECORD_FIELDS_H */
