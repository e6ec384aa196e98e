// The handlers' record builders, judged after the service's record is gone: each result
// is filled in every field from texts the test owns, the slot runs, the texts are
// overwritten and freed at once (as the service frees its records when the slot
// returns), and only then is the event's record read. Every block the event's record
// owns, as its release walks them, must be its own; the fields are compared here for
// the records no other test reads field by field.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dm/dm_chatroom.h"
#include "dm/dm_gift.h"
#include "dm/dm_http.h"
#include "dm/dm_resource.h"
#include "dm/dm_userinfo.h"
#include "engine/service_state.h"
#include "engine/ui_event_table.h"
#include "engine/ui_record_walk.h"
#include "foundation/mem.h"
#include "kestrivox/kestrivox.h"

namespace {

// Texts of the service's side, owned here so that they can be spoiled and freed.
class Texts {
 public:
  // The copy includes the terminating zero, while `size` leaves it out. The pointer stays valid
  // until spoil_and_free(): growth of `owned_` moves the unique_ptr but not the block it owns.
  char* operator()(const std::string& text) {
    auto copy = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    const auto begin = reinterpret_cast<std::uintptr_t>(copy.get());
    // The range is kept as integers, apart from the owner, so it can still be compared once the
    // text is freed. "v0" occupies three bytes, so its range is [begin, begin + 3).
    handed_out_.emplace_back(begin, begin + text.size() + 1);
    owned_.push_back({std::move(copy), text.size()});
    return owned_.back().text.get();
  }
  // Whether `block` lies in a text this side handed out, freed or not.
  bool handed_out(const void* block) const {
    // The end is exclusive, and a pointer into the middle of a text counts as well as one to its
    // start. A block allocated while the texts are alive cannot lie in one of these ranges, so a
    // match means the pointer itself was kept.
    const auto at = reinterpret_cast<std::uintptr_t>(block);
    for (const auto& [begin, end] : handed_out_) {
      if (at >= begin && at < end) return true;
    }
    return false;
  }
  unsigned char* bytes(std::initializer_list<unsigned char> values) {
    // Going through a string with iterators keeps zero bytes inside the data. {1, 2} becomes a
    // block of three bytes, the last one the added terminator, so callers pass the length
    // separately.
    char* block = (*this)(std::string(values.begin(), values.end()));
    return reinterpret_cast<unsigned char*>(block);
  }
  // What the service does once the slot has returned: its record is gone.
  void spoil_and_free() {
    // Overwriting comes before freeing, because freed memory may keep its old content for a while
    // and a pointer wrongly kept would then still read as the expected text. `handed_out_` is left
    // alone, as next() needs the ranges later.
    for (Owned& o : owned_) std::memset(o.text.get(), '#', o.size);
    owned_.clear();
  }

 private:
  struct Owned {
    std::unique_ptr<char[]> text;
    std::size_t size;
  };
  std::vector<Owned> owned_;
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> handed_out_;
};

// Every block a record owns, as its release would free them.
std::vector<const void*> owned_blocks(int code, std::intptr_t lParam) {
  // The lambda below captures nothing, so it reaches the result through this static pointer. Being
  // thread-local, it keeps calls on different threads apart.
  static thread_local std::vector<const void*>* into = nullptr;
  std::vector<const void*> blocks;
  const kv::ui::EventDesc* desc = kv::ui::find_event(code);
  // An unknown code, an event without a record description or a zero lParam gives an empty list,
  // so the caller's sharing check has nothing to look at.
  if (desc == nullptr || desc->record == nullptr || lParam == 0) return blocks;
  into = &blocks;
  // The release walk is run with a callback that notes each block instead of freeing it, so the
  // record can still be read and is really released later. Null fields are dropped.
  kv::ui::release_owned(desc->record(), reinterpret_cast<void*>(lParam), [](void* block) {
    if (block != nullptr) into->push_back(block);
  });
  into = nullptr;
  return blocks;
}

// One event as the callback received it. The record behind lParam is held until HeldEvents is
// destroyed.
struct Held {
  int code;
  int wParam;
  std::intptr_t lParam;
};

// The user interface keeping every event's record until the test has read it.
class HeldEvents {
 public:
  // `instance_` is set before the callback is registered, since callback() uses it without a null
  // check. `service` is held by reference and must outlive this object.
  explicit HeldEvents(const Texts& service) : service_(service) {
    instance_ = this;
    serviceSetEventCallback(&HeldEvents::callback);
  }
  // The callback is switched first, so an event raised from then on is released at once and no
  // longer touches `events_`. The held records are then released, including those a test never
  // read.
  ~HeldEvents() {
    serviceSetEventCallback(&HeldEvents::release);
    for (const Held& e : events_) kv::ui::release_payload(e.code, e.wParam, e.lParam);
    instance_ = nullptr;
  }
  // The next event raised, in order.
  template <class T>
  const T& next(int code, int wParam) {
    std::lock_guard hold(lock_);
    // A zeroed record stands in when there is nothing to read, so the test goes on to report
    // failed comparisons instead of following a null pointer. EXPECT is used here because ASSERT
    // needs a function returning void.
    static T none{};
    EXPECT_GT(events_.size(), read_) << "no further event";
    if (events_.size() <= read_) return none;
    // The position advances even when the code does not match, so one wrong event does not shift
    // the reads after it.
    const Held& e = events_[read_++];
    EXPECT_EQ(e.code, code);
    EXPECT_EQ(e.wParam, wParam);
    EXPECT_NE(e.lParam, 0);
    for (const void* block : owned_blocks(e.code, e.lParam)) {
      EXPECT_FALSE(service_.handed_out(block)) << "the record shares a block with the service's";
    }
    return e.lParam != 0 ? *reinterpret_cast<const T*>(e.lParam) : none;
  }

