#include "media/media_control_wire.h"

#include <cstdlib>
#include <cstring>

#include "foundation/utf8_cut.h"
#include "media/media_control.h"

namespace kv::media {

int field_number(const std::string& text) {
  return static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
}

UserMarkText read_user_mark(std::span<const std::uint8_t> bytes) {
  wire::Reader r(bytes);
  UserMarkText mark;
  mark.id = r.text(kUserMark.field("vexo_id"));
  mark.name = r.text(kUserMark.field("user_name"));
  return mark;
}

}  // namespace kv::media

void media_fill_user_mark(user_mark* mark, const char* id, const char* name) {
  if (mark == nullptr) return;
  kv::utf8_copy(mark->vexo_id, id != nullptr ? std::string_view(id, strnlen(id, 12)) : "");
  kv::utf8_copy(mark->user_name, name != nullptr ? std::string_view(name, strnlen(name, 20)) : "");
}
