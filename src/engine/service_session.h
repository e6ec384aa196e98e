// The facade's two voice sessions and their codes: index 0 the one-to-one call, index 1
// the chat-room session, each named by a code of at most 20 characters.
#pragma once

#include <string>
#include <string_view>

namespace kv::engine {

inline constexpr int kOneToOneSession = 0;
inline constexpr int kChatSession = 1;

// The code both parties of a one-to-one call compute from their two ids.
std::string one_to_one_code(std::string_view own_id, std::string_view peer_id);

// Session `index`'s code read under the facade lock; empty for an index other than 0, 1.
std::string session_code(int index);

// The local RTP port of the next chat-room entry, advanced by one pair.
int take_chat_port();

}  // namespace kv::engine
