// Replies whose count came without its list, or after it: the whole road from the fake
// servers through the family and the facade's handler to the event, for every result
// record that carries a counted list. The event's record holds only entries that were
// made (its counts say so), and every block the road took is given back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "dm/dm_chatroom.h"
#include "dm/dm_chatroom_thread.h"
#include "dm/dm_contact.h"
#include "dm/dm_contact_prefer.h"
#include "dm/dm_gift.h"
#include "dm/dm_notice.h"
#include "dm/dm_resource.h"
#include "dm/dm_userinfo.h"
#include "foundation/mem.h"
#include "kestrivox/kestrivox.h"
#include "support/dm_fake_server.h"
#include "support/engine_event_sink.h"
#include "tests/engine/dm_facade_fixture.h"

namespace {

using kv::test::DmAnswer;
using kv::test::DmFakeServer;
using kv::test::DmRequest;

// "count=N" and whether the array is there: a record whose count runs past a NULL
// array reads as "count=2 null".
std::string list(int count, const void* items) {
  // Nothing is added when the array is there, so a record with two entries reads "count=2" and an
  // empty one reads "count=0 null". Count and pointer end up in one string, so a single comparison
  // catches either of them being wrong.
  return "count=" + std::to_string(count) + (items == nullptr ? " null" : "");
}

// Takes the event's lParam as the address of a T. The caller must know from the event code which
// record it is and must have ruled out 0, because the reference is formed unchecked. The
// describers below use it inside the sink's callback and hand back a string, so none of them keeps
// the record's address.
template <class T>
const T& as(std::intptr_t lParam) {
  return *reinterpret_cast<const T*>(lParam);
}

using Describe = std::function<std::string(int wParam, std::intptr_t lParam)>;

// Adds the id and kind of each entry to the count: one entry of id 7 and kind 2 reads "count=1
// [7,2]". The loop tests the array before it indexes, so a record that counts entries it lacks is
// still described as text and fails the comparison instead of crashing the test.
std::string gifts(std::intptr_t l) {
  const auto& r = as<t_ui_gifts>(l);
  std::string out = list(r.count, r.gifts);
  for (int i = 0; r.gifts != nullptr && i < r.count; ++i) {
    out += " [" + std::to_string(r.gifts[i].giftid) + "," + std::to_string(r.gifts[i].kind) + "]";
  }
  return out;
}
// Describes two levels, the notes and then the reply list inside each. Two notes without replies
// read "count=2 replies count=0 null replies count=0 null", so a reply count left standing inside
// an otherwise good note shows up too.
std::string notes(std::intptr_t l) {
  const auto& r = as<t_ui_notes>(l);
  std::string out = list(r.count, r.notes);
  for (int i = 0; r.notes != nullptr && i < r.count; ++i) {
    out += " replies " + list(r.notes[i].reply_count, r.notes[i].replies);
  }
  return out;
}
// Serves both the recommended rooms and the room search, whose events are read as the same record
// type.
std::string rooms(std::intptr_t l) {
  const auto& r = as<t_ui_chatroom_list>(l);
  return list(r.room_count, r.rooms);
}

// One reply and what must come of it. The request is given as a callable so that it runs inside
// the test body, after the fixture has started the facade and the servers have their script. A
// null describer goes with the expected text "none", for the rows where no record may come at all.
struct Case {
  const char* name;
  std::function<int()> submit;
  std::string children;  // of the "Response"
  int event;
  int wParam;
  Describe describe;  // lParam 0 reads as "none"
  std::string expected;
};

// Runs the facade against three local servers and watches its events. The servers are members, so
// they have their ports before SetUp passes these on, and they outlive TearDown, which stops the
// facade before any member is destroyed.
class CountOnly : public ::testing::Test {
 protected:
  void SetUp() override {
    kv::test::start_dm_facade(centre.port(), server.port(), web.url(), "1000777", "pw-9");
  }
  void TearDown() override { kv::test::stop_dm_facade(); }
  // Gives all three servers the same "0200" answer, so a row needs no word on which server its
  // request goes to. The lambdas hold their own copy of the answer because they are called after
  // this method has returned.
  void answer(const std::string& children) {
    const DmAnswer a = DmAnswer::response("0200", "<Response>" + children + "</Response>");
    centre.set_script([a](const DmRequest&) { return a; });
    server.set_script([a](const DmRequest&) { return a; });
    web.set_script([a](const DmRequest&) { return a; });
  }

