// The plain room queries against raw peers: the media dispatch server on 127.0.0.1 and
// the room's media server on 127.0.0.2 at the same port. Replies are written byte by byte
// from the reply tables; the packet is checked as code, two zero bytes and the id.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dm/dm_chatroom.h"
#include "dm/dm_chatroom_current.h"
#include "dm/dm_gift.h"
#include "dm/dm_room_wire.h"
#include "dm/dm_server_cfg.h"
#include "dm_family_calls.h"
#include "support/room_query_server.h"
#include "support/wire_layout_rows.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Args = std::vector<std::string>;
using kv::test::arg;
using kv::test::room_reply;

void put(Bytes& out, const std::string& text, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) {
    out.push_back(i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0);
  }
}
void put16(Bytes& out, unsigned v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32le(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

struct Member {
  std::string id;
  std::string name;
};

Bytes online_reply(const std::vector<std::pair<std::string, unsigned>>& rooms) {
  Bytes rest;
  put16(rest, static_cast<unsigned>(rooms.size()));
  for (const auto& [id, online] : rooms) {
    put(rest, id, 10);
    put16(rest, online);
  }
  return room_reply("6005", rest);
}
Bytes members_reply(const std::string& room, const std::vector<Member>& members) {
  Bytes rest;
  put(rest, room, 10);
  put16(rest, static_cast<unsigned>(members.size()));
  for (const Member& m : members) {
    put(rest, m.id, 12);
    put(rest, m.name, 20);
  }
  return room_reply("6003", rest);
}
struct Gift {
  std::string id;
  std::uint32_t gift_id;
  std::uint32_t gift_count;
};
Bytes gifts_reply(const std::string& room, const std::vector<Gift>& gifts) {
  Bytes rest;
  put(rest, room, 10);
  put16(rest, static_cast<unsigned>(gifts.size()));
  for (const Gift& g : gifts) {
    put(rest, g.id, 12);
    put32le(rest, g.gift_id);
    put32le(rest, g.gift_count);
  }
  return room_reply("6009", rest);
}

template <class Entry>
Args member_args(const char* room, const Entry* members, int count) {
  Args out{arg("room", room), arg("count", count)};
  if (members == nullptr) out.push_back("members=<null>");
  for (int i = 0; members != nullptr && i < count; ++i) {
    out.insert(out.end(),
               {arg("user_id", members[i].user_id), arg("user_name", members[i].user_name),
                arg("gift_id", members[i].gift_id), arg("gift_count", members[i].gift_count),
                arg("giftLevel", members[i].giftLevel)});
  }
  return out;
}

class RoomQueries : public kv::test::DmService {
 protected:
  void SetUp() override {
    DmService::SetUp();
    ASSERT_TRUE(dispatch_.ok());
    ASSERT_TRUE(media_.ok()) << "127.0.0.2 must be a loopback address";
    t_dm_callbacks table{};
    table.On_ChatRoomsOnline = [](t_dm_error_code e, t_dm_room_online* rooms, int count) {
      Args args{arg("count", count)};
      if (rooms == nullptr) args.push_back("rooms=<null>");
      for (int i = 0; rooms != nullptr && i < count; ++i) {
        args.insert(args.end(), {arg("room_id", rooms[i].room_id), arg("online", rooms[i].online)});
      }
      kv::test::record_call(48, e, args);
    };
    table.On_ChatRoomMembersOnline = [](t_dm_error_code e, const char* room,
                                        t_dm_online_member* members, int count) {
      kv::test::record_call(49, e, member_args(room, members, count));
    };
    table.On_ChatRoomGift = [](t_dm_error_code e, const char* room, t_dm_online_member* members,
                               int count, int kind) {
      Args args = member_args(room, members, count);
      args.push_back(arg("kind", kind));
      kv::test::record_call(50, e, args);
    };
    dm_register_callbacks(table);
    kv::dm::server_cfg_store(kv::dm::ServerField::mdsc_ip, "127.0.0.1");
    kv::dm::server_cfg_store(kv::dm::ServerField::mdsc_port,
                             std::to_string(dispatch_.port()).c_str());
    dm_ChatRooms_Set_CurrentRoomIdAndIp(kRoom, "127.0.0.2");
    kv::test::slot_calls().clear();
  }

  void answer(const Bytes& reply) {
    const auto script = [reply](const kv::test::RoomQuery&) { return reply; };
    dispatch_.set_script(script);
    media_.set_script(script);
  }
  std::vector<kv::test::SlotCall> calls(std::size_t n) {
    EXPECT_TRUE(kv::test::slot_calls().wait(n));
    EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));
    return kv::test::slot_calls().calls();
  }
  // Runs a members query answered by `reply` and returns what reached the slots.
  std::vector<kv::test::SlotCall> members_round(const Bytes& reply) {
    kv::test::slot_calls().clear();
    answer(reply);
    EXPECT_EQ(dm_ChatRoom_Members_Online_Get(kRoom), 0);
    EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));
    return kv::test::slot_calls().calls();
  }

  static constexpr char kRoom[] = "room\xE4\xB8\xAD";
  kv::test::RoomQueryServer dispatch_{"127.0.0.1", 0};
  kv::test::RoomQueryServer media_{"127.0.0.2", dispatch_.port()};
};