 private:
  // Keeps the record instead of releasing it, under the same lock that next() takes.
  static void callback(int code, int wParam, std::intptr_t lParam) {
    std::lock_guard hold(instance_->lock_);
    instance_->events_.push_back({code, wParam, lParam});
  }
  static void release(int code, int wParam, std::intptr_t lParam) {
    kv::ui::release_payload(code, wParam, lParam);
  }
  // The registered callback is a plain function with no context argument, so it finds its object
  // here. Hence one HeldEvents at a time.
  static inline HeldEvents* instance_ = nullptr;
  const Texts& service_;
  std::mutex lock_;
  std::vector<Held> events_;
  std::size_t read_ = 0;
};

// The tests expect the second member as the event's wParam: 0 here, 456 for the gift sent in
// Gifts.
t_dm_error ok() { return t_dm_error{0, 0, nullptr}; }

// Plays the service's part by calling the registered handlers directly. The members are built
// before SetUp(), so the event callback is in place before a handler can run.
class DmTails : public ::testing::Test {
 protected:
  void SetUp() override {
    serviceRegisterDmEvent();
    kv::engine::g_logged_in = 1;
    kv::engine::g_dm_started = 1;
    // The handler table is copied under the facade's lock, which is released when SetUp() returns,
    // so the tests call the handlers without holding it.
    std::lock_guard lock(kv::engine::facade_lock());
    h = kv::engine::facade_state().dm_handlers;
  }
  void TearDown() override {
    kv::engine::g_logged_in = 0;
    kv::engine::g_dm_started = 0;
  }
  t_dm_callbacks h{};
  // Declared before `events`, which keeps a reference to it; members are destroyed in reverse
  // order, so the texts' ranges outlive their user.
  Texts t;
  HeldEvents events{t};
};

TEST_F(DmTails, UserInformation) {
  t_dm_userinfo user{t("v0"),    t("i1"),    t("u2"),   t("p3"),   t("d4"),
                     t("g5"),    t("ph6"),   t("e7"),   t("q8"),   t("m9"),
                     t("b10"),   t("a11"),   2,         3,         t.bytes({4, 5, 6}),
                     3,          t("pid12"), t("s13"),  t("mk14"), t("ver15"),
                     t("ref16"), t("h17"),   t("tr18"), t("un19"), t("co20"),
                     1,          70,         71,        72};
  // The error carries a text of its own, which must be copied too: it is expected back as `info`.
  h.On_UserInfoUpdate(t_dm_error{0, 0, t("welcome")}, &user);
  t.spoil_and_free();
  // Every field is compared at the slot by the facade's tests; here the copy outlives
  // the service's record.
  const auto& u = events.next<t_ui_user>(EVENT_USERINFO_UPDATE, 0);
  EXPECT_STREQ(u.vexoid, "v0");
  EXPECT_STREQ(u.corporation, "co20");
  ASSERT_EQ(u.photo.len, 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(u.photo.buf), 3), "\4\5\6");
  EXPECT_STREQ(u.info, "welcome");
}

