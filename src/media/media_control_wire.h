// The data blocks of floor-control APP packets, each one layout table: a user reference,
// the room-manager extension block, the gift notices as received, the talk queue and
// the chat text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "foundation/wire_buffer.h"
#include "media/media_events.h"

namespace kv::media {

inline constexpr wire::Field kUserMarkFields[] = {
    {"vexo_id", 0, 12, wire::Kind::text},
    {"user_name", 12, 20, wire::Kind::text},
};
inline constexpr wire::Layout kUserMark{"user_mark", 32, kUserMarkFields};
static_assert(kUserMark.valid());

// Sent with subtype 9: a user reference, the command byte and a zero byte.
inline constexpr wire::Field kControlExtFields[] = {
    {"mark", 0, 32, wire::Kind::bytes},
    {"command", 32, 1, wire::Kind::uint},
    {"after_command", 33, 1, wire::Kind::uint},
};
inline constexpr wire::Layout kControlExt{"extension block", 34, kControlExtFields};
static_assert(kControlExt.valid());

// Received extension command 12: someone in the room received a gift.
inline constexpr wire::Field kExtGiftFields[] = {
    {"vexo_id", 0, 12, wire::Kind::text},
    {"count", 12, 4, wire::Kind::text},
    {"gift_id", 16, 4, wire::Kind::text},
    {"command", 32, 1, wire::Kind::uint},
};
inline constexpr wire::Layout kExtGift{"gift received", 33, kExtGiftFields};
static_assert(kExtGift.valid());

// Received extension command 13: a gift was sent; the SSRC is the receiver's.
inline constexpr wire::Field kExtGiftSentFields[] = {
    {"gift_id", 0, 6, wire::Kind::text},  {"count", 6, 6, wire::Kind::text},
    {"level", 12, 2, wire::Kind::text},   {"giver", 14, 4, wire::Kind::uint},
    {"command", 32, 1, wire::Kind::uint},
};
inline constexpr wire::Layout kExtGiftSent{"gift sent", 33, kExtGiftSentFields};
static_assert(kExtGiftSent.valid());

// Received extension command 128: a user was silenced.
inline constexpr wire::Field kExtShutupFields[] = {
    {"vexo_id", 0, 12, wire::Kind::text},
    {"user_name", 12, 20, wire::Kind::text},
    {"command", 32, 1, wire::Kind::uint},
};
inline constexpr wire::Layout kExtShutup{"silenced", 33, kExtShutupFields};
static_assert(kExtShutup.valid());

// The talk queue: a count, then that many user references from byte 2.
inline constexpr wire::Field kTalkQueueFields[] = {
    {"count", 0, 2, wire::Kind::uint},
};
inline constexpr wire::Layout kTalkQueue{"talk queue", 2, kTalkQueueFields};
static_assert(kTalkQueue.valid());

// A chat text: the 2-character message type, then the text and its NUL.
inline constexpr wire::Field kChatTextFields[] = {
    {"type", 0, 2, wire::Kind::text},
};
inline constexpr wire::Layout kChatText{"chat text", 2, kChatTextFields};
static_assert(kChatText.valid());

// The decimal value at the start of a text field read inside it, as atoi reads it.
int field_number(const std::string& text);

// The two texts of a user reference in its 32 bytes, each cut to its field.
struct UserMarkText {
  std::string id;
  std::string name;
};
UserMarkText read_user_mark(std::span<const std::uint8_t> bytes);

}  // namespace kv::media
