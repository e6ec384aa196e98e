// The user interface's mapping classes as their constructors declare them. This list is
// the script side's own statement of each argument list, so the bridge's converters are
// checked against it rather than against themselves.
#include <sstream>

#include "platform/fre/fre_host.h"

namespace kv::fre {

namespace {

// Keeps a constant table pairing class names with constructor argument lists, and feeds it to the
// host one row at a time. Each row's parameter string is split into words, the class name is
// prefixed with the caller's package, and both go to register_class. The table itself holds no
// package, so the same rows can be registered under whichever one the caller passes.
struct MappingClass {
  const char* name;
  const char* parameters;  // blank-separated, in constructor order
};

// Adjacent literals are joined with nothing between them, so a list that continues on another line
// needs a blank before the closing quote: without the one after photoCount, the next name would
// fuse into photoCountbirthday and the list would be one argument short. Order matters as much as
// spelling, since a word's place is its argument position.
constexpr MappingClass kMappingClasses[] = {
    {"t_ui_user",
     "vexoid imsi user password name tag iphonenumber iemail iqq imsn photo photoId photoCount "
     "birthday sex usertype smscenter referrer address hobby trade corporation university state "
     "index indexgroup gifts gift_flag images set_disturb integral mbill mcoin info version remark "
     "ref_type"},
    {"t_ui_image",
     "id file_name buf res_id res_size res_type count_comment count_score place owner_vexoid "
     "owner_displayname"},
    {"t_ui_images", "value images"},
    {"t_ui_url", "id url file_name"},
    {"t_ui_note",
     "id note_id res_id res_type owner_vexoid owner_displayname vexoid displayname photoid point "
     "content date tip state type replies reply_count"},
    {"t_ui_notes", "notes res_id res_type num_begin num_offset total"},
    {"t_ui_user_list", "users title value"},
    {"t_ui_tags", "items"},
    {"t_ui_chatroom_list", "value title rooms version"},
    {"t_ui_chatroom_tree", "groups version"},
    {"t_ui_usermark", "vexoid name giftId giftCount giftLevel"},
    {"t_ui_chat_info_multi", "rooms"},
    {"t_ui_chat_info_one", "room_code members value"},
    {"t_ui_event_inqueue", "entries"},
    {"t_chat_room_msg", "vexoid text type first_char"},
    {"t_ui_chatroom_member_info", "room_id version croomtype chatroom_members"},
    {"t_ui_chatroom_threads", "room_id threads version"},
    {"t_ui_event_param_info", "contacts max groups info version isSearchFinish"},
    {"t_ui_event_param_message",
     "vexoid type display_name photoid content result text session_code date time"},
    {"t_ui_event_param_notice", "items"},
    {"t_ui_event_version", "version flag url desc"},
    {"t_ui_event_integral", "vexoid integral mbill mcoin"},
    {"t_ui_event_param_vexoid", "value vexoid text"},
    // The server configuration travels in the same class with its own seven arguments.
    {"t_ui_event_param_vexoid", "sip_ip dm_ip mdsc_ip sip_port dm_port mdsc_port smscenter"},
    {"t_ui_event_param_vexoids", "vexoids"},
    {"t_ui_gifts", "gifts gift_id num_begin num_offset mbill mcoin tip to_vexoid to_name"},
    {"t_ui_remark", "contact_vexoid remark"},
    {"t_ui_chatroom", "id name display type photo count members notice value"},
    {"t_ui_chat_room_info", "room_id online_count"},
    {"t_ui_chatroom_members", "vexo_id user_name cuser_type photoid sex"},
    {"t_ui_chatroom_thread", "owner_vexoid owner_displayname datetime content type"},
    {"t_ui_group", "name"},
    {"t_ui_gift",
     "giftid giftCount giftLevel kind vexoid to_vexoid photoid display date content reserved "
     "price"},
};

}  // namespace

// A name listed twice reaches register_class twice, which is how t_ui_event_param_vexoid gets both
// its three-argument and its seven-argument form. An empty package still leaves the leading dot.
void Host::register_mapping_classes(std::string_view package) {
  for (const auto& c : kMappingClasses) {
    // Declared inside the loop because the list is moved away at the end of each pass.
    std::vector<std::string> parameters;
    std::istringstream words(c.parameters);
    // Extraction skips runs of blanks and fails at the end of the text, so "value images" yields
    // value, then images, and no empty word.
    for (std::string word; words >> word;) parameters.push_back(word);
    register_class(std::string(package) + "." + c.name, std::move(parameters));
  }
}

}  // namespace kv::fre