TEST_F(DmTails, Gifts) {
  t_dm_gift gifts[2] = {
      {3, 4, 5, 6, t("v1"), t("to1"), t("ph1"), t("d1"), t("dt1"), t("c1"), 7, 8},
      {9, 10, 11, 2, t("v2"), t("to2"), t("ph2"), t("d2"), t("dt2"), t("c2"), 12, 13}};
  // The three slots run before anything is freed, and the reads below must follow the same order
  // of events.
  h.On_GiftListTopUser(ok(), gifts, 2, 42);
  h.On_GiftSend(t_dm_error{0, 456, nullptr}, 14, 15, 16, 17, t("tip-send"));
  h.On_GiftSendTry(ok(), 18, t("to-try"), t("name-try"), t("tip-try"));
  t.spoil_and_free();

  const auto& top = events.next<t_ui_gifts>(EVENT_GIFT_LIST_TOP_USER, 0);
  EXPECT_EQ(top.gift_id, 42);
  ASSERT_EQ(top.count, 2);
  ASSERT_NE(top.gifts, nullptr);
  EXPECT_STREQ(top.gifts[1].content, "c2");
  EXPECT_STREQ(top.gifts[0].vexoid, "v1");

  const auto& sent = events.next<t_ui_gifts>(EVENT_GIFT_SEND, 456);
  EXPECT_EQ(sent.gift_id, 14);
  EXPECT_EQ(sent.num_offset, 15);
  EXPECT_EQ(sent.mbill, 16);
  EXPECT_EQ(sent.mcoin, 17);
  EXPECT_STREQ(sent.tip, "tip-send");
  // A send has no gift list, so the count must be zero rather than left over or unset.
  EXPECT_EQ(sent.count, 0);

  const auto& tried = events.next<t_ui_gifts>(EVENT_GIFT_SEND_TRY, 0);
  EXPECT_EQ(tried.gift_id, 18);
  EXPECT_STREQ(tried.to_vexoid, "to-try");
  EXPECT_STREQ(tried.to_name, "name-try");
  EXPECT_STREQ(tried.tip, "tip-try");
}

TEST_F(DmTails, Resources) {
  t_dm_resource list[2] = {{t("r1"), 100, 2, 3, t("4.5"), 6, t("ov1"), t("od1")},
                           {t("r2"), 200, 1, 7, t("8.5"), 9, t("ov2"), t("od2")}};
  // Null texts are part of the input here: the handler has to accept a request that names just the
  // resource, its size and its type.
  t_dm_resource request{t("r24"), 120, 1, 0, nullptr, 0, nullptr, nullptr};
  h.On_ResourceListGet(ok(), list, 2, 2);
  h.On_ResourcePhotoChange(ok(), &request);
  t.spoil_and_free();

  const auto& images = events.next<t_ui_images>(EVENT_RESOURCE_LIST_GET, 0);
  EXPECT_EQ(images.value, 2);
  ASSERT_EQ(images.count, 2);
  ASSERT_NE(images.images, nullptr);
  const t_ui_image& i = images.images[1];
  EXPECT_STREQ(i.res_id, "r2");
  EXPECT_EQ(i.count_comment, 7);
  EXPECT_STREQ(i.count_score, "8.5");
  EXPECT_EQ(i.place, 9);
  EXPECT_STREQ(i.owner_vexoid, "ov2");
  EXPECT_STREQ(i.owner_displayname, "od2");
  EXPECT_EQ(i.res_size, 0) << "a list entry carries no size";
  // The source entry has size 200 and type 1, yet both are expected as 0. The photo change below,
  // built from the same struct, does keep its 120 and 1.
  EXPECT_EQ(i.res_type, 0);
  EXPECT_STREQ(images.images[0].owner_displayname, "od1");

  const auto& changed = events.next<t_ui_image>(EVENT_RESOURCE_PHOTO_CHANGE, 0);
  EXPECT_STREQ(changed.res_id, "r24");
  EXPECT_EQ(changed.res_size, 120);
  EXPECT_EQ(changed.res_type, 1);
}

