// Copies of data-management results into the user-interface records the engine raises.
// Exported with the other record functions; they take data-management records, so
// their declarations stay in the engine rather than the public headers.
#pragma once

#include "dm/dm_chatroom.h"
#include "dm/dm_contact.h"
#include "dm/dm_server_cfg.h"
#include "dm/dm_userinfo.h"
#include "kestrivox/export.h"
#include "kestrivox/ui_records.h"

extern "C" {

// A new user holding copies of the user id, name, password, display name, tag, phone,
// e-mail, QQ, MSN, SMS centre and photo id, and the photo bytes when there are some;
// release it with service_free_user(user, 1). NULL for NULL or when memory ran out.
KV_API t_ui_user* ui_util_dup_user(const t_dm_userinfo* user);
// A new configuration with copies of the four hosts and the three ports (not the web
// address); release it with service_free_server_cfg. NULL for NULL or no memory.
KV_API t_ui_server_cfg* ui_util_dup_serverCfg(const t_dm_server_cfg* cfg);
// A new array of `count` users with every contact field, the gifts (without photo ids)
// and the resources as images (value 0); release it with service_free_user(users,
// count). NULL for NULL, a count below 1, or when memory ran out.
KV_API t_ui_user* ui_util_dup_contacts(const t_dm_contact* contacts, int count);
// The same without remark, address, hobby, trade, university, corporation, relation
// type, photo count, gifts and resources.
KV_API t_ui_user* ui_util_dup_contacts_for_search(const t_dm_contact* contacts, int count);
// A new array of `count` rooms (no members); release each room's texts and photo, then
// the array. NULL for NULL, a count below 1, or when memory ran out.
KV_API t_ui_chatroom* ui_util_dup_chatrooms(const t_dm_chatroom* rooms, int count);
// The phone book of the user interface as entries for a sync: users with a phone number,
// packed from 0 in order, a name always set (empty when the user has none), in an array
// of `count` entries; *out NULL and *out_count 0 for NULL, a count below 1, or when memory
// ran out. Release it with ui_util_free_contact_pb.
KV_API void ui_util_dup_contact_pb(const t_ui_user* users, int count, t_dm_phonebook_entry** out,
                                   int* out_count);
// Frees both texts of `count` entries, then the array (also at a count of 0).
KV_API void ui_util_free_contact_pb(t_dm_phonebook_entry* entries, int count);
// Splits "date time" at the first blank: the date without a terminator into `date`, the
// rest with one into `time`; each part cut to 15 bytes at a whole character. Nothing
// for a NULL argument or a text without a blank.
KV_API void ui_util_parse_datatime(const char* text, char* date, char* time);

}  // extern "C"
