// The readers with each of their allocations failing in turn: a reader that ran short
// gives an incomplete record (or none), and its release functions, with the owner's
// frees, give back every block it took.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ane/ane_convert.h"
#include "ane/ane_mappings.h"
#include "ane/ane_read.h"
#include "ane/ane_record_fill.h"
#include "foundation/mem.h"
#include "platform/fre/fre_host.h"
#include "support/alloc_faults.h"

namespace {

using kv::fre::ValuePtr;
using kv::test::Filled;
using kv::ui::record_desc;
using kv::ui::RecordDesc;

using Props = std::map<std::string, ValuePtr, std::less<>>;

// One reader over one object: `read` returns what it read (nullptr for nothing),
// `release` frees it as the reader's owner does.
struct ReaderCase {
  const char* name;
  const RecordDesc& desc;
  std::int32_t count;  // records read, for the comparison
  std::function<void*()> read;
  std::function<void(void*)> release;
};

bool same_records(const RecordDesc& desc, const void* a, const void* b, std::int32_t count) {
  for (std::int32_t i = 0; i < count; ++i) {
    const auto offset = static_cast<std::size_t>(i) * desc.size;
    if (!kv::test::record_difference(desc, static_cast<const unsigned char*>(a) + offset,
                                     static_cast<const unsigned char*>(b) + offset)
             .empty())
      return false;
  }
  return true;
}

class ReadShortOfMemory : public ::testing::Test {
 protected:
  ReadShortOfMemory() { host_.register_mapping_classes(kv::ane::kMappingsPackage); }
  void TearDown() override {
    const auto faults = host_.faults();
    EXPECT_TRUE(faults.empty()) << faults.front();
  }

  // A clean read is the reference; every faulted read must differ from it or be none.
  void expect_reported_and_released(const ReaderCase& c) {
    SCOPED_TRACE(c.name);
    void* reference = c.read();
    ASSERT_NE(reference, nullptr);
    kv::test::expect_each_allocation_failure_reported([&] {
      void* read = c.read();
      const bool whole = read != nullptr && same_records(c.desc, read, reference, c.count);
      c.release(read);
      return whole;
    });
    c.release(reference);
  }

  kv::fre::Host host_;
};

TEST_F(ReadShortOfMemory, UsersPicturesAndPrivateRooms) {
  const Filled user(record_desc<t_ui_user>());
  const Filled picture(record_desc<t_ui_image>());
  // Three users, the last one with nothing set.
  auto* users = static_cast<t_ui_user*>(KV_CALLOC(3, sizeof(t_ui_user)));
  kv::test::RecordFill fill;
  for (int i = 0; i < 2; ++i) kv::test::fill_record(record_desc<t_ui_user>(), &users[i], fill);
  const std::string member_class = kv::ane::mapping_class("t_ui_chatroom_members");
  const ValuePtr room = kv::fre::object(Props{
      {"room_id", kv::fre::string("4711")},
      {"room_name", kv::fre::string("night shift")},
      {"photo", kv::fre::object(Props{{"buf", kv::fre::bytes(std::vector<std::uint8_t>{9, 8, 7})},
                                      {"file_name", kv::fre::string("room.jpg")},
                                      {"owner_vexoid", kv::fre::string("1000123")}})},
      {"chatroom_members",
       kv::fre::vector(member_class,
                       {kv::fre::object(Props{{"vexo_id", kv::fre::string("u1")},
                                              {"user_name", kv::fre::string("Ann")},
                                              {"photoid", kv::fre::string("p1")}}),
                        nullptr, kv::fre::object(Props{{"vexo_id", kv::fre::string("u3")}})})},
  });

  kv::fre::Host::Scope scope(host_);
  const FREObject user_object = c2a_t_ui_user(user.as<t_ui_user>());
  const FREObject users_object = c2a_vector_t_ui_user(users, 3);
  const FREObject picture_object = c2a_t_ui_image(picture.as<t_ui_image>());
  const FREObject room_object = scope.handle(room);

  const ReaderCase cases[] = {
      {"one user, allocated by the reader", record_desc<t_ui_user>(), 1,
       [&]() -> void* {
         t_ui_user* read = nullptr;
         a2c_t_ui_user(user_object, 1, &read);
         return read;
       },
       [](void* read) {
         a2c_free_t_ui_user(static_cast<t_ui_user*>(read));
         KV_FREE(read);
       }},
      {"a vector of users", record_desc<t_ui_user>(), 3,
       [&]() -> void* {
         t_ui_user* read = nullptr;
         std::int32_t count = 0;
         a2c_vector_t_ui_user(users_object, &read, &count);
         return read;
       },
       [](void* read) {
         a2c_free_vector_t_ui_user(static_cast<t_ui_user*>(read), read != nullptr ? 3 : 0);
         KV_FREE(read);
       }},
      {"a picture into the caller's record", record_desc<t_ui_image>(), 1,
       [&]() -> void* {
         // The record is the caller's, outside the tracked heap.
         auto* read = new t_ui_image{};
         a2c_t_ui_image(picture_object, read);
         return read;
       },
       [](void* read) {
         a2c_free_t_ui_image(static_cast<t_ui_image*>(read));
         delete static_cast<t_ui_image*>(read);
       }},
      {"a private room with its picture and members", record_desc<t_ui_chatroom_member_info>(), 1,
       [&]() -> void* {
         t_ui_chatroom_member_info* read = nullptr;
         a2c_t_ui_chatroom_member_info(room_object, &read);
         return read;
       },
       [](void* record) {
         auto* read = static_cast<t_ui_chatroom_member_info*>(record);
         if (read == nullptr) return;
         a2c_free_t_ui_image(&read->photo);
         a2c_free_vector_t_ui_chatroom_members(read->chatroom_members,
                                               read->chatroom_members_count);
         KV_FREE(read->chatroom_members);
         KV_FREE(read);
       }},
  };
  for (const ReaderCase& c : cases) expect_reported_and_released(c);
  kv::ui::release_array(record_desc<t_ui_user>(), users, 3, kv::test::free_block);
}

TEST_F(ReadShortOfMemory, VectorsOfTexts) {
  const ValuePtr texts = kv::fre::vector(
      "String", {kv::fre::string("red"), nullptr, kv::fre::string(""), kv::fre::string("blue")});
  const std::vector<std::string> expected = {"red", "", "", "blue"};  // absent reads as ""
  kv::fre::Host::Scope scope(host_);
  const FREObject object = scope.handle(texts);
  kv::test::expect_each_allocation_failure_reported([&] {
    char** read = nullptr;
    std::int32_t count = 0;
    a2c_vector_string(object, &read, &count);
    bool whole = read != nullptr && count == 4;
    for (std::int32_t i = 0; i < count; ++i) {
      whole = whole && std::string(read[i] != nullptr ? read[i] : "") == expected[i] &&
              (expected[i].empty() || read[i] != nullptr);
      KV_FREE(read[i]);
    }
    KV_FREE(read);
    return whole;
  });
}

}  // namespace