TEST_F(DmTails, Notes) {
  // A reply has the same type as a note and hangs below one, so the copy has to go one level
  // deeper. Its null texts must be accepted as well.
  t_dm_res_note reply{t("rp1"), nullptr, 0,        nullptr,  nullptr, t("rv"), t("rd"), t("rph"),
                      t("rpt"), t("rc"), t("rdt"), t("rtp"), 2,       nullptr, 0};
  t_dm_res_note note{t("n1"), t("res1"), 4,       t("ov"), t("od"), t("vx"), t("dn"), t("ph"),
                     t("5"),  t("ct"),   t("dt"), t("tp"), 1,       &reply,  1};
  // The numbers after the list are told apart by value: 1 note, total 30, begin 7, offset 8.
  h.On_MyNews(ok(), &note, 1, 30, 7, 8);
  h.On_ResNoteSubmit(ok(), 2, t("res27"), 4, t("note27"), t("new27"), t("9"), t("text27"));
  h.On_ResNoteRemove(ok(), 3, t("res28"), t("note28"), t("reply28"));
  t.spoil_and_free();

  const auto& news = events.next<t_ui_notes>(EVENT_MY_NEWS, 0);
  // News is not tied to one resource, so the id is expected as an empty string, not as null.
  EXPECT_STREQ(news.res_id, "");
  EXPECT_EQ(news.res_type, 0);
  EXPECT_EQ(news.num_begin, 7);
  EXPECT_EQ(news.num_offset, 8);
  EXPECT_EQ(news.total, 30);
  ASSERT_EQ(news.count, 1);
  EXPECT_STREQ(news.notes[0].content, "ct");
  ASSERT_EQ(news.notes[0].reply_count, 1);
  // Read through two levels, record to note to reply, so it fails if the reply was copied as a
  // struct but its texts were not.
  EXPECT_STREQ(news.notes[0].replies[0].tip, "rtp");

  const auto& submitted = events.next<t_ui_note>(EVENT_RES_NOTE_REPLY, 0);
  // The new note's id becomes `id`, and the id passed before it becomes `note_id`. The removal
  // below fills the same two fields with the reply's id and the note's id.
  EXPECT_STREQ(submitted.id, "new27");
  EXPECT_STREQ(submitted.note_id, "note27");
  EXPECT_STREQ(submitted.res_id, "res27");
  EXPECT_EQ(submitted.res_type, 2);
  EXPECT_STREQ(submitted.point, "9");
  EXPECT_STREQ(submitted.content, "text27");
  EXPECT_EQ(submitted.type, 4);

  const auto& removed = events.next<t_ui_note>(EVENT_RES_NOTE_REMOVE, 0);
  EXPECT_STREQ(removed.res_id, "res28");
  EXPECT_EQ(removed.res_type, 3);
  EXPECT_STREQ(removed.note_id, "note28");
  EXPECT_STREQ(removed.id, "reply28");
}

TEST_F(DmTails, PrivateRoom) {
  t_dm_chatroom_member members[2] = {{1, t("m1"), t("n1"), t("p1"), 1},
                                     {3, t("m2"), t("n2"), t("p2"), 2}};
  t_dm_chatroom_info room{};
  room.version = 4;
  room.croomtype = 1;
  // The id, name and description are arrays inside the struct, not texts from `t`, so freeing the
  // texts does not spoil them.
  std::strcpy(room.room_id, "R63");
  std::strcpy(room.room_name, "name");
  std::strcpy(room.room_desc, "desc");
  room.photo_data = t.bytes({7, 8, 9});
  room.photo_len = 3;
  room.memberMax = 20;
  room.queueMax = 6;
  room.talkDuration = 60;
  room.member_count = 2;
  room.chatroom_members = members;
  h.On_ChatRoomPrivateCreate(ok(), &room);
  // The same room goes to both handlers, and each event must end up with a copy of its own.
  h.On_ChatRoomMembersGet(ok(), &room);
  // Spoils the arrays held inside the room. This also overwrites its pointers, which is harmless
  // because `t` owns the photo and nothing reads the room again.
  std::memset(&room, '#', sizeof room);
  t.spoil_and_free();

  const auto& created = events.next<t_ui_chatroom_member_info>(EVENT_CHATROOM_PRIVATE_CREATE, 0);
  EXPECT_STREQ(created.room_name, "name");
  ASSERT_EQ(created.photo.len, 3);
  // The escapes are octal: \10 is 8 and \11 is 9. The length is given because the photo is bytes,
  // not a terminated text.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(created.photo.buf), 3), "\7\10\11");
  ASSERT_EQ(created.chatroom_members_count, 2);
  EXPECT_STREQ(created.chatroom_members[1].user_name, "n2");

  const auto& queried = events.next<t_ui_chatroom_member_info>(EVENT_CHATROOMS_MEMBER_GET, 0);
  ASSERT_EQ(queried.chatroom_members_count, 2);
  EXPECT_STREQ(queried.chatroom_members[0].photoid, "p1");
}

