#include <gtest/gtest.h>

#include <string>

#include "dm/dm_chatroom_current.h"
#include "dm/dm_core.h"

namespace {

TEST(CurrentRoom, FieldsAreCutToTheirBudgets) {
  const std::string long_ip(40, 'a');
  const struct {
    const char* name;
    const char* room_id;
    const char* media_ip;
    std::string expected_id;
    std::string expected_ip;
  } cases[] = {
      {"ordinary", "1000234", "10.1.2.3", "1000234", "10.1.2.3"},
      {"id longer than ten bytes", "123456789012345", "10.1.2.3", "1234567890", "10.1.2.3"},
      {"character across the id budget", "123456789\xE4\xB8\xAD", "h", "123456789", "h"},
      {"address longer than its field", "1", long_ip.c_str(), "1", std::string(31, 'a')},
      {"nothing given", nullptr, nullptr, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dm_ChatRooms_Set_CurrentRoomIdAndIp(c.room_id, c.media_ip), 1);
    EXPECT_EQ(std::string(dm_ChatRooms_Get_CurrentRoomId()), c.expected_id);
    const kv::dm::CurrentRoom room = kv::dm::current_room();
    EXPECT_EQ(room.room_id, c.expected_id);
    EXPECT_EQ(room.media_ip, c.expected_ip);
  }
}

TEST(CurrentRoom, SurvivesARestartOfTheService) {
  dm_ChatRooms_Set_CurrentRoomIdAndIp("1000234", "10.1.2.3");
  dm_init("127.0.0.1", 1);
  dm_stop();
  dm_init("127.0.0.1", 1);
  EXPECT_STREQ(dm_ChatRooms_Get_CurrentRoomId(), "1000234");
  EXPECT_EQ(kv::dm::current_room().media_ip, "10.1.2.3");
  dm_stop();
}

}  // namespace