  DmFakeServer centre;
  DmFakeServer server;
  DmFakeServer web{DmFakeServer::Mode::http};
  kv::test::EventSink sink;
};

// clang-format off
const Case kCases[] = {
    {"account ids, count alone: no list, no record", [] { return dm_UserInfo_GetbackAccountByPhoneNumber("u", "138", "c0de", "p"); },
     "<vexoid_count>2</vexoid_count>", EVENT_USERINFO_GETBACK_ACCOUNT, 0,
     nullptr, "none"},
    {"account ids, list first", [] { return dm_UserInfo_GetbackAccountByPhoneNumber("u", "138", "c0de", "p"); },
     "<vexoids><vexoid>a</vexoid></vexoids><vexoid_count>2</vexoid_count>", EVENT_USERINFO_GETBACK_ACCOUNT, 0,
     nullptr, "none"},
    {"hobbies, count alone", [] { return dm_UserInfo_TagsHobby(); },
     "<hobby_count>3</hobby_count>", EVENT_USERINFO_TAGS_HOBBY, 0,
     [](int, std::intptr_t l) { return list(as<t_ui_tags>(l).count, as<t_ui_tags>(l).items); },
     "count=0 null"},
    {"hobbies, list first", [] { return dm_UserInfo_TagsHobby(); },
     "<hobby_list><hobby>h</hobby></hobby_list><hobby_count>1</hobby_count>", EVENT_USERINFO_TAGS_HOBBY, 0,
     [](int, std::intptr_t l) { return list(as<t_ui_tags>(l).count, as<t_ui_tags>(l).items); },
     "count=0 null"},
    {"top givers, count alone", [] { return dm_Gift_ListTopUser("v", 3, 10); },
     "<num>2</num>", EVENT_GIFT_LIST_TOP_USER, 0, [](int, std::intptr_t l) { return gifts(l); },
     "count=0 null"},
    {"top givers, list first", [] { return dm_Gift_ListTopUser("v", 3, 10); },
     "<userlist><u><vexoid>a</vexoid></u></userlist><num>1</num>", EVENT_GIFT_LIST_TOP_USER, 0,
     [](int, std::intptr_t l) { return gifts(l); }, "count=0 null"},
    {"gift counts, counts alone: no entries", [] { return dm_Gift_ListCount(); },
     "<rgift_num>2</rgift_num><sgift_num>1</sgift_num>", EVENT_GIFT_LIST_COUNT, 0,
     [](int, std::intptr_t l) { return gifts(l); }, "count=0 null"},
    {"gift counts, one list first", [] { return dm_Gift_ListCount(); },
     "<sgifts><g><sgiftid>5</sgiftid></g></sgifts><sgift_num>1</sgift_num><gift_num>1</gift_num>"
     "<gifts><g><giftid>7</giftid></g></gifts>", EVENT_GIFT_LIST_COUNT, 0,
     [](int, std::intptr_t l) { return gifts(l); }, "count=1 [7,2]"},
    {"gifts received, count alone", [] { return dm_Gift_ListRecordRecv(3, 0, 10); },
     "<num>4</num>", EVENT_GIFT_LIST_RECORD_RECV, 0, [](int, std::intptr_t l) { return gifts(l); },
     "count=0 null"},
    {"gifts sent, list first", [] { return dm_Gift_ListRecordSent(3, 0, 10); },
     "<list><g><vexoid>a</vexoid></g></list><num>1</num>", EVENT_GIFT_LIST_RECORD_SENT, 0,
     [](int, std::intptr_t l) { return gifts(l); }, "count=0 null"},
    {"resources, count alone", [] { return dm_Resource_List_Get(1); },
     "<num>2</num>", EVENT_RESOURCE_LIST_GET, 0,
     [](int, std::intptr_t l) { return list(as<t_ui_images>(l).count, as<t_ui_images>(l).images); },
     "count=0 null"},
    {"resources, list first", [] { return dm_Resource_List_Get(1); },
     "<resources><res><resid>r</resid></res></resources><num>1</num>", EVENT_RESOURCE_LIST_GET, 0,
     [](int, std::intptr_t l) { return list(as<t_ui_images>(l).count, as<t_ui_images>(l).images); },
     "count=0 null"},
    {"notes, count alone", [] { return dm_ResNote_List_Get(1, "r1", 0, 10); },
     "<num>2</num><recordtotal>9</recordtotal>", EVENT_RES_NOTE_LIST_GET, 0,
     [](int, std::intptr_t l) { return notes(l); }, "count=0 null"},
    {"notes, replies counted alone and listed first", [] { return dm_ResNote_List_Get(1, "r1", 0, 10); },
     "<num>2</num><commentlist><comment><id>a</id><replynum>2</replynum></comment><comment>"
     "<replylist><reply><id>p</id></reply></replylist><replynum>1</replynum></comment></commentlist>",
     EVENT_RES_NOTE_LIST_GET, 0, [](int, std::intptr_t l) { return notes(l); },
     "count=2 replies count=0 null replies count=0 null"},
    {"news, list first", [] { return dm_My_News(0, 10); },
     "<list><news><id>n</id></news></list><num>1</num>", EVENT_MY_NEWS, 0,
     [](int, std::intptr_t l) { return notes(l); }, "count=0 null"},
    {"contacts, count alone: no users, no record", [] { return dm_Contact_Get("1"); },
     "<contact_num>2</contact_num><version>4</version>", EVENT_CONTACT_GET, 0, nullptr, "none"},
    {"contacts, list first", [] { return dm_Contact_Get("1"); },
     "<contacts><a><vexoid>v</vexoid></a></contacts><contact_num>1</contact_num>", EVENT_CONTACT_GET, 0,
     nullptr, "none"},
    {"contact info, gifts and resources counted alone", [] { return dm_Contact_Info("v", "1"); },
     "<vexoid>v</vexoid><rgift_num>2</rgift_num><resource_num>3</resource_num>", EVENT_CONTACT_INFO, 0,
     [](int, std::intptr_t l) {
       // The contact itself is built from the reply's vexoid, so one contact is right here. What
       // must be missing are the lists inside it: rgift_num 2 and resource_num 3 came without
       // entries, and both pointers have to be null.
       const auto& info = as<t_ui_event_param_info>(l);
       std::string out = list(info.contact_count, info.contacts);
       // The first contact is looked at only when the array and a positive count are both there. A
       // broken record then yields a shorter text that differs from the expected one.
       if (info.contacts != nullptr && info.contact_count > 0) {
         out += std::string(" gifts ") + (info.contacts[0].gifts == nullptr ? "none" : "some") +
                " images " + (info.contacts[0].images == nullptr ? "none" : "some");
       }
       return out;
     },
     "count=1 gifts none images none"},
    {"contact info, gifts listed first", [] { return dm_Contact_Info("v", "1"); },
     "<vexoid>v</vexoid><rgifts><g><rgiftid>1</rgiftid></g></rgifts><rgift_num>1</rgift_num>",
     EVENT_CONTACT_INFO, 0,
     [](int, std::intptr_t l) {
       const auto& info = as<t_ui_event_param_info>(l);
       std::string out = list(info.contact_count, info.contacts);
       // The same guard as in the row before, with the gifts alone: this reply lists no resources,
       // so the text ends after "gifts none".
       if (info.contacts != nullptr && info.contact_count > 0) {
         out += std::string(" gifts ") + (info.contacts[0].gifts == nullptr ? "none" : "some");
       }
       return out;
     },
     "count=1 gifts none"},
    {"contact search, count alone", [] { return dm_Contact_Search("k", 0, 10); },
     "<retrecordnum>2</retrecordnum><maxrecordnum>5</maxrecordnum>", EVENT_CONTACT_SEARCH, 0,
     [](int, std::intptr_t l) {
       // The total is independent of the entries: maxrecordnum 5 has to reach the record's max
       // although retrecordnum 2 brought no contacts, which gives "count=0 null max=5".
       const auto& r = as<t_ui_event_param_info>(l);
       return list(r.contact_count, r.contacts) + " max=" + std::to_string(r.max);
     },
     "count=0 null max=5"},
    {"preferred lists, count alone: none", [] { return dm_Contact_Prefer_Tree(); },
     "<list_num>2</list_num>", EVENT_CONTACT_PREFER_TREE, 0, nullptr, "none"},
    {"preferred lists, users counted alone", [] { return dm_Contact_Prefer_Tree(); },
     "<list_num>1</list_num><lists><a><title>t</title><contact_num>3</contact_num></a></lists>",
     EVENT_CONTACT_PREFER_TREE, 1,
     [](int wParam, std::intptr_t l) {
       // This event passes a bare array of lists in lParam and its length in wParam, unlike the
       // other records, which hold their own count.
       const auto* lists = reinterpret_cast<const t_ui_user_list*>(l);
       std::string out;
       // The length comes from the event itself. The reply has one list that counts three users
       // without listing them, so wParam is 1 and the text is the single "count=0 null" of that
       // list's users.
       for (int i = 0; i < wParam; ++i) out += list(lists[i].user_count, lists[i].users);
       return out;
     },
     "count=0 null"},
    {"notices, count alone: no record", [] { return dm_notice_get(); },
     "<noticecount>2</noticecount>", EVENT_NOTICE_GET, -1, nullptr, "none"},
    {"notices, list first", [] { return dm_notice_get(); },
     "<noticelist><notice><content>c</content></notice></noticelist><noticecount>1</noticecount>",
     EVENT_NOTICE_GET, -1, nullptr, "none"},
    {"recommended rooms, count alone", [] { return dm_ChatRooms_Recommend_Get(); },
     "<record_num>2</record_num>", EVENT_CHATROOMS_RECOMMEND_GET, 0,
     [](int, std::intptr_t l) { return rooms(l); }, "count=0 null"},
    {"room tree, count alone", [] { return dm_ChatRooms_List_Get(); },
     "<list_num>2</list_num>", EVENT_CHATROOMS_TREE_GET, 0,
     [](int, std::intptr_t l) { return list(as<t_ui_chatroom_tree>(l).count, as<t_ui_chatroom_tree>(l).groups); },
     "count=0 null"},
    {"room tree, rooms counted alone and listed first", [] { return dm_ChatRooms_List_Get(); },
     "<list_num>2</list_num><lists><list><record_num>2</record_num></list><list><chatrooms><c>"
     "<croomid>c</croomid></c></chatrooms><record_num>1</record_num></list></lists>",
     EVENT_CHATROOMS_TREE_GET, 0,
     [](int, std::intptr_t l) {
       // Both groups of the reply must survive, since list_num 2 came before them. Only the rooms
       // inside are dropped: the first group has a count of 2 and no rooms, the second has its
       // room ahead of the count.
       const auto& tree = as<t_ui_chatroom_tree>(l);
       std::string out = list(tree.count, tree.groups);
       // Walks the groups the record claims, but not when the array is null, so a count left
       // standing without groups is reported as text.
       for (int i = 0; tree.groups != nullptr && i < tree.count; ++i) {
         out += " rooms " + list(tree.groups[i].room_count, tree.groups[i].rooms);
       }
       return out;
     },
     "count=2 rooms count=0 null rooms count=0 null"},
    {"room search, list first", [] { return dmChatRoomSearch("k", 0, 0, 10, 0); },
     "<chatrooms><c><croomid>c</croomid></c></chatrooms><retrecordnum>1</retrecordnum>",
     EVENT_CHATROOM_SEARCH, 0, [](int, std::intptr_t l) { return rooms(l); }, "count=0 null"},
    {"room members, count alone", [] { return dmChatRoomMemberGet("0123456789", 0); },
     "<cmembercount>2</cmembercount>", EVENT_CHATROOMS_MEMBER_GET, 0,
     [](int, std::intptr_t l) {
       const auto& r = as<t_ui_chatroom_member_info>(l);
       return list(r.chatroom_members_count, r.chatroom_members);
     },
     "count=0 null"},
    {"room board, list first", [] { return dm_ChatRoomThreadGet("0123456789", 0); },
     "<notices><a><content>c</content></a></notices><notice_count>1</notice_count>",
     EVENT_CHATROOM_THREAD_GET, 0,
     [](int, std::intptr_t l) { return list(as<t_ui_chatroom_threads>(l).count, as<t_ui_chatroom_threads>(l).threads); },
     "count=0 null"},
};
// clang-format on

TEST_F(CountOnly, EachRecordHoldsOnlyTheEntriesThatCameAndAllIsReleased) {
  // The rows share one running facade, so each pass sets its own script and callback and takes its
  // own baselines. A fatal assertion ends the whole loop, while a failed EXPECT lets the later
  // rows run.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    answer(c.children);
    std::string described;
    // The record is described here, while the event is being delivered, because the test also
    // checks that its memory is given back afterwards. The lambda refers to locals of this pass,
    // hence the reset at the end of the loop body.
    sink.on_event([&](int code, int wParam, std::intptr_t lParam) {
      if (code != c.event) return;
      // A record that arrives where the row has no describer becomes "unexpected", which matches
      // no row's expected text and so fails the comparison below.
      described = lParam == 0 ? "none" : c.describe ? c.describe(wParam, lParam) : "unexpected";
    });
    // Taken after the script and the callback are in place, so blocks they may hold are part of
    // the baseline and the final comparison sees the request's own blocks.
    const std::int64_t live = kv::mem::live_blocks();
    // Several rows wait for the same event code, one right after the other. Passing this count to
    // the wait keeps it from being satisfied by the event of an earlier row.
    const std::size_t before = sink.count();
    ASSERT_GT(c.submit(), 0);
    kv::test::SeenEvent seen;
    ASSERT_TRUE(sink.wait(c.event, &seen, std::chrono::seconds(20), before));
    // The event may be seen before the runner has finished cleaning up, so the block count is
    // compared only once the runners are idle. Reading it straight after the wait could report
    // blocks that are about to be released.
    EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));
    EXPECT_EQ(seen.wParam, c.wParam);
    EXPECT_EQ(described, c.expected);
    // Equality covers both directions: a dropped list that leaks raises the number, and a block
    // from before the request that is released by mistake lowers it.
    EXPECT_EQ(kv::mem::live_blocks(), live);
    sink.on_event(nullptr);
  }
}

}  // namespace