TEST_F(DmTails, RoomListsAndTree) {
  // The first room has a two-byte photo and the second a null one of length 0, so both cases pass
  // through the list and the tree.
  t_dm_chatroom rooms[2] = {{t("R1"), t("n1"), t("d1"), t("t1"), t.bytes({1, 2}), 2, 7, 8, 0},
                            {t("R2"), t("n2"), t("d2"), t("t2"), nullptr, 0, 9, 1, 0}};
  t_dm_chatroom_list list{0, nullptr, 2, rooms, 5};
  // The group shares the rooms with the list above but has a title, which the list leaves null.
  t_dm_chatroom_list group{0, t("group"), 2, rooms, 0};
  t_dm_chatroom_tree tree{1, &group, 6};
  h.On_ChatRoomSearch(ok(), &list);
  h.On_ChatRoomTreeGet(ok(), &tree);
  // A record that kept the pointer to this array would now read '#' bytes. It has to wait until
  // both handlers have run, since both read the same rooms.
  std::memset(rooms, '#', sizeof rooms);
  t.spoil_and_free();

  const auto& found = events.next<t_ui_chatroom_list>(EVENT_CHATROOM_SEARCH, 0);
  EXPECT_EQ(found.version, 5);
  ASSERT_EQ(found.room_count, 2);
  ASSERT_NE(found.rooms, nullptr);
  EXPECT_STREQ(found.rooms[0].type, "t1");
  ASSERT_EQ(found.rooms[0].photo.len, 2);
  EXPECT_EQ(found.rooms[0].photo.buf[1], 2);
  EXPECT_STREQ(found.rooms[1].display, "d2");
  EXPECT_EQ(found.rooms[1].notice, 1);

  const auto& got = events.next<t_ui_chatroom_tree>(EVENT_CHATROOMS_TREE_GET, 0);
  EXPECT_EQ(got.version, 6);
  ASSERT_EQ(got.count, 1);
  ASSERT_NE(got.groups, nullptr);
  EXPECT_STREQ(got.groups[0].title, "group");
  // The tree nests group, rooms and texts, so each level needs its own copy. The counts and
  // pointers are asserted before indexing, so a short copy stops the test instead of reading out
  // of bounds.
  ASSERT_EQ(got.groups[0].room_count, 2);
  EXPECT_STREQ(got.groups[0].rooms[1].name, "n2");
  EXPECT_EQ(got.groups[0].rooms[0].count, 7);
}

TEST_F(DmTails, Transfers) {
  // Zeroed first, so the fields not set below reach the handler as null or 0.
  t_dm_http_task upload{};
  upload.id = 5;
  upload.url = t("http://h/p.jpg");
  upload.file_name = t("p.jpg");
  upload.isUpload = 1;
  t_dm_http_task download{};
  download.isUpload = 0;
  download.resid = t("res62");
  download.size = 120;
  download.restype = 1;
  download.response = t("BODY");
  // Counts the four bytes of the body without the terminator, and `len` is expected to match it.
  download.response_len = 4;
  h.On_ImageTransfer(ok(), &upload);
  h.On_ResourceTransfer(ok(), &download);
  t.spoil_and_free();

  const auto& url = events.next<t_ui_url>(EVENT_IMAGE_UPLOAD, 0);
  EXPECT_EQ(url.id, 5);
  EXPECT_STREQ(url.url, "http://h/p.jpg");
  EXPECT_STREQ(url.file_name, "p.jpg");

  const auto& got = events.next<t_ui_image>(EVENT_RESOURCE_DOWNLOAD, 0);
  EXPECT_STREQ(got.res_id, "res62");
  EXPECT_EQ(got.res_size, 120);
  EXPECT_EQ(got.res_type, 1);
  ASSERT_EQ(got.len, 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.buf), 4), "BODY");
}

}  // namespace