TEST(RoomWire, LayoutsAreAsTheRepliesGiveThem) {
  namespace rw = kv::dm::room_wire;
  using kv::wire::Kind;
  kv::test::expect_layout(rw::kQuery, 16, {{"code", 0, 6, Kind::text}, {"id", 6, 10, Kind::text}});
  kv::test::expect_layout(rw::kCode, 6, {{"code", 0, 6, Kind::text}});
  // The rest are read from byte 6, after the code.
  kv::test::expect_layout(rw::kOnlineHead, 2, {{"count", 0, 2, Kind::uint}});
  kv::test::expect_layout(rw::kOnlineEntry, 12,
                          {{"room_id", 0, 10, Kind::text}, {"online", 10, 2, Kind::uint}});
  kv::test::expect_layout(rw::kMembersHead, 12,
                          {{"room_id", 0, 10, Kind::text}, {"count", 10, 2, Kind::uint}});
  kv::test::expect_layout(rw::kMemberEntry, 32,
                          {{"user_id", 0, 12, Kind::text}, {"user_name", 12, 20, Kind::text}});
  kv::test::expect_layout(rw::kGiftEntry, 20,
                          {{"user_id", 0, 12, Kind::text},
                           {"gift_id", 12, 4, Kind::bytes},
                           {"gift_count", 16, 4, Kind::bytes}});
}

TEST_F(RoomQueries, EachQueryGoesToItsServerAndItsReplyReachesItsSlot) {
  answer(online_reply({{"r1", 7}, {"0123456789", 65535}}));
  EXPECT_EQ(dm_ChatRooms_Online(), -1);
  auto got = calls(1);
  ASSERT_EQ(kv::test::slots_of(got), std::vector<int>{48});
  EXPECT_EQ(got[0].error.code, 0);
  EXPECT_EQ(got[0].args, (Args{arg("count", 2), arg("room_id", "r1"), arg("online", 7),
                               arg("room_id", "0123456789"), arg("online", 65535)}));
  ASSERT_EQ(dispatch_.queries().size(), 1u);
  EXPECT_EQ(dispatch_.queries()[0].code, "6004");
  EXPECT_EQ(dispatch_.queries()[0].zeros, std::string(2, '\0'));
  EXPECT_EQ(dispatch_.queries()[0].id, std::string("1000123\0\0\0", 10));
  EXPECT_TRUE(media_.queries().empty());

  kv::test::slot_calls().clear();
  answer(members_reply(kRoom, {{"u1", "n&<\xE4\xB8\xAD"}, {"u2", ""}}));
  EXPECT_EQ(dm_ChatRoom_Members_Online_Get(kRoom), 0);
  got = calls(1);
  ASSERT_EQ(kv::test::slots_of(got), std::vector<int>{49});
  EXPECT_EQ(got[0].args,
            (Args{arg("room", kRoom), arg("count", 2), arg("user_id", "u1"),
                  arg("user_name", "n&<\xE4\xB8\xAD"), arg("gift_id", 0), arg("gift_count", 0),
                  arg("giftLevel", 0), arg("user_id", "u2"), arg("user_name", ""),
                  arg("gift_id", 0), arg("gift_count", 0), arg("giftLevel", 0)}));

  // The own entry carries the own gift values, not the reply's.
  kv::test::slot_calls().clear();
  dm_Gift_SetMyGiftId(77);
  dm_Gift_SetMyGiftCount(5);
  answer(gifts_reply(kRoom, {{"u1", 0x01020304, 9}, {kv::test::kUser, 1, 1}}));
  EXPECT_EQ(dm_ChatRoom_Gifts_Online_Get(kRoom), 0);
  got = calls(1);
  ASSERT_EQ(kv::test::slots_of(got), std::vector<int>{50});
  EXPECT_EQ(got[0].args,
            (Args{arg("room", kRoom), arg("count", 2), arg("user_id", "u1"), arg("user_name", ""),
                  arg("gift_id", 0x01020304), arg("gift_count", 9), arg("giftLevel", 0),
                  arg("user_id", kv::test::kUser), arg("user_name", ""), arg("gift_id", 77),
                  arg("gift_count", 5), arg("giftLevel", 0), arg("kind", 0)}));
  const auto to_media = media_.queries();
  ASSERT_EQ(to_media.size(), 2u);
  EXPECT_EQ(to_media[0].code, "6002");
  EXPECT_EQ(to_media[1].code, "6008");
  EXPECT_EQ(to_media[1].zeros, std::string(2, '\0'));
  EXPECT_EQ(to_media[1].id, std::string(kRoom) + std::string(3, '\0'));
  EXPECT_EQ(dispatch_.queries().size(), 1u);
}

