// The room families' parse, copy and release walks with each of their allocations
// failing in turn: each says so and gives back every block.
#include <gtest/gtest.h>

#include <cstring>

#include "dm/dm_chatroom.h"
#include "dm/dm_chatroom_private.h"
#include "dm/dm_family.h"
#include "dm/dm_xml.h"
#include "support/alloc_faults.h"

namespace {

TEST(ChatRoomsShortOfMemory, ARoomListParseAndRelease) {
  const kv::dm::XmlDoc doc = kv::dm::parse_reply(
      "<Response><record_num>2</record_num><chatrooms><c><croomid>a</croomid><croomname>n"
      "</croomname><croomphoto>AQID</croomphoto></c><c><croomtype>t</croomtype></c></chatrooms>"
      "</Response>");
  ASSERT_TRUE(doc);
  const xmlNode* response = kv::dm::response_root(doc.get());
  const kv::dm::Table& table = kv::dm::chatroom_list_table();
  kv::test::expect_each_allocation_failure_reported([&] {
    auto* list = static_cast<t_dm_chatroom_list*>(kv::dm::new_record(table));
    if (list == nullptr) return false;
    const bool done = kv::dm::parse_children(table, response, list, nullptr) == 0;
    dm_Util_ChatRoomListFree(list);
    return done;
  });
}

TEST(ChatRoomsShortOfMemory, APrivateRoomCopy) {
  t_dm_chatroom_member members[2] = {
      {1, const_cast<char*>("m1"), const_cast<char*>("N"), nullptr, 0},
      {2, const_cast<char*>("m2"), nullptr, nullptr, 0}};
  unsigned char picture[3] = {1, 2, 3};
  t_dm_chatroom_info room{};
  std::strcpy(room.room_name, "name");
  room.member_count = 2;
  room.chatroom_members = members;
  room.photo_data = picture;
  room.photo_len = 3;
  kv::test::expect_each_allocation_failure_reported([&] {
    t_dm_chatroom_info* copy = dm_Util_ChatRoomPrivateCopy(&room);
    const bool done = copy != nullptr;
    dm_Util_ChatRoomPrivateFree(copy);
    return done;
  });
}

TEST(ChatRoomsShortOfMemory, ARoomReply) {
  const unsigned char reply[] = {'6', '0', '0', '5', 0, 0, 0, 1, 'r', 0,
                                 0,   0,   0,   0,   0, 0, 0, 0, 0,   7};
  kv::test::expect_each_allocation_failure_reported([&] {
    int status = 0;
    char* block = nullptr;
    const int n = dm_Util_MdsResponseParse(reply, sizeof reply, &status, &block);
    KV_FREE(block);
    return n == 1;
  });
}

}  // namespace
