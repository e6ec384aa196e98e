// Every release: NULL, empty, fully populated (nested records, notes with replies,
// text lists with absent entries), empty lists held as zero-length blocks, and records
// left half-built by a failed allocation. The tracked allocator's live-block count
// must come back to where it was, so a block left behind fails in every build.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include "engine/ui_alloc.h"
#include "engine/ui_phonebook_release.h"
#include "engine/ui_record_desc.h"
#include "foundation/mem.h"
#include "kestrivox/ui_release.h"
#include "support/alloc_faults.h"
#include "support/engine_records.h"

namespace {

using kv::test::make_filled;
using kv::test::RecordFill;
using kv::ui::RecordDesc;

struct SingleRelease {
  const char* name;
  const RecordDesc& desc;
  void (*release)(void* record);
};

struct CountedRelease {
  const char* name;
  const RecordDesc& desc;
  void (*release)(void* records, int count);
};

#define KV_SINGLE(fn, type)                                                        \
  SingleRelease {                                                                  \
#fn, kv::ui::record_desc < type>(), [](void* r) { fn(static_cast<type*>(r)); } \
  }
#define KV_COUNTED(fn, type)                                                                 \
  CountedRelease {                                                                           \
#fn, kv::ui::record_desc < type>(), [](void* r, int n) { fn(static_cast<type*>(r), n); } \
  }

const SingleRelease kSingle[] = {
    KV_SINGLE(service_free_param_info, t_ui_event_param_info),
    KV_SINGLE(service_free_param_message, t_ui_event_param_message),
    KV_SINGLE(service_free_notice, t_ui_event_param_notice),
    KV_SINGLE(service_free_param_vexoid, t_ui_event_param_vexoid),
    KV_SINGLE(service_free_param_vexoids, t_ui_event_param_vexoids),
    KV_SINGLE(service_free_server_cfg, t_ui_server_cfg),
    KV_SINGLE(service_free_user_integral, t_ui_event_integral),
    KV_SINGLE(service_free_version, t_ui_event_version),
    KV_SINGLE(service_free_tags, t_ui_tags),
    KV_SINGLE(service_free_remark, t_ui_remark),
    KV_SINGLE(service_free_gifts, t_ui_gifts),
    KV_SINGLE(service_free_image, t_ui_image),
    KV_SINGLE(service_free_images, t_ui_images),
    KV_SINGLE(service_free_url, t_ui_url),
    KV_SINGLE(service_free_notes, t_ui_notes),
    KV_SINGLE(service_free_chatroom_list, t_ui_chatroom_list),
    KV_SINGLE(service_free_chatroom_tree, t_ui_chatroom_tree),
    KV_SINGLE(service_free_chatroom_threads, t_ui_chatroom_threads),
    KV_SINGLE(service_free_param_userList, t_ui_event_inqueue),
    KV_SINGLE(service_free_chat_info_one, t_ui_chat_info_one),
    KV_SINGLE(service_free_chat_info_multi, t_ui_chat_info_multi),
    KV_SINGLE(service_free_user_mark, t_ui_usermark),
    KV_SINGLE(service_free_chatroom_msg, t_chat_room_msg),
    KV_SINGLE(service_free_chatroom_member_info, t_ui_chatroom_member_info),
};

const CountedRelease kCounted[] = {
    KV_COUNTED(service_free_user, t_ui_user),
    KV_COUNTED(service_free_user_list, t_ui_user_list),
    KV_COUNTED(service_free_note, t_ui_note),
};

struct FillCase {
  const char* name;
  bool filled;
  RecordFill fill;
};

const FillCase kFills[] = {
    {"empty record", false, {}},
    {"full, nested four deep", true, {.max_depth = 4}},
    {"full, innermost lists as empty blocks", true, {.max_depth = 3, .empty_blocks = true}},
    {"every list an empty block", true, {.max_depth = 0, .empty_blocks = true}},
};

void* make(const RecordDesc& desc, const FillCase& c) {
  return c.filled ? make_filled(desc, c.fill) : KV_CALLOC(1, desc.size);
}

// Every test leaves the tracked allocator's live-block count as it found it.
class Release : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(kv::mem::live_blocks(), live_) << "blocks left behind"; }

  // Runs `build_and_release` and expects every block it built to be gone after it.
  template <class Run>
  static void expect_released(Run&& build_and_release) {
    const std::int64_t before = kv::mem::live_blocks();
    build_and_release();
    EXPECT_EQ(kv::mem::live_blocks(), before) << "blocks left behind";
  }

 private:
  std::int64_t live_ = kv::mem::live_blocks();
};

TEST_F(Release, SingleRecords) {
  for (const SingleRelease& r : kSingle) {
    SCOPED_TRACE(r.name);
    r.release(nullptr);
    for (const FillCase& c : kFills) {
      SCOPED_TRACE(c.name);
      expect_released([&] { r.release(make(r.desc, c)); });
    }
  }
}

