// Replies whose count came without its list, or after it, over the whole road for every
// family whose result carries a counted list: the slot sees the count as read beside a
// NULL list (the gift counts' join leaves such parts out), nested lists the same, and the
// road gives back every block it took.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dm/dm_chatroom.h"
#include "dm/dm_chatroom_thread.h"
#include "dm/dm_contact.h"
#include "dm/dm_contact_prefer.h"
#include "dm/dm_gift.h"
#include "dm/dm_notice.h"
#include "dm/dm_resource.h"
#include "dm/dm_server_cfg.h"
#include "dm/dm_userinfo.h"
#include "dm_fixture.h"
#include "foundation/mem.h"

namespace {

using kv::test::DmAnswer;
using kv::test::DmFakeServer;
using kv::test::DmRequest;

struct Seen {
  int slot;
  std::string text;
};

kv::test::SlotLog<Seen>& seen() {
  static kv::test::SlotLog<Seen> log;
  return log;
}

// "count=N" and "null" when the array is missing; entries are read only from an array.
std::string list(int count, const void* items) {
  return "count=" + std::to_string(count) + (items == nullptr ? " null" : "");
}

std::string gifts(const t_dm_gift* g, int count) {
  std::string out = list(count, g);
  for (int i = 0; g != nullptr && i < count; ++i) {
    out += " [" + std::to_string(g[i].giftid) + "," + std::to_string(g[i].kind) + "]";
  }
  return out;
}

std::string notes(const t_dm_res_note* n, int count) {
  std::string out = list(count, n);
  for (int i = 0; n != nullptr && i < count; ++i)
    out += " replies " + list(n[i].replynum, n[i].replies);
  return out;
}

std::string rooms(const t_dm_chatroom_list* l) {
  return l == nullptr ? "no list" : list(l->count, l->rooms);
}

void push(int slot, std::string text) { seen().push({slot, std::move(text)}); }

t_dm_callbacks slots() {
  using E = t_dm_error;
  t_dm_callbacks t{};
  t.On_UserInfoGetbackAccount = [](E, t_dm_vexoid_list* l) {
    push(10, l == nullptr ? "no list" : list(l->count, l->vexoids));
  };
  t.On_UserInfoTags = [](E, t_dm_tags* tags) {
    push(14, std::to_string(tags->kind) + " " + list(tags->count, tags->items));
  };
  t.On_GiftListTopUser = [](E, t_dm_gift* g, int n, int) { push(18, gifts(g, n)); };
  t.On_GiftListCount = [](E e, t_dm_gift* g, int n) {
    push(19, std::string(e.code != 0 ? "failed " : "") + gifts(g, n));
  };
  t.On_GiftListRecordRecv = [](E, t_dm_gift* g, int n, int, int) { push(20, gifts(g, n)); };
  t.On_GiftListRecordSent = [](E, t_dm_gift* g, int n, int, int, int) { push(21, gifts(g, n)); };
  t.On_ResourceListGet = [](E, t_dm_resource* r, int n, int) { push(22, list(n, r)); };
  t.On_ResourceListHit = [](E, t_dm_resource* r, int n, int, int) { push(23, list(n, r)); };
  t.On_ResNoteListGet = [](E, t_dm_res_note* n, int count, int total, const char*, int, int, int) {
    push(26, notes(n, count) + " total=" + std::to_string(total));
  };
  t.On_MyNews = [](E, t_dm_res_note* n, int count, int, int, int) { push(29, notes(n, count)); };
  t.On_ContactGet = [](E, t_dm_contact* c, int n, const char*) { push(30, list(n, c)); };
  t.On_ContactInfo = [](E, t_dm_contact* c) {
    push(31,
         "gifts " + list(c->giftCount, c->gifts) + " resources " + list(c->resCount, c->resources));
  };
  t.On_ContactSearch = [](E, t_dm_contact* c, int n, int) { push(35, list(n, c)); };
  t.On_ContactSync = [](E, t_dm_contact* c, int n) { push(36, list(n, c)); };
  t.On_ContactPreferTree = [](E, t_dm_prefer_list* l, int n) {
    std::string out = list(n, l);
    for (int i = 0; l != nullptr && i < n; ++i) out += " users " + list(l[i].count, l[i].contacts);
    push(40, out);
  };
  t.On_NoticeGet = [](E, t_dm_notice_list* l) {
    push(43, l == nullptr ? "no list" : list(l->count, l->notices));
  };
  t.On_ChatRoomRecommendGet = [](E, t_dm_chatroom_list* l) { push(45, rooms(l)); };
  t.On_ChatRoomTreeGet = [](E, t_dm_chatroom_tree* tree) {
    std::string out = list(tree->count, tree->groups);
    for (int i = 0; tree->groups != nullptr && i < tree->count; ++i) {
      out += " rooms " + rooms(&tree->groups[i]);
    }
    push(47, out);
  };
  t.On_ChatRoomSearch = [](E, t_dm_chatroom_list* l) { push(51, rooms(l)); };
  t.On_ChatRoomMembersGet = [](E, t_dm_chatroom_info* room) {
    push(58, list(room->member_count, room->chatroom_members));
  };
  t.On_ChatRoomThreadGet = [](E, const char*, t_dm_chatroom_thread* n, int count, int) {
    push(59, list(count, n));
  };
  return t;
}

struct Case {
  const char* name;
  std::function<int()> submit;
  std::string children;  // of the "Response"
  int slot;
  std::string expected;
};

// The centre (server_), the data-management server and the web address, all answering
// alike; only the families' slots are registered.
class CountOnly : public kv::test::DmService {
 protected:
  void SetUp() override {
    DmService::SetUp();
    dm_set_server("127.0.0.1", dm_server_.port());
    kv::dm::server_cfg_store(kv::dm::ServerField::dm_web, web_.url().c_str());
    dm_register_callbacks(slots());
  }
  void answer(const std::string& children) {
    const DmAnswer a = DmAnswer::response("0200", "<Response>" + children + "</Response>");
    for (DmFakeServer* at : {&server_, &dm_server_, &web_}) {
      at->set_script([a](const DmRequest&) { return a; });
    }
  }

