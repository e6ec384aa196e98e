// The plain room queries on the wire: the 16-byte request and the three replies, each
// read from the byte after its 6-byte code.
#pragma once

#include "foundation/wire_buffer.h"

namespace kv::dm::room_wire {

using kv::wire::Field;
using kv::wire::Kind;
using kv::wire::Layout;

inline constexpr Field kQueryFields[] = {
    {"code", 0, 6, Kind::text},  // four digits and two zero bytes
    {"id", 6, 10, Kind::text},
};
inline constexpr Layout kQuery{"room query", 16, kQueryFields};

inline constexpr Field kCodeFields[] = {{"code", 0, 6, Kind::text}};
inline constexpr Layout kCode{"room reply code", 6, kCodeFields};

// "6005", after the code: the count, then 12-byte entries.
inline constexpr Field kOnlineHeadFields[] = {{"count", 0, 2, Kind::uint}};
inline constexpr Layout kOnlineHead{"6005 head", 2, kOnlineHeadFields};
inline constexpr Field kOnlineEntryFields[] = {
    {"room_id", 0, 10, Kind::text},
    {"online", 10, 2, Kind::uint},
};
inline constexpr Layout kOnlineEntry{"6005 entry", 12, kOnlineEntryFields};

// "6003" and "6009", after the code: the room id and the count, then the entries.
inline constexpr Field kMembersHeadFields[] = {
    {"room_id", 0, 10, Kind::text},
    {"count", 10, 2, Kind::uint},
};
inline constexpr Layout kMembersHead{"6003 and 6009 head", 12, kMembersHeadFields};
inline constexpr Field kMemberEntryFields[] = {
    {"user_id", 0, 12, Kind::text},
    {"user_name", 12, 20, Kind::text},
};
inline constexpr Layout kMemberEntry{"6003 entry", 32, kMemberEntryFields};
// The gift values are little-endian, so they are read as bytes.
inline constexpr Field kGiftEntryFields[] = {
    {"user_id", 0, 12, Kind::text},
    {"gift_id", 12, 4, Kind::bytes},
    {"gift_count", 16, 4, Kind::bytes},
};
inline constexpr Layout kGiftEntry{"6009 entry", 20, kGiftEntryFields};

static_assert(kQuery.valid() && kCode.valid() && kOnlineHead.valid() && kOnlineEntry.valid() &&
              kMembersHead.valid() && kMemberEntry.valid() && kGiftEntry.valid());

}  // namespace kv::dm::room_wire