TEST_F(Release, CountedArrays) {
  for (const CountedRelease& r : kCounted) {
    SCOPED_TRACE(r.name);
    for (int count : {3, 1, 0, -1}) r.release(nullptr, count);
    for (const FillCase& c : kFills) {
      SCOPED_TRACE(c.name);
      expect_released([&] {
        auto* block = static_cast<unsigned char*>(KV_CALLOC(3, r.desc.size));
        if (c.filled) {
          RecordFill fill = c.fill;
          for (int i = 0; i < 3; ++i) kv::test::fill_record(r.desc, block + i * r.desc.size, fill);
        }
        r.release(block, 3);
      });
    }
    // No entries to walk, but the block is the array's and goes with it.
    expect_released([&] { r.release(KV_CALLOC(1, r.desc.size), 0); });
    expect_released([&] { r.release(KV_CALLOC(1, r.desc.size), -1); });
  }
}

// A record whose build ran out of memory part-way holds NULLs where blocks would be,
// with the counts still set; its release must free exactly what was built.
TEST_F(Release, RecordsLeftHalfBuiltByAFailedAllocation) {
  auto build_and_release = [](const RecordDesc& desc, int count, auto release) {
    RecordFill fill{.max_depth = 3, .entries = 1};
    auto* block = static_cast<unsigned char*>(
        kv::test::fill_calloc(static_cast<std::size_t>(count), desc.size, &fill));
    for (int i = 0; block != nullptr && i < count; ++i)
      kv::test::fill_record(desc, block + i * desc.size, fill);
    release(block, count);
    return block != nullptr && fill.complete;
  };
  for (const SingleRelease& r : kSingle) {
    SCOPED_TRACE(r.name);
    kv::test::expect_each_allocation_failure_reported([&] {
      return build_and_release(r.desc, 1, [&](void* record, int) { r.release(record); });
    });
  }
  for (const CountedRelease& r : kCounted) {
    SCOPED_TRACE(r.name);
    kv::test::expect_each_allocation_failure_reported(
        [&] { return build_and_release(r.desc, 2, r.release); });
  }
}

// Every record that an event can carry has its release in one of the two tables, so
// a record added to the lists without a release shows here.
TEST_F(Release, EveryRecordIsReachableFromARelease) {
  std::set<const RecordDesc*> reached;
  auto reach = [&](auto& self, const RecordDesc& desc) -> void {
    if (!reached.insert(&desc).second) return;
    for (const auto& f : desc.fields) {
      if (f.element != nullptr) self(self, f.element());
    }
  };
  for (const auto& r : kSingle) reach(reach, r.desc);
  for (const auto& r : kCounted) reach(reach, r.desc);
  for (const RecordDesc* desc : kv::ui::kAllRecords) {
    EXPECT_TRUE(reached.count(desc) == 1 || std::strcmp(desc->name, "t_ui_group") == 0)
        << desc->name;
  }
}

TEST_F(Release, OneIncomingCallUser) {
  auto* caller = static_cast<t_ui_user*>(KV_CALLOC(1, sizeof(t_ui_user)));
  caller->vexoid = KV_STRDUP("10001");
  caller->name = KV_STRDUP("caller");
  service_free_user(caller, 1);
}

TEST_F(Release, GroupNameOnly) {
  ui_util_free_group(nullptr);
  t_ui_group groups[2] = {{KV_STRDUP("friends")}, {nullptr}};
  ui_util_free_group(&groups[0]);
  ui_util_free_group(&groups[1]);
}

TEST_F(Release, PlainBlocks) {
  ui_util_free(nullptr);
  ui_util_free(KV_STRDUP("a text event's payload"));
}

// What the handlers build with goes back through the same releases.
TEST_F(Release, ZeroFilledRecordsAndTextCopies) {
  auto* info = KV_UI_NEW(t_ui_event_param_info, 1);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->contacts, nullptr);
  EXPECT_EQ(info->contact_count, 0);
  info->contacts = KV_UI_NEW(t_ui_user, 2);
  info->contact_count = 2;
  info->contacts[1].name = KV_UI_STRDUP("copied");
  EXPECT_STREQ(info->contacts[1].name, "copied");
  EXPECT_EQ(KV_UI_STRDUP(nullptr), nullptr);
  // A count whose byte size overflows yields nothing rather than a short block.
  EXPECT_EQ(KV_UI_NEW(t_ui_user, SIZE_MAX / 2), nullptr);
  service_free_param_info(info);
  // An empty list is still a block of its own.
  auto* empty = KV_UI_NEW(t_ui_usermark, 0);
  EXPECT_NE(empty, nullptr);
  kv::ui::release_block(empty);
}

struct PhonebookEntry {
  char* phone;
  char* name;
};

TEST_F(Release, PhonebookEntries) {
  ui_util_free_contact_pb<PhonebookEntry>(nullptr, 2);
  // Three entries of which two were kept: the count covers the kept ones only.
  auto* entries = static_cast<PhonebookEntry*>(KV_CALLOC(3, sizeof(PhonebookEntry)));
  entries[0] = {KV_STRDUP("13800000001"), KV_STRDUP("")};
  entries[1] = {KV_STRDUP("13800000002"), KV_STRDUP("bo")};
  ui_util_free_contact_pb(entries, 2);
  ui_util_free_contact_pb(static_cast<PhonebookEntry*>(KV_CALLOC(1, sizeof(PhonebookEntry))), 0);
}

}  // namespace