  DmFakeServer dm_server_;
  DmFakeServer web_{DmFakeServer::Mode::http};
};

// clang-format off
const Case kCases[] = {
    {"account ids, count alone", [] { return dm_UserInfo_GetbackAccountByPhoneNumber("u", "138", "c0de", "p"); },
     "<vexoid_count>2</vexoid_count>", 10, "no list"},
    {"account ids, list first", [] { return dm_UserInfo_GetbackAccountByPhoneNumber("u", "138", "c0de", "p"); },
     "<vexoids><vexoid>a</vexoid></vexoids><vexoid_count>2</vexoid_count>", 10, "no list"},
    {"hobbies, count alone: the empty cache answers", [] { return dm_UserInfo_TagsHobby(); },
     "<hobby_count>3</hobby_count>", 14, "1 count=0 null"},
    {"universities, list first", [] { return dm_UserInfo_TagsUniversitySearch("k", 0, 10); },
     "<list><university>u</university></list><retrecordnum>2</retrecordnum>", 14, "3 count=2 null"},
    {"top givers, count alone", [] { return dm_Gift_ListTopUser("v", 3, 10); },
     "<num>2</num>", 18, "count=2 null"},
    {"gift counts, counts alone: no entries", [] { return dm_Gift_ListCount(); },
     "<rgift_num>2</rgift_num><sgift_num>1</sgift_num>", 19, "count=0 null"},
    {"gift counts, one list first", [] { return dm_Gift_ListCount(); },
     "<sgifts><g><sgiftid>5</sgiftid></g></sgifts><sgift_num>1</sgift_num><gift_num>1</gift_num>"
     "<gifts><g><giftid>7</giftid></g></gifts>", 19, "count=1 [7,2]"},
    {"gift counts past what an int counts, no lists: no join", [] { return dm_Gift_ListCount(); },
     "<rgift_num>99999999999</rgift_num><gift_num>1</gift_num>", 19, "count=0 null"},
    {"gifts received, list first", [] { return dm_Gift_ListRecordRecv(3, 0, 10); },
     "<list><g><vexoid>a</vexoid></g></list><num>1</num>", 20, "count=1 null"},
    {"gifts sent, count alone", [] { return dm_Gift_ListRecordSent(3, 0, 10); },
     "<num>4</num>", 21, "count=4 null"},
    {"resources, list first", [] { return dm_Resource_List_Get(1); },
     "<resources><res><resid>r</resid></res></resources><num>1</num>", 22, "count=1 null"},
    {"resource hits, count alone", [] { return dm_Resource_List_HitTop(1, 1, 0); },
     "<num>3</num>", 23, "count=3 null"},
    {"notes, count alone", [] { return dm_ResNote_List_Get(1, "r1", 0, 10); },
     "<num>2</num><recordtotal>9</recordtotal>", 26, "count=2 null total=9"},
    {"notes, replies counted alone and listed first", [] { return dm_ResNote_List_Get(1, "r1", 0, 10); },
     "<num>2</num><commentlist><comment><replynum>2</replynum></comment><comment><replylist>"
     "<reply><id>p</id></reply></replylist><replynum>1</replynum></comment></commentlist>",
     26, "count=2 replies count=2 null replies count=1 null total=0"},
    {"news, list first", [] { return dm_My_News(0, 10); },
     "<list><news><id>n</id></news></list><num>1</num>", 29, "count=1 null"},
    {"contacts, count alone", [] { return dm_Contact_Get("1"); },
     "<contact_num>2</contact_num>", 30, "count=2 null"},
    {"contacts, list first", [] { return dm_Contact_Get("1"); },
     "<contacts><a><vexoid>v</vexoid></a></contacts><contact_num>1</contact_num>", 30, "count=1 null"},
    {"contact info, gifts counted alone, resources listed first", [] { return dm_Contact_Info("v", "1"); },
     "<vexoid>v</vexoid><rgift_num>2</rgift_num><resources><r><resid>r</resid></r></resources>"
     "<resource_num>1</resource_num>", 31, "gifts count=2 null resources count=1 null"},
    {"contact search, count alone", [] { return dm_Contact_Search("k", 0, 10); },
     "<retrecordnum>2</retrecordnum>", 35, "count=2 null"},
    {"preferred lists, count alone", [] { return dm_Contact_Prefer_Tree(); },
     "<list_num>2</list_num>", 40, "count=2 null"},
    {"preferred lists, users counted alone", [] { return dm_Contact_Prefer_Tree(); },
     "<list_num>1</list_num><lists><a><title>t</title><contact_num>3</contact_num></a></lists>",
     40, "count=1 users count=3 null"},
    {"notices, list first", [] { return dm_notice_get(); },
     "<noticelist><notice><content>c</content></notice></noticelist><noticecount>1</noticecount>",
     43, "count=1 null"},
    {"recommended rooms, count alone", [] { return dm_ChatRooms_Recommend_Get(); },
     "<record_num>2</record_num>", 45, "count=2 null"},
    {"room tree, list first", [] { return dm_ChatRooms_List_Get(); },
     "<lists><list><title>T</title></list></lists><list_num>1</list_num>", 47, "count=1 null"},
    {"room tree, rooms counted alone and listed first", [] { return dm_ChatRooms_List_Get(); },
     "<list_num>2</list_num><lists><list><record_num>2</record_num></list><list><chatrooms><c>"
     "<croomid>c</croomid></c></chatrooms><record_num>1</record_num></list></lists>",
     47, "count=2 rooms count=2 null rooms count=1 null"},
    {"room search, list first", [] { return dmChatRoomSearch("k", 0, 0, 10, 0); },
     "<chatrooms><c><croomid>c</croomid></c></chatrooms><retrecordnum>1</retrecordnum>", 51,
     "count=1 null"},
    {"room members, count alone", [] { return dmChatRoomMemberGet("0123456789", 0); },
     "<cmembercount>2</cmembercount>", 58, "count=2 null"},
    {"room board, list first", [] { return dm_ChatRoomThreadGet("0123456789", 0); },
     "<notices><a><content>c</content></a></notices><notice_count>1</notice_count>", 59,
     "count=1 null"},
};
// clang-format on

TEST_F(CountOnly, TheSlotSeesTheCountAsReadBesideNoListAndAllIsReleased) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    answer(c.children);
    seen().clear();
    const std::int64_t live = kv::mem::live_blocks();
    ASSERT_GT(c.submit(), 0);
    ASSERT_TRUE(seen().wait(1));
    EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));
    const std::vector<Seen> calls = seen().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].slot, c.slot);
    EXPECT_EQ(calls[0].text, c.expected);
    EXPECT_EQ(kv::mem::live_blocks(), live);
  }
}

}  // namespace