TEST_F(RoomQueries, RefusedQueriesSendNothing) {
  EXPECT_EQ(dm_ChatRoom_Members_Online_Get("other"), 0);
  EXPECT_EQ(dm_ChatRoom_Gifts_Online_Get(nullptr), 0);
  for (const unsigned code : {6003u, 12345u, 60041u, 6005u, 0u}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(dm_ChatRooms_State_Get(code), 0);
  }
  // "6004" checks no account, but without a user id the transport sends nothing and no
  // slot follows.
  dm_set_account("", "");
  EXPECT_GT(dm_ChatRooms_State_Get(6004), 0);
  EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));
  EXPECT_TRUE(dispatch_.queries().empty());
  EXPECT_TRUE(media_.queries().empty());
  EXPECT_TRUE(kv::test::slot_calls().calls().empty());
}

TEST_F(RoomQueries, RepliesWithoutEntriesReportTheFailureText) {
  const Args empty{arg("room", ""), arg("count", 0), "members=<null>"};
  struct Case {
    const char* name;
    Bytes reply;
    std::vector<int> slots;
  };
  Bytes twelve(12, '0');
  const Case cases[] = {
      {"6003 with n = 0", members_reply(kRoom, {}), {49}},
      {"6009 with n = 0", gifts_reply(kRoom, {}), {50}},
      {"a count of 2 over one entry",
       [] {
         Bytes b = members_reply("r", {{"a", "b"}});
         b[6 + 11] = 2;
         return b;
       }(),
       {49}},
      {"an unknown code", room_reply("6007", {0, 1}), {}},
      {"12 bytes", twelve, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = members_round(c.reply);
    ASSERT_EQ(kv::test::slots_of(got), c.slots);
    if (got.empty()) continue;
    EXPECT_EQ(got[0].error.code, 1);
    EXPECT_EQ(got[0].error.text, std::optional<std::string>(kDmNetworkFailText));
    EXPECT_EQ(got[0].args.size(), c.slots[0] == 50 ? 4u : 3u);
    EXPECT_EQ(Args(got[0].args.begin(), got[0].args.begin() + 3), empty);
  }
}

TEST_F(RoomQueries, EveryTruncationIsAReplyWithoutEntries) {
  const Bytes full = members_reply("r", {{"a", "b"}, {"c", "d"}});
  for (std::size_t length = 1; length < full.size(); ++length) {
    SCOPED_TRACE(length);
    const auto got = members_round(Bytes(full.begin(), full.begin() + static_cast<long>(length)));
    // Below the code's six bytes the reply names no slot at all.
    if (length < 6) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(kv::test::slots_of(got), std::vector<int>{49});
    EXPECT_EQ(got[0].error.code, 1);
    EXPECT_EQ(got[0].args, (Args{arg("room", ""), arg("count", 0), "members=<null>"}));
  }
}

TEST_F(RoomQueries, TextsFillingTheirFieldsAreCutToWholeCharacters) {
  // 12 bytes of id ending in a 3-byte character, 20 bytes of name, a 10-byte room id.
  const std::string id = "abcdefghi\xE4\xB8\xAD";
  const std::string name = "0123456789012345678\xC3";
  const std::string room = "012345678\x41";
  const auto got = members_round(members_reply(room, {{id, name}}));
  ASSERT_EQ(kv::test::slots_of(got), std::vector<int>{49});
  EXPECT_EQ(got[0].error.code, 0);
  EXPECT_EQ(got[0].args[0], arg("room", room.c_str()));
  EXPECT_EQ(got[0].args[2], arg("user_id", "abcdefghi"));
  EXPECT_EQ(got[0].args[3], arg("user_name", "0123456789012345678"));
}

TEST(RoomReplyParse, TheBlockIsWhatFollowsTheCode) {
  const Bytes reply = online_reply({{"r1", 7}});
  int status = 0;
  char* block = nullptr;
  EXPECT_EQ(dm_Util_MdsResponseParse(reply.data(), static_cast<int>(reply.size()), &status, &block),
            1);
  EXPECT_EQ(status, 6005);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(Bytes(block, block + 14), Bytes(reply.begin() + 6, reply.end()));
  free(block);
  // Bytes past the announced entries are not part of the block.
  Bytes longer = reply;
  longer.insert(longer.end(), {1, 2, 3});
  EXPECT_EQ(
      dm_Util_MdsResponseParse(longer.data(), static_cast<int>(longer.size()), &status, &block), 1);
  free(block);
  EXPECT_EQ(dm_Util_MdsResponseParse(nullptr, 5, &status, &block), 0);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(dm_Util_MdsResponseParse(reply.data(), -1, &status, &block), 0);
}

}  // namespace
