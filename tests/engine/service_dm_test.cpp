// The data-management requests and result handlers of the facade: each request at
// the fake servers with its arguments in place, the result event with its wParam and
// its record field by field, the gates, and the rows pinned by a table of their own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "dm/dm_chatroom.h"
#include "dm/dm_chatroom_private.h"
#include "dm/dm_contact.h"
#include "dm/dm_contact_notify.h"
#include "dm/dm_contact_prefer.h"
#include "dm/dm_core.h"
#include "dm/dm_gift.h"
#include "dm/dm_http.h"
#include "dm/dm_resource.h"
#include "dm/dm_server_cfg.h"
#include "dm/dm_userinfo.h"
#include "engine/service_dm_results.h"
#include "engine/service_state.h"
#include "foundation/clock.h"
#include "foundation/mem.h"
#include "kestrivox/kestrivox.h"
#include "support/dm_fake_server.h"
#include "support/engine_event_sink.h"
#include "tests/engine/dm_facade_fixture.h"

namespace {

using kv::engine::DmGate;
using kv::engine::DmLParam;
using kv::engine::DmWParam;
using kv::test::DmAnswer;
using kv::test::DmFakeServer;
using kv::test::DmRequest;

// The account the fixture logs in with. The same two values stand at the head of most expected
// request trees and are what dm_UserInfo_CurrentVexoid() must still answer after a reply that
// adopts nothing, so tests that adopt another account compare with their own texts instead.
constexpr char kUser[] = "1000777";
constexpr char kPassword[] = "pw-9";
// The opening of a request tree that carries the login. A fake server gives a request's tree as
// name=value pairs joined by semicolons, a nested element as name{...}, so a case appends its own
// arguments, for example kAccount + ";croomid=R77" for leaving a room. Trees are compared whole,
// so the order of the elements counts as well as their values.
const std::string kAccount = std::string("mc=1;vexoid=") + kUser + ";password=" + kPassword;

// Declared ahead because the fixture names it in expect_at_wire, while its fields and that
// function's body come further down beside the table that uses them.
struct WireCase;

// The service on two fake servers (the centre and the data-management server), the
// facade's handlers registered, logged in.
class DmFacade : public ::testing::Test {
 protected:
  // The servers are members and so already listening when this runs, which is why their ports can
  // be handed to the facade here. The reply set afterwards is a plain success with an empty
  // document; a test that needs another status or body calls answer() or set_script itself before
  // its request.
  void SetUp() override {
    kv::test::start_dm_facade(centre.port(), server.port(), web.url(), kUser, kPassword);
    answer(DmAnswer::response("0200", "<Response/>"));
  }
  // Runs before the fixture's members are destroyed, so the facade stops while the servers and the
  // sink its events go to still exist.
  void TearDown() override { kv::test::stop_dm_facade(); }
  // What the calls under test asked: a user-information answer starts the
  // contact-notification poller, whose "0006" runs on its own clock.
  static std::vector<DmRequest> asked(const DmFakeServer& at) {
    // Works on a copy of the server's log, so a later request does not shift the indexes a test
    // has just read. Positions in the result are positions among the filtered requests, and an
    // index taken from one asked() call may be used with a later one because requests are
    // appended.
    std::vector<DmRequest> all = at.requests();
    std::erase_if(all, [](const DmRequest& r) { return r.code == "0006"; });
    return all;
  }
  // Waits for n requests that are not the poller's. The raw total needed is unknown in advance, so
  // it grows by one whenever the filter leaves too few: with n = 3 and one "0006" among the first
  // three, asked() gives 2, and the loop waits for a fourth. It gives up as soon as the server's
  // own wait does.
  static bool wait_asked(DmFakeServer& at, std::size_t n) {
    for (std::size_t total = n;; ++total) {
      if (!at.wait_requests(total)) return false;
      if (asked(at).size() >= n) return true;
    }
  }
  // Gives the three servers the same reply, so a test need not know which of them its call goes
  // to. The reply is captured by value because the script lives on in the server after this call
  // returns. An earlier script is replaced, so requests of the previous case must have finished
  // first.
  void answer(const DmAnswer& a) {
    centre.set_script([a](const DmRequest&) { return a; });
    server.set_script([a](const DmRequest&) { return a; });
    web.set_script([a](const DmRequest&) { return a; });
  }
  // The call's result, its request at its server with every argument in place, and
  // the reply's event.
  void expect_at_wire(const WireCase& c);
  // Copies the registered table under the facade lock and hands out the copy, so the handlers are
  // called without the test holding that lock. The copy is one static object: a second call
  // rewrites it in place, and a reference taken earlier sees the new contents.
  const t_dm_callbacks& handlers() {
    static t_dm_callbacks table;
    std::lock_guard lock(kv::engine::facade_lock());
    table = kv::engine::facade_state().dm_handlers;
    return table;
  }

  // Stands for the centre, where a WireCase with centre set expects its request; registration,
  // account recovery and the user-id lookup go here.
  DmFakeServer centre;
  DmFakeServer server;
  // The third server speaks HTTP and is given to the facade by its address instead of a port. The
  // note, resource and private-room requests are looked for here.
  DmFakeServer web{DmFakeServer::Mode::http};
  // Collects the events the facade raises. A test either waits on it for a code, starting from a
  // count taken before the call, or sets on_event to look into the record while the event is being
  // delivered; the tests that compare live blocks afterwards rely on that record being gone by
  // then.
  kv::test::EventSink sink;
};

// ---- the rows, as the interface lists them

struct PinnedRow {
  // The position of the handler in t_dm_callbacks, counted in function pointers. The numbers run
  // from 0 to 66 without 50 and 57, which leaves 65 rows; the registration test adds those two
  // back before it compares the slots.
  int slot;
  const char* handler;
  // The condition under which the row speaks. The tests that clear g_logged_in expect silence from
  // login rows, and the one that clears g_dm_started expects it from dm rows; a row with none
  // reports in either state.
  DmGate gate;
  // How a status becomes the event's wParam. R0_record also wants the record: a version check that
  // succeeds without one reports -1. With own the handler works the value out itself, as for the
  // preference tree, whose wParam is its number of groups.
  DmWParam wparam;
  int event;  // 0 where the result picks it
  // When the event carries a record. With success a failed result loses it, so On_ContactGet with
  // a failure reports -1 and a zero lParam. With present it goes along whenever the result brought
  // one, so On_ChatRoomSearch with status 500 and a list reports -1 and still hands over the copy.
  DmLParam lparam;
};

// clang-format off
const PinnedRow kPinned[] = {
    {0, "ui_event_UserInfo_Register", DmGate::none, DmWParam::R0, 0x72B, DmLParam::success},
    {1, "ui_event_UserInfo_Unregister", DmGate::none, DmWParam::R0, 0x72C, DmLParam::none},
    {2, "ui_event_UserInfo_Get", DmGate::none, DmWParam::R0, 0x72D, DmLParam::success},
    {3, "ui_event_UserInfo_Setting", DmGate::none, DmWParam::R0, 0x78B, DmLParam::always},
    {4, "ui_event_UserInfo_Update", DmGate::none, DmWParam::R0, 0x72E, DmLParam::success},
    {5, "ui_event_UserInfo_GetVexoid", DmGate::none, DmWParam::RU, 0x72F, DmLParam::success},
    {6, "ui_event_UserInfo_AccountCheck", DmGate::none, DmWParam::R0, 0x75A, DmLParam::success},
    {7, "ui_event_UserInfo_GenerateTempCode", DmGate::none, DmWParam::R0, 0x759, DmLParam::none},
    {8, "ui_event_UserInfo_BindPhoneNumTempCode", DmGate::none, DmWParam::R0, 0x76C, DmLParam::none},
    {9, "ui_event_UserInfo_RegisterByPhoneNumber", DmGate::none, DmWParam::RP, 0x757, DmLParam::present},
    {10, "ui_event_UserInfo_GetbackAccountByPhoneNumber", DmGate::none, DmWParam::RP, 0x758, DmLParam::success},
    {11, "ui_event_UserInfo_SetPassword", DmGate::none, DmWParam::R0, 0x75B, DmLParam::none},
    {12, "ui_event_User_Integral", DmGate::none, DmWParam::R0, 0x753, DmLParam::success},
    {13, "ui_event_UserInfo_Update_PhoneNum", DmGate::none, DmWParam::R0, 0x76D, DmLParam::none},
    {14, "ui_event_UserInfo_Tags", DmGate::none, DmWParam::R0, 0, DmLParam::always},
    {15, "ui_event_Gift_ListGet", DmGate::none, DmWParam::RG, 0x78C, DmLParam::always},
    {16, "ui_event_Gift_Send", DmGate::none, DmWParam::RG, 0x774, DmLParam::always},
    {17, "ui_event_Gift_SendTry", DmGate::none, DmWParam::RG, 0x775, DmLParam::always},
    {18, "ui_event_Gift_ListTopUser", DmGate::none, DmWParam::RG, 0x776, DmLParam::always},
    {19, "ui_event_Gift_ListCount", DmGate::none, DmWParam::RG, 0x777, DmLParam::always},
    {20, "ui_event_Gift_ListRecordRecv", DmGate::none, DmWParam::RG, 0x778, DmLParam::always},
    {21, "ui_event_Gift_ListRecordSent", DmGate::none, DmWParam::RG, 0x779, DmLParam::always},
    {22, "ui_event_resource_list_get", DmGate::none, DmWParam::R0, 0x77F, DmLParam::always},
    {23, "ui_event_resource_list_hit", DmGate::none, DmWParam::R0, 0, DmLParam::always},
    {24, "ui_event_resource_photo_change", DmGate::none, DmWParam::R0, 0x77E, DmLParam::always},
    {25, "ui_event_resource_remove", DmGate::none, DmWParam::R0, 0x77D, DmLParam::always},
    {26, "ui_event_res_note_list_get", DmGate::none, DmWParam::R0, 0x782, DmLParam::always},
    {27, "ui_event_res_note_submit", DmGate::none, DmWParam::RN, 0, DmLParam::always},
    {28, "ui_event_res_note_remove", DmGate::none, DmWParam::R0, 0x783, DmLParam::always},
    {29, "ui_event_my_news", DmGate::none, DmWParam::R0, 0x787, DmLParam::always},
    {30, "ui_event_info_contact_get_cb", DmGate::login, DmWParam::R0, 0x730, DmLParam::success},
    {31, "ui_event_info_contact_info_cb", DmGate::login, DmWParam::R0, 0x731, DmLParam::success},
    {32, "ui_event_info_contact_add_cb", DmGate::none, DmWParam::R0, 0, DmLParam::none},
    {33, "ui_event_info_contact_add_confirm_cb", DmGate::none, DmWParam::R0, 0, DmLParam::none},
    {34, "ui_event_info_contact_delete_cb", DmGate::login, DmWParam::R0, 0x734, DmLParam::success},
    {35, "ui_event_info_contact_search_cb", DmGate::login, DmWParam::R0, 0x735, DmLParam::always},
    {36, "ui_event_info_contact_sync_cb", DmGate::login, DmWParam::R0, 0, DmLParam::none},
    {37, "ui_event_info_synced_contact_cb", DmGate::none, DmWParam::zero, 0x756, DmLParam::success},
    {38, "ui_event_info_contact_remark", DmGate::none, DmWParam::R0, 0x76E, DmLParam::always},
    {39, "ui_event_info_contact_photoid_cb", DmGate::none, DmWParam::zero, 0x789, DmLParam::success},
    {40, "ui_event_info_contact_prefer_tree_cb", DmGate::none, DmWParam::own, 0x77A, DmLParam::success},
    {41, "ui_event_info_contact_notify_to_sync_cb", DmGate::none, DmWParam::zero, 0x737, DmLParam::none},
    {42, "ui_event_Version_Check", DmGate::none, DmWParam::R0_record, 0x741, DmLParam::success},
    {43, "ui_event_info_notice_cb", DmGate::none, DmWParam::R0_record, 0x752, DmLParam::success},
    {44, "ui_event_info_message_cb", DmGate::none, DmWParam::R0, 0x78D, DmLParam::success},
    {45, "ui_event_ChatRooms_Recommend_Get", DmGate::login, DmWParam::R0_record, 0x762, DmLParam::present},
    {46, "ui_event_ChatRooms_Recommend_Allow", DmGate::login, DmWParam::R0, 0x763, DmLParam::always},
    {47, "ui_event_ChatRooms_Tree_Get", DmGate::login, DmWParam::R0_record, 0x743, DmLParam::present},
    {48, "ui_event_ChatRooms_State_Get_Multi", DmGate::login, DmWParam::R0_record, 0x744, DmLParam::success},
    {49, "ui_event_ChatRooms_State_Get_One", DmGate::login, DmWParam::R0_record, 0x745, DmLParam::success},
    {51, "ui_event_ChatRoom_Search", DmGate::login, DmWParam::R0_record, 0x75C, DmLParam::present},
    {52, "ui_event_ChatRoom_Subscript", DmGate::login, DmWParam::own, 0x75D, DmLParam::present},
    {53, "ui_event_ChatRoom_Apply", DmGate::login, DmWParam::RA, 0x75E, DmLParam::present},
    {54, "ui_event_ChatRoom_Exit", DmGate::login, DmWParam::R0, 0x760, DmLParam::present},
    {55, "ui_event_ChatRoom_Confrim", DmGate::login, DmWParam::R0, 0x75F, DmLParam::present},
    {56, "ui_event_ChatRoom_Modify", DmGate::login, DmWParam::R0, 0x761, DmLParam::present},
    {58, "ui_event_ChatRooms_Member_Get", DmGate::login, DmWParam::zero, 0x751, DmLParam::success},
    {59, "ui_event_ChatRoom_Thread_Get", DmGate::login, DmWParam::R0, 0x764, DmLParam::always},
    {60, "ui_event_ChatRoom_Thread_Put", DmGate::login, DmWParam::R0, 0x765, DmLParam::present},
    {61, "ui_event_ImageTransfer", DmGate::dm, DmWParam::R0, 0, DmLParam::always},
    {62, "ui_event_ResourceTransfer", DmGate::dm, DmWParam::R0, 0, DmLParam::always},
    {63, "ui_event_ChatRoomPrivate_Create", DmGate::login, DmWParam::RC, 0x767, DmLParam::present},
    {64, "ui_event_ChatRoomPrivate_Update", DmGate::login, DmWParam::RR, 0x768, DmLParam::present},
    {65, "ui_event_ChatRoomPrivate_Member", DmGate::login, DmWParam::RR, 0, DmLParam::present},
    {66, "ui_event_ChatRoomPrivate_Setting", DmGate::login, DmWParam::R0, 0x76B, DmLParam::present},
};
// clang-format on

TEST(DmResultRows, AreTheInterfacesRows) {
  // Compares the facade's own table with kPinned index by index, so the order of the rows is
  // pinned too. The events are written as numbers there and not as EVENT_ names, so a constant
  // that changes its value shows up here as a difference.
  const auto rows = kv::engine::dm_result_rows();
  // Must stop the test when the sizes differ, because the loop runs over the facade's rows and
  // would otherwise index past the end of kPinned.
  ASSERT_EQ(rows.size(), std::size(kPinned));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const PinnedRow& want = kPinned[i];
    SCOPED_TRACE(want.handler);
    EXPECT_EQ(rows[i].slot, want.slot);
    EXPECT_STREQ(rows[i].handler, want.handler);
    EXPECT_EQ(rows[i].gate, want.gate);
    EXPECT_EQ(rows[i].wparam, want.wparam);
    EXPECT_EQ(rows[i].event, want.event);
    EXPECT_EQ(rows[i].lparam, want.lparam);
  }
}

// Tries the status mapping without any server. The codes are picked so that what one rule lets
// through its neighbour turns into -1: 456 passes with RG but not with RN, 450 with RC but not
// with RR, and 431 becomes 3 with RU but -1 with RP.
TEST(DmResultRows, WParamRules) {
  struct Case {
    DmWParam rule;
    int code;
    int want;
  };
  // Three kinds of outcome appear. R0 knows just 0 and -1. RU and RP translate, so 485 gives 8 and
  // 434 gives 6. RG, RN, RC, RR and RA hand chosen codes on unchanged, so 201 stays 201. The zero
  // rule ignores the code: 500 still gives 0.
  const Case cases[] = {
      {DmWParam::R0, 0, 0},     {DmWParam::R0, 1, -1},    {DmWParam::R0, 444, -1},
      {DmWParam::RU, 431, 3},   {DmWParam::RU, 432, 3},   {DmWParam::RU, 485, 8},
      {DmWParam::RU, 433, -1},  {DmWParam::RP, 433, 4},   {DmWParam::RP, 434, 6},
      {DmWParam::RP, 455, 7},   {DmWParam::RP, 431, -1},  {DmWParam::RG, 201, 201},
      {DmWParam::RG, 456, 456}, {DmWParam::RG, 451, -1},  {DmWParam::RN, 451, 451},
      {DmWParam::RN, 456, -1},  {DmWParam::RC, 450, 450}, {DmWParam::RC, 447, 447},
      {DmWParam::RC, 448, -1},  {DmWParam::RR, 450, -1},  {DmWParam::RR, 444, 444},
      {DmWParam::RA, 444, 444}, {DmWParam::RA, 445, -1},  {DmWParam::zero, 500, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(kv::engine::dm_wparam(c.rule, c.code), c.want);
  }
}

// Checks both directions in one pass: a row whose slot was left empty fails, and so does a filled
// slot that no row and neither of the two extra numbers accounts for. It therefore has to change
// together with kPinned when a handler is added.
TEST_F(DmFacade, RegistrationFillsTheRowsSlotsAndTheServerConfiguration) {
  const t_dm_callbacks& table = handlers();
  using Slot = void (*)();
  // Treats the table as a plain run of function pointers. That holds as long as t_dm_callbacks has
  // no member of another kind and size, since the slot number is then the byte offset divided by
  // the pointer size.
  constexpr std::size_t kSlots = sizeof(t_dm_callbacks) / sizeof(Slot);
  std::set<int> want = {50, 57};  // room gifts and the server configuration have their own handlers
  for (const PinnedRow& row : kPinned) want.insert(row.slot);
  for (std::size_t slot = 0; slot < kSlots; ++slot) {
    Slot fn;
    // The slots have different function types, so the pointer is copied out byte by byte instead
    // of being read through a pointer to the wrong type. It is compared with null and never
    // called.
    std::memcpy(&fn, reinterpret_cast<const char*>(&table) + slot * sizeof(Slot), sizeof fn);
    EXPECT_EQ(fn != nullptr, want.count(static_cast<int>(slot)) == 1) << "slot " << slot;
  }
}

// ---- requests at the wire, the reply's event

struct WireCase {
  const char* name;
  // Wraps the public call so the table can hold functions with different parameters. The lambda
  // runs when expect_at_wire gets to the row, not while the table is being built, which lets the
  // counts be taken right before it.
  std::function<int()> call;
  int result;  // 1: a request id, -1: "submitted"
  // Picks the log the request is looked for in: true for the centre, false for the data-management
  // server.
  bool centre;
  const char* code;
  // The whole expected request, so an argument that is missing, extra or in another's place makes
  // the comparison fail.
  std::string tree;
  // The event the reply must raise, or 0 for calls whose reply is not waited for as an event; then
  // wparam is not looked at either.
  int event;
  int wparam;
};

// Gives each argument of a call its own text or number, so two that are swapped cannot go
// unnoticed. Registering by phone takes ph4, dn4, tc4, pw4, mk4 but sends the temporary code ahead
// of the display name, which a table with repeated values could not show.
TEST_F(DmFacade, EveryRequestReachesItsServerWithItsArgumentsInPlace) {
  const std::string room = "croomid=R77";
  // Some rows pin a translation as well as a position: the recommendation setting 1 goes out as
  // status=0 and 2 as status=1. The room search spells out its account because there mc=1 comes
  // last, so kAccount does not match its beginning.
  const WireCase cases[] = {
      {"unregister", [] { return service_UserInfo_Unregister("u1", "p1"); }, 1, true, "0002",
       "mc=1;vexoid=u1;password=p1", EVENT_USERINFO_UNREGISTER, 0},
      {"account check", [] { return service_UserInfo_AccountCheck("imsi2"); }, 1, true, "0100",
       "mc=1;imsi=imsi2", 0, 0},
      {"user id", [] { return service_UserInfo_GetVexoid("name3", "p3"); }, 1, true, "0109",
       "mc=1;userid=name3;password=p3", EVENT_USERINFO_GET_VEXOID, 0},
      {"register by phone",
       [] { return service_UserInfo_RegisterByPhoneNumber("ph4", "dn4", "tc4", "pw4", "mk4"); }, 1,
       true, "0105",
       "mc=1;info_phoneid=ph4;temp_code=tc4;displayname=dn4;password=pw4;marketcode=mk4",
       EVENT_USERINFO_REGISTER_BY_PHONE, 0},
      {"recovery",
       [] { return service_UserInfo_GetbackAccountByPhoneNumber("v5", "ph5", "tc5", "np5"); }, 1,
       true, "0104", "mc=1;vexoid=v5;info_phoneid=ph5;temp_code=tc5;password=np5",
       EVENT_USERINFO_GETBACK_ACCOUNT, 0},
      {"temporary code", [] { return service_UserInfo_GenerateTempCode_ByPhoneNumber("ph6"); }, 1,
       true, "0102", "mc=1;info_phoneid=ph6", EVENT_USERINFO_GENERATE_TEMPCODE, 0},
      {"bind", [] { return service_UserInfo_BindPhoneNumTempCode("ph7"); }, 1, false, "0202",
       "mc=1;info_phoneid=ph7", EVENT_USERINFO_BIND_PHONE_TEMPCODE, 0},
      {"phone number", [] { return service_UserInfo_Update_PhoneNum("ph8", "tc8", "np8"); }, 1,
       false, "0204", kAccount + ";info_phoneid=ph8;temp_code=tc8;password_new=np8",
       EVENT_USERINFO_UPDATE_PHONENUM, 0},
      {"setting", [] { return service_UserInfo_Setting(-4); }, 1, false, "0208",
       kAccount + ";DND=-4", EVENT_USERINFO_SETTING, 0},
      {"gift try", [] { return service_Gift_SendTry("to10", "tn10", 10); }, 1, false, "0207",
       kAccount + ";toid=to10;giftid=10", EVENT_GIFT_SEND_TRY, 0},
      {"recommend allow 1", [] { return service_ChatRooms_Recommend_Allow(1); }, -1, false, "0081",
       kAccount + ";status=0", EVENT_CHATROOMS_RECOMMEND_ALLOW, 0},
      {"recommend allow 2", [] { return service_ChatRooms_Recommend_Allow(2); }, -1, false, "0081",
       kAccount + ";status=1", EVENT_CHATROOMS_RECOMMEND_ALLOW, 0},
      {"subscribe", [] { return service_chat_room_subscript("R77", 1); }, 1, false, "0045",
       kAccount + ";" + room + ";flag=1", EVENT_CHATROOM_SUBSCRIPT, 1},
      {"apply", [] { return service_chat_room_apply("R77", "c11"); }, 1, false, "0041",
       kAccount + ";" + room + ";content=c11", EVENT_CHATROOM_APPLY, 0},
      {"exit", [] { return service_chat_room_exit("R77"); }, 1, false, "0043",
       kAccount + ";" + room, EVENT_CHATROOM_EXIT, 0},
      {"confirm", [] { return service_chat_room_confrim(12, "m12", "R77", "c12"); }, 1, false,
       "0042", kAccount + ";result=12;confirmed_vexoid=m12;" + room + ";content=c12",
       EVENT_CHATROOM_CONFRIM, 0},
      {"modify", [] { return service_chat_room_modify(13, "m13", "R77"); }, 1, false, "0046",
       kAccount + ";flag=13;confirmed_vexoid=m13;" + room, EVENT_CHATROOM_MODIFY, 0},
      {"recommended rooms", [] { return service_ChatRooms_Recommend_Get(); }, -1, false, "0078",
       kAccount, EVENT_CHATROOMS_RECOMMEND_GET, 0},
      {"room tree", [] { return service_ChatRooms_Tree_Get(); }, -1, false, "0079", kAccount,
       EVENT_CHATROOMS_TREE_GET, 0},
      {"room search", [] { return service_chat_room_search("k14", 15, 16, 17, 18); }, 1, false,
       "0044",
       std::string("vexoid=") + kUser + ";password=" + kPassword +
           ";keyword=k14;sort=15;begrecordnum=16;offrecordnum=17;flag=18;mc=1",
       EVENT_CHATROOM_SEARCH, 0},
      // Last: its answer changes the account's password.
      {"password", [] { return service_UserInfo_SetPassword("v9", "op9", "np9"); }, 1, false,
       "0103", "mc=1;vexoid=v9;password=op9;password_new=np9", EVENT_USERINFO_SET_PASSWORD, 0},
  };
  // The rows run one after another on the same login. An ASSERT that fails inside expect_at_wire
  // leaves that function alone, so the remaining rows are still tried.
  for (const WireCase& c : cases) expect_at_wire(c);
}

// Takes the counts first, makes the call, then finds its request and event behind those counts.
// This works because one call is in flight at a time: the request that belongs to it is the first
// new one at its server.
void DmFacade::expect_at_wire(const WireCase& c) {
  SCOPED_TRACE(c.name);
  const std::size_t before_centre = asked(centre).size();
  const std::size_t before_server = asked(server).size();
  const std::size_t before_events = sink.count();
  const int result = c.call();
  // Request ids differ from run to run, so 1 in the table asks just for a positive number. The
  // other values are compared exactly: -1 for calls that answer "submitted", 0 for the wrapper
  // around a call without a result.
  if (c.result == 1) {
    EXPECT_GT(result, 0);
  } else {
    EXPECT_EQ(result, c.result);
  }
  DmFakeServer& at = c.centre ? centre : server;
  const std::size_t before = c.centre ? before_centre : before_server;
  ASSERT_TRUE(wait_asked(at, before + 1));
  // The count taken before the call is the index of the first request after it. With 4 requests
  // logged earlier, the new one is asked(at)[4].
  const DmRequest got = asked(at)[before];
  EXPECT_EQ(got.code, c.code);
  EXPECT_EQ(got.tree, c.tree);
  if (c.event != 0) {
    kv::test::SeenEvent seen;
    // Starting at before_events keeps an event with the same code from an earlier row from
    // satisfying this one, as with the two recommendation rows, which share their event.
    ASSERT_TRUE(sink.wait(c.event, &seen, std::chrono::seconds(20), before_events));
    EXPECT_EQ(seen.wParam, c.wparam);
  }
  // Lets the background work of this call end before the next row counts. A request or event that
  // came late would otherwise fall behind the next row's counts and be taken for its own.
  EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));
}

// Three public calls share the request 0318 and differ in its type element, and the reply's event
// has to be the one of the call that was made. The same goes for the two hit lists, which share
// 0321.
TEST_F(DmFacade, WebRequestsCarryTheirArgumentsAndNoteKinds) {
  using Elements = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::function<int()> call;
    const char* code;
    Elements children;
    int event;
  };
  // Scoring sends type 3, a comment type 1 and a reply type 4. A reply puts the note's id in the
  // id element, n3 and not the resource's r3. Comments and replies have no points, and the element
  // still goes out with no text. The caller's own hit list is asked for with type 0 and a resid.
  const Case cases[] = {
      {"score",
       [] { return service_res_note_score(2, "r1", "5", "c1"); },
       "0318",
       {{"type", "3"}, {"id", "r1"}, {"restype", "2"}, {"point", "5"}, {"content", "c1"}},
       EVENT_RES_NOTE_SCORE},
      {"comment",
       [] { return service_res_note_comment(1, "r2", "c2"); },
       "0318",
       {{"type", "1"}, {"id", "r2"}, {"restype", "1"}, {"point", ""}, {"content", "c2"}},
       EVENT_RES_NOTE_COMMENT},
      {"reply",
       [] { return service_res_note_reply(3, "r3", "n3", "c3"); },
       "0318",
       {{"type", "4"}, {"id", "n3"}, {"restype", "3"}, {"point", ""}, {"content", "c3"}},
       EVENT_RES_NOTE_REPLY},
      {"note remove",
       [] { return service_res_note_remove(1, "r4", "n4", "rp4"); },
       "0317",
       {{"restype", "1"}, {"resources", "rp4"}},
       EVENT_RES_NOTE_REMOVE},
      {"note list",
       [] { return service_res_note_list_get(2, "r5", 6, 7); },
       "0316",
       {{"restype", "2"}, {"resid", "r5"}, {"begrecordnum", "6"}, {"offrecordnum", "7"}},
       EVENT_RES_NOTE_LIST_GET},
      {"resource remove",
       [] { return service_resource_remove(2, "x8"); },
       "0314",
       {{"restype", "2"}, {"resources", "x8"}},
       EVENT_RESOURCE_REMOVE},
      {"hit top",
       [] { return service_resource_list_hit_top(1, 2, 1); },
       "0321",
       {{"restype", "1"}, {"type", "2"}, {"sex", "1"}},
       EVENT_RESOURCE_LIST_HIT_TOP},
      {"hit mine",
       [] { return service_resource_list_hit_mine(1, "r9", 2); },
       "0321",
       {{"restype", "1"}, {"type", "0"}, {"resid", "r9"}, {"sex", "2"}},
       EVENT_RESOURCE_LIST_HIT_MINE},
      {"resource list",
       [] { return service_resource_list_get(2); },
       "0313",
       {{"restype", "2"}},
       EVENT_RESOURCE_LIST_GET},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = web.requests().size();
    const std::size_t from = sink.count();
    EXPECT_GT(c.call(), 0);
    ASSERT_TRUE(web.wait_requests(before + 1));
    // Read by the index counted before the call, which holds because the loop waits for the
    // runners at the end of each case.
    const DmRequest got = web.requests()[before];
    EXPECT_EQ(got.code, c.code);
    // Looks at the named elements and leaves the rest of the request alone, so an element that is
    // not listed in the case does not make it fail.
    for (const auto& [name, value] : c.children) EXPECT_EQ(got.child(name), value) << name;
    kv::test::SeenEvent seen;
    ASSERT_TRUE(sink.wait(c.event, &seen, std::chrono::seconds(20), from));
    EXPECT_EQ(seen.wParam, 0);
    EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));
  }
}

// Separates two things a caller may do: leave the version out, which still sends a request, and
// pass something that cannot be sent, which must come back at once and leave no trace at a server.
TEST_F(DmFacade, DefaultsAndRefusalsBeforeAnythingIsSent) {
  // Versions default to "0"; longer ones than their field are refused unsent.
  ASSERT_GT(service_UserInfo_Get(nullptr), 0);
  ASSERT_GT(service_UserInfo_Get(""), 0);
  // Fifteen characters are the longest version that goes out. The first refusal below has sixteen
  // and gets -1, so the pair marks the limit from both sides.
  ASSERT_GT(service_UserInfo_Get("123456789012345"), 0);
  ASSERT_TRUE(wait_asked(server, 3));
  // Each request runs on its own thread, so they arrive in any order.
  std::multiset<std::string> versions;
  // A multiset keeps both of the "0" entries and ignores the order of arrival; a plain set would
  // merge them and hide a request that was lost.
  for (const DmRequest& r : asked(server)) versions.insert(r.child("version"));
  EXPECT_EQ(versions, (std::multiset<std::string>{"0", "0", "123456789012345"}));
  EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));

  // The limit for the version check lies between these two lengths: 32 characters are refused, 31
  // go out whole.
  const std::string long32(32, 'x');
  const std::string fits31(31, 'y');
  struct Refusal {
    const char* name;
    std::function<int()> call;
    int want;
  };
  // The refusal value depends on the call. The room and version requests answer -1. The image
  // transfers answer 0, which also covers an upload with a valid buffer but a length of 0.
  const Refusal refusals[] = {
      {"user version of 16", [] { return service_UserInfo_Get("1234567890123456"); }, -1},
      {"version check id of 32",
       [&] { return service_Version_Check(long32.c_str(), "p", "t", "v"); }, -1},
      {"version check version of 32",
       [&] { return service_Version_Check("i", "p", "t", long32.c_str()); }, -1},
      {"search without a keyword", [] { return service_chat_room_search(nullptr, 1, 2, 3, 4); },
       -1},
      {"subscribe without a room", [] { return service_chat_room_subscript(nullptr, 1); }, -1},
      {"confirm without a member", [] { return service_chat_room_confrim(1, nullptr, "R", "c"); },
       -1},
      {"confirm without a room", [] { return service_chat_room_confrim(1, "m", nullptr, "c"); },
       -1},
      {"apply without a room", [] { return service_chat_room_apply(nullptr, "c"); }, -1},
      {"exit without a room", [] { return service_chat_room_exit(nullptr); }, -1},
      {"modify without a room", [] { return service_chat_room_modify(1, "m", nullptr); }, -1},
      {"download without a task id", [] { return service_ImageDownload(nullptr, "http://x/y"); },
       0},
      {"download without an address",
       [] {
         // The task id is a real one here, so the address is the one argument left that can cause
         // the refusal.
         int id = 0;
         return service_ImageDownload(&id, nullptr);
       },
       0},
      {"upload of length 0",
       [] {
         int id = 0;
         const unsigned char b[1] = {1};
         return service_ImageUpload(&id, "http://x", "a.jpg", b, 0);
       },
       0},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.call(), r.want);
  }
  // Waits before counting. A request that was sent in spite of the refusal would come from a
  // background thread and could otherwise arrive after the counts below were read.
  EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));
  // The three are those of the version calls at the top; the refused calls add none, here or at
  // the centre.
  EXPECT_EQ(asked(server).size(), 3u);
  EXPECT_EQ(centre.requests().size(), 0u);

  // Each of the four texts fits at 31 characters and goes in its own field.
  ASSERT_GT(service_Version_Check(fits31.c_str(), "plat", "kind", "1.2"), 0);
  ASSERT_TRUE(wait_asked(server, 4));
  // The fourth request overall, so index 3. The id of 31 characters must come back unshortened
  // from its own element.
  EXPECT_EQ(asked(server)[3].code, "0030");
  EXPECT_EQ(asked(server)[3].child("vexoid"), fits31);
}

// Sends chosen statuses through the whole path, from the server's reply to the event, where the
// rule test above tries the mapping alone. The server writes a status as four digits, so "0444"
// reaches the row as 444 and "0432" as 432, which the user-id row turns into 3.
TEST_F(DmFacade, PassedStatusesAndTheRowsOwnWParam) {
  struct Case {
    const char* name;
    std::function<int()> call;
    std::string status;
    int event;
    int wparam;
    bool bodiless = false;  // the frame's header alone
  };
  // Subscribing has a wParam of its own that depends on the direction: the same status 500 gives
  // -1 for a subscription and -2 for cancelling one. Status 444 passes for an application to a
  // room and 445 does not, which puts the two sides of that rule next to each other.
  const Case cases[] = {
      {"apply 444", [] { return service_chat_room_apply("R1", "c"); }, "0444", EVENT_CHATROOM_APPLY,
       444},
      {"apply 445", [] { return service_chat_room_apply("R1", "c"); }, "0445", EVENT_CHATROOM_APPLY,
       -1},
      {"user id 432", [] { return service_UserInfo_GetVexoid("n", "p"); }, "0432",
       EVENT_USERINFO_GET_VEXOID, 3},
      {"user id 485", [] { return service_UserInfo_GetVexoid("n", "p"); }, "0485",
       EVENT_USERINFO_GET_VEXOID, 8},
      {"phone registration 455",
       [] { return service_UserInfo_RegisterByPhoneNumber("1", "d", "c", "p", "m"); }, "0455",
       EVENT_USERINFO_REGISTER_BY_PHONE, 7},
      {"unsubscribe failing", [] { return service_chat_room_subscript("R1", 0); }, "0500",
       EVENT_CHATROOM_SUBSCRIPT, -2},
      {"subscribe failing", [] { return service_chat_room_subscript("R1", 1); }, "0500",
       EVENT_CHATROOM_SUBSCRIPT, -1},
      {"exit failing", [] { return service_chat_room_exit("R1"); }, "0500", EVENT_CHATROOM_EXIT,
       -1},
      {"exit failing without a body", [] { return service_chat_room_exit("R1"); }, "0500",
       EVENT_CHATROOM_EXIT, -1, true},
      {"gift try 456", [] { return service_Gift_SendTry("t", "n", 1); }, "0456",
       EVENT_GIFT_SEND_TRY, 456},
      {"gift try 201", [] { return service_Gift_SendTry("t", "n", 1); }, "0201",
       EVENT_GIFT_SEND_TRY, 201},
      {"gift try 451", [] { return service_Gift_SendTry("t", "n", 1); }, "0451",
       EVENT_GIFT_SEND_TRY, -1},
      {"score 451", [] { return service_res_note_score(1, "r", "5", "c"); }, "0451",
       EVENT_RES_NOTE_SCORE, 451},
      {"reply 456", [] { return service_res_note_reply(1, "r", "n", "c"); }, "0456",
       EVENT_RES_NOTE_REPLY, -1},
      // The private-room requests answer 0 whatever happens: 1 stands for "sent".
      {"private create 450",
       [] {
         // A zeroed record is enough, because what is tested is the status of the reply and not
         // what was sent.
         t_ui_chatroom_member_info r{};
         return service_chat_room_private_create(&r, nullptr) + 1;
       },
       "0450", EVENT_CHATROOM_PRIVATE_CREATE, 450},
      {"private update 450",
       [] {
         t_ui_chatroom_member_info r{};
         std::strcpy(r.room_id, "R1");
         return service_chat_room_private_update(&r) + 1;
       },
       "0450", EVENT_CHATROOM_PRIVATE_UPDATE, -1},
      {"private update 447",
       [] {
         t_ui_chatroom_member_info r{};
         std::strcpy(r.room_id, "R1");
         return service_chat_room_private_update(&r) + 1;
       },
       "0447", EVENT_CHATROOM_PRIVATE_UPDATE, 447},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bodiless) {
      // A reply cut off after its header: eight zeros and the four status digits, "000000000500"
      // for a failure. The status has to come through although there is no document to parse.
      const std::string header = "00000000" + c.status;
      answer(DmAnswer::bytes(kv::test::Bytes(header.begin(), header.end())));
    } else {
      answer(DmAnswer::response(c.status, "<Response/>"));
    }
    const std::size_t from = sink.count();
    EXPECT_GT(c.call(), 0);
    kv::test::SeenEvent seen;
    ASSERT_TRUE(sink.wait(c.event, &seen, std::chrono::seconds(20), from));
    EXPECT_EQ(seen.wParam, c.wparam);
    // The next round replaces the reply script, so a request still running would be answered with
    // the next case's status.
    EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));
  }
  // The user-id lookup that failed leaves the account as it was.
  EXPECT_STREQ(dm_UserInfo_CurrentVexoid(), kUser);
}

// Checks what the private-room requests make of the caller's record: how a name is shortened,
// which limits are replaced by defaults, and which parts of the record a request leaves out. These
// calls answer 0 in any case, so the requests at the web server are the evidence.
TEST_F(DmFacade, PrivateRoomsWithTheirCutsAndClamps) {
  t_ui_chatroom_members members[2] = {};
  members[0].vexo_id = const_cast<char*>("m1");
  members[0].user_name = const_cast<char*>("N1");
  members[0].cuser_type = 0;
  members[1].vexo_id = const_cast<char*>("m2");
  members[1].user_name = const_cast<char*>("N2");
  members[1].cuser_type = 2;
  unsigned char bytes[3] = {1, 2, 3};
  // Builds a record with the given limits and the rest constant. The result is returned by value
  // but points to members and bytes of the test, so it must not outlive them; the lambdas that use
  // it run inside the test.
  auto room = [&](int member_max, int queue_max, int talk) {
    t_ui_chatroom_member_info r{};
    std::strcpy(r.room_id, "rid");
    // 69 bytes: 19 'a' and 25 two-byte characters; 59 bytes end inside one.
    std::string name(19, 'a');
    // Two bytes a round, so the name ends up with 19 + 25 x 2 = 69 bytes and 44 characters.
    for (int i = 0; i < 25; ++i) name += "\xC3\xA9";
    // Leaves the last byte of the field alone. The record was zeroed, so that byte ends the
    // string. The source has to hold at least as many bytes as are copied, which the 69 are for.
    std::memcpy(r.room_name, name.data(), sizeof r.room_name - 1);
    std::strcpy(r.room_desc, "desc");
    r.memberMax = member_max;
    r.queueMax = queue_max;
    r.talkDuration = talk;
    r.photo.buf = bytes;
    r.photo.len = 3;
    r.chatroom_members = members;
    r.chatroom_members_count = 2;
    return r;
  };
  // The name expected on the wire has 19 + 20 x 2 = 59 bytes and stops after a whole two-byte
  // character, so no half character reaches the server.
  const std::string cut_name = std::string(19, 'a') + [] {
    std::string s;
    for (int i = 0; i < 20; ++i) s += "\xC3\xA9";
    return s;
  }();
  struct Case {
    const char* name;
    std::function<int()> call;
    const char* code;
    std::string tree;
  };
  const Case cases[] = {
      {"create, member limit 0 and no queue",
       [&] {
         // A member limit of 0 becomes 30, a talk duration of 0 becomes 90 and a queue of -1
         // becomes 5. The member whose type is 0 goes out with type 3, while type 2 stays 2. The
         // photo's bytes 1, 2, 3 are sent in Base64 as AQID.
         const auto r = room(0, -1, 0);
         return service_chat_room_private_create(&r, "c0de");
       },
       "0301",
       kAccount + ";croomname=" + cut_name +
           ";display=desc;membernumber=30;talkduration=90;"
           "countinqueue=5;code=c0de;photo=AQID;members_num=2;members{member{memberid=m1;"
           "membertype=3};member{memberid=m2;membertype=2}}"},
      {"create, member limit 31",
       [&] {
         // A limit of 31 is brought down to 30, while the queue of 4 and the duration of 60 pass
         // unchanged. A null code still sends its element, with no text.
         const auto r = room(31, 4, 60);
         return service_chat_room_private_create(&r, nullptr);
       },
       "0301",
       kAccount + ";croomname=" + cut_name +
           ";display=desc;membernumber=30;talkduration=60;"
           "countinqueue=4;code=;photo=AQID;members_num=2;members{member{memberid=m1;"
           "membertype=3};member{memberid=m2;membertype=2}}"},
      {"update keeps negative limits",
       [&] {
         // An update treats negative values differently from a creation: the queue of -1 and the
         // duration of -2 go out as they are, and just the member limit of -5 becomes 30. The
         // request names the room by its id and carries neither a code nor the members.
         const auto r = room(-5, -1, -2);
         return service_chat_room_private_update(&r);
       },
       "0302",
       kAccount + ";croomid=rid;croomname=" + cut_name +
           ";display=desc;membernumber=30;"
           "talkduration=-2;countinqueue=-1;photo=AQID"},
      {"update fills unset limits",
       [&] {
         // Here 0 is what counts as unset: the queue becomes 5 and the duration 90, and the member
         // limit of 12 is within range and stays.
         const auto r = room(12, 0, 0);
         return service_chat_room_private_update(&r);
       },
       "0302",
       kAccount + ";croomid=rid;croomname=" + cut_name +
           ";display=desc;membernumber=12;"
           "talkduration=90;countinqueue=5;photo=AQID"},
      {"member removal",
       [&] {
         // The limits are ordinary numbers because this request does not send them. It carries the
         // room's id, op_type=2 for a removal, and the members with the same type translation as a
         // creation.
         const auto r = room(1, 1, 1);
         return service_chat_room_private_member_del(&r);
       },
       "0303",
       kAccount + ";croomid=rid;op_type=2;members_num=2;members{member{memberid=m1;"
                  "membertype=3};member{memberid=m2;membertype=2}}"},
      {"setting", [] { return service_chat_room_private_setting_get("012345678"); }, "0304",
       kAccount + ";croomid=012345678"},
  };
  // Runs the requests one at a time, so the index counted before the call finds the right one.
  // Waiting for the runners first also lets the reply be handled before the next case starts.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = web.requests().size();
    EXPECT_EQ(c.call(), 0);
    ASSERT_TRUE(web.wait_requests(before + 1));
    EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));
    const DmRequest got = web.requests()[before];
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.tree, c.tree);
  }
  // Room ids of ten characters are refused, nothing sent.
  auto ten = room(1, 1, 1);
  // Fills the field to its last byte with memcpy. strcpy would need an eleventh byte for the
  // terminator of a ten-character id. The nine-character id in the table above is the longest that
  // is shown to pass.
  std::memcpy(ten.room_id, "0123456789", sizeof ten.room_id);
  const std::size_t before = web.requests().size();
  EXPECT_EQ(service_chat_room_private_update(&ten), 0);
  EXPECT_EQ(service_chat_room_private_member_add(&ten), 0);
  EXPECT_EQ(service_chat_room_private_setting_get("0123456789"), 0);
  // The calls answer 0 here as they do when they send something, so the refusal shows just in the
  // unchanged number of requests once nothing is running any more.
  EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));
  EXPECT_EQ(web.requests().size(), before);
}

// Follows one user record into the two requests made from it. Registration goes to the centre and
// the update to the data-management server, and they take different parts of the record.
TEST_F(DmFacade, UserRecordsAsTheirRequests) {
  t_ui_user user{};
  user.vexoid = const_cast<char*>("v1");
  user.imsi = const_cast<char*>("i1");
  user.user = const_cast<char*>("u1");
  user.password = const_cast<char*>("p1");
  user.name = const_cast<char*>("n1");
  user.iphonenumber = const_cast<char*>("ph1");
  user.iemail = const_cast<char*>("e1");
  user.iqq = const_cast<char*>("q1");
  user.imsn = const_cast<char*>("ms1");
  user.tag = const_cast<char*>("t1");
  user.sex = 2;
  user.usertype = 1;
  unsigned char bytes[2] = {9, 9};
  user.photo.buf = bytes;
  user.photo.len = 0;  // a buffer without a length sends no photo
  user.photoId = const_cast<char*>("pid");
  // The refusals come first, so the centre's and the server's first requests below are known to
  // belong to the valid calls.
  EXPECT_EQ(service_UserInfo_Register(nullptr, "m"), -1);
  // A shallow copy: it shares the texts with user, and clearing a pointer in it leaves the
  // original complete for the calls that follow.
  t_ui_user no_password = user;
  no_password.password = nullptr;
  EXPECT_EQ(service_UserInfo_Register(&no_password, "m"), -1);
  t_ui_user no_id = user;
  no_id.vexoid = nullptr;
  EXPECT_EQ(service_UserInfo_Update(&no_id), -1);
  EXPECT_EQ(service_UserInfo_Update(nullptr), -1);

  EXPECT_GT(service_UserInfo_Register(&user, "mk"), 0);
  ASSERT_TRUE(centre.wait_requests(1));
  // Waits for the event and not just for the request, because the account can change only after
  // the reply has been handled.
  ASSERT_TRUE(sink.wait(EVENT_USERINFO_REGISTER));
  EXPECT_STREQ(dm_UserInfo_CurrentVexoid(), kUser) << "a reply without an id adopts nothing";
  // Sex, tag and photo are set in the record but have no place in a registration; the update below
  // is where they are looked for.
  EXPECT_EQ(centre.requests()[0].tree,
            "mc=1;username=u1;password=p1;imsi=i1;displayname=n1;info_phoneid=ph1;info_qq=q1;"
            "info_msn=ms1;info_email=e1;marketcode=mk");
  EXPECT_GT(service_UserInfo_Update(&user), 0);
  ASSERT_TRUE(server.wait_requests(1));
  const DmRequest update = server.requests()[0];
  EXPECT_EQ(update.code, "0011");
  EXPECT_EQ(update.child("tag"), "t1");
  EXPECT_EQ(update.child("sex"), "2");
  // The marker child() gives for an element that is not in the request, which tells a missing
  // photo from one sent without content.
  EXPECT_EQ(update.child("photo_data"), "<absent>");
  EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));
}

// ---- the handlers' own records, field by field

t_dm_error ok() { return t_dm_error{0, 0, nullptr}; }
// Builds the error a handler is given. The second field is the status the row's rule turns into a
// wParam, so failed(456) can come out as 456 or as -1 depending on the row. The third is the
// server's text, which some handlers pass on with their event.
t_dm_error failed(int code, char* text = nullptr) { return t_dm_error{0, code, text}; }

// Calls the handlers directly with a record in which the texts differ from one another, so a field
// copied from its neighbour is noticed. The four calls cover an update, a failure, a success
// without a record, and a registration.
TEST_F(DmFacade, UserInformationTailCopiesEveryField) {
  char t[27][8];
  // Numbers the texts by their place, t0 upwards; t0 to t20 go into the record. The expected
  // values in the event follow the same numbers, so a mismatch names the field that was mixed up.
  for (int i = 0; i < 27; ++i) std::snprintf(t[i], sizeof t[i], "t%d", i);
  unsigned char bytes[3] = {4, 5, 6};
  // Initialised by position, so the order must follow the fields of t_dm_userinfo. A field added
  // or moved there shifts the texts behind it and has to be followed here.
  t_dm_userinfo user{t[0],  t[1],  t[2],  t[3],  t[4],  t[5], t[6],  t[7],  t[8],  t[9],
                     t[10], t[11], 2,     3,     bytes, 3,    t[12], t[13], t[14], t[15],
                     t[16], t[17], t[18], t[19], t[20], 1,    70,    71,    72};
  std::strcpy(servicePocSetting()->user_name, "kept");
  char info[] = "welcome";
  // The number of allocated blocks before the handlers run. It must be the same at the end, which
  // means the copy made for an event is released again, photo and texts included, before the
  // handler returns.
  const std::int64_t live = kv::mem::live_blocks();
  std::vector<std::pair<int, int>> events;
  // The list of events is compared straight after the calls with no waiting, so this depends on a
  // handler delivering its event on the calling thread. Failures must come without a record even
  // though one was supplied.
  sink.on_event([&](int code, int wParam, std::intptr_t lParam) {
    events.emplace_back(code, wParam);
    const auto* u = reinterpret_cast<const t_ui_user*>(lParam);
    if (wParam != 0) {
      EXPECT_EQ(u, nullptr);
      return;
    }
    ASSERT_NE(u, nullptr);
    EXPECT_STREQ(u->vexoid, "t0");
    // Compares addresses and not texts: the event must hold a copy of its own and not point into
    // the result it was made from. The photo buffer gets the same check.
    EXPECT_NE(u->vexoid, t[0]);
    // t1 stands in this place in the result, but the registration's imsi is not passed on to the
    // user interface.
    EXPECT_EQ(u->imsi, nullptr);
    EXPECT_STREQ(u->user, "t2");
    EXPECT_STREQ(u->password, "t3") << "a server-made password reaches the user interface";
    EXPECT_STREQ(u->name, "t4");
    EXPECT_STREQ(u->tag, "t5");
    EXPECT_STREQ(u->iphonenumber, "t6");
    EXPECT_STREQ(u->iemail, "t7");
    EXPECT_STREQ(u->iqq, "t8");
    EXPECT_STREQ(u->imsn, "t9");
    EXPECT_STREQ(u->birthday, "t10");
    EXPECT_STREQ(u->address, "t11");
    EXPECT_EQ(u->sex, 2);
    EXPECT_EQ(u->usertype, 3);
    ASSERT_EQ(u->photo.len, 3);
    EXPECT_EQ(u->photo.buf[0], 4);
    EXPECT_NE(u->photo.buf, bytes);
    EXPECT_STREQ(u->photoId, "t12");
    EXPECT_STREQ(u->smscenter, "t13");
    EXPECT_STREQ(u->version, "t15");
    EXPECT_STREQ(u->referrer, "t16");
    EXPECT_STREQ(u->hobby, "t17");
    EXPECT_STREQ(u->trade, "t18");
    EXPECT_STREQ(u->university, "t19");
    EXPECT_STREQ(u->corporation, "t20");
    EXPECT_EQ(u->set_disturb, 1);
    EXPECT_EQ(u->integral, 70);
    EXPECT_EQ(u->mbill, 71);
    EXPECT_EQ(u->mcoin, 72);
    EXPECT_STREQ(u->info, "welcome");
  });
  const t_dm_callbacks& h = handlers();
  h.On_UserInfoUpdate(t_dm_error{0, 0, info}, &user);
  h.On_UserInfoGet(failed(1), &user);
  h.On_UserInfoGet(ok(), nullptr);  // silent: no record
  // Last of the four, because it changes the current account to t0. The checks at the end would
  // otherwise not tell which call was responsible for the new id and password.
  h.On_UserInfoRegister(t_dm_error{0, 0, info}, &user);
  EXPECT_EQ(events, (std::vector<std::pair<int, int>>{{EVENT_USERINFO_UPDATE, 0},
                                                      {EVENT_USERINFO_GET, -1},
                                                      {EVENT_USERINFO_REGISTER, 0}}));
  EXPECT_EQ(kv::mem::live_blocks(), live);
  // The engine is stopped: the display name leaves the SIP account and user_name alone.
  EXPECT_STREQ(servicePocSetting()->user_name, "kept");
  // A registration adopts its account.
  EXPECT_STREQ(servicePocSetting()->user_id, "t0");
  EXPECT_STREQ(servicePocSetting()->user_pwd, "t3");
  EXPECT_STREQ(dm_UserInfo_CurrentVexoid(), "t0");
}

// One good result and four ways to have no usable list: a null array, a count of 0, a room without
// a code, and a failure. The last four must look the same to the user interface, -1 and no record,
// even where members were supplied.
TEST_F(DmFacade, MembersOnlineAndItsNoListPaths) {
  // The numbers 1, 2, 3 of the first member are there to show that they do not leak into giftId,
  // which stays 0 in the copy.
  t_dm_online_member members[2] = {{"m1", "name1", 1, 2, 3}, {"m2", "", 0, 0, 0}};
  const std::int64_t live = kv::mem::live_blocks();
  std::vector<std::pair<int, int>> events;
  sink.on_event([&](int code, int wParam, std::intptr_t lParam) {
    events.emplace_back(code, wParam);
    const auto* r = reinterpret_cast<const t_ui_chat_info_one*>(lParam);
    if (wParam != 0) {
      EXPECT_EQ(r, nullptr);
      return;
    }
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->room_code, "R9");
    ASSERT_EQ(r->count, 2);
    EXPECT_STREQ(r->members[0].vexoid, "m1");
    EXPECT_STREQ(r->members[0].name, "name1");
    EXPECT_EQ(r->members[0].giftId, 0) << "gifts come with their own event";
    EXPECT_STREQ(r->members[1].vexoid, "m2");
  });
  const t_dm_callbacks& h = handlers();
  h.On_ChatRoomMembersOnline(ok(), "R9", members, 2);
  h.On_ChatRoomMembersOnline(ok(), "R9", nullptr, 2);
  h.On_ChatRoomMembersOnline(ok(), "R9", members, 0);
  h.On_ChatRoomMembersOnline(ok(), "", members, 2);
  h.On_ChatRoomMembersOnline(failed(1), "R9", members, 2);
  EXPECT_EQ(events, (std::vector<std::pair<int, int>>{{EVENT_CHATROOMS_STATE_ONE, 0},
                                                      {EVENT_CHATROOMS_STATE_ONE, -1},
                                                      {EVENT_CHATROOMS_STATE_ONE, -1},
                                                      {EVENT_CHATROOMS_STATE_ONE, -1},
                                                      {EVENT_CHATROOMS_STATE_ONE, -1}}));
  // The blocks are counted once nothing runs in the background, so memory that a runner holds for
  // a moment is not mistaken for a copy left behind.
  EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));
  EXPECT_EQ(kv::mem::live_blocks(), live);
}

// Two rooms as a list's or a group's: the first in every field, the second with
// only its id and count.
const std::string kTwoRooms =
    "<chatrooms><x><croomid>A1</croomid><croomname>na</croomname><croomdisplay>da</croomdisplay>"
    "<croomtype>ta</croomtype><croomphoto>AQID</croomphoto><croomcount>12</croomcount>"
    "<notice>3</notice></x><y><croomid>B2</croomid><croomcount>4</croomcount></y></chatrooms>";

// Checks the two rooms of kTwoRooms wherever they appear, since a plain list and a group of the
// tree have the same type. The ASSERTs leave this helper but not the test, and they keep it from
// reading rooms that are not there.
void expect_two_rooms(const t_ui_chatroom_list& list) {
  ASSERT_EQ(list.room_count, 2);
  ASSERT_NE(list.rooms, nullptr);
  const t_ui_chatroom& a = list.rooms[0];
  EXPECT_STREQ(a.id, "A1");
  EXPECT_STREQ(a.name, "na");
  EXPECT_STREQ(a.display, "da");
  EXPECT_STREQ(a.type, "ta");
  ASSERT_EQ(a.photo.len, 3);
  // The document holds the photo as AQID, which is Base64 for the bytes 1, 2, 3; the record must
  // have the decoded bytes. The string is built with a length because the buffer is not text.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.photo.buf), 3), "\1\2\3");
  EXPECT_EQ(a.photo.file_name, nullptr);
  EXPECT_EQ(a.count, 12);
  EXPECT_EQ(a.notice, 3);
  EXPECT_EQ(a.member_count, 0);
  EXPECT_EQ(a.members, nullptr);
  EXPECT_EQ(a.value, 0);
  const t_ui_chatroom& b = list.rooms[1];
  EXPECT_STREQ(b.id, "B2");
  EXPECT_EQ(b.name, nullptr) << "an absent text stays absent";
  EXPECT_EQ(b.display, nullptr);
  EXPECT_EQ(b.type, nullptr);
  EXPECT_EQ(b.photo.buf, nullptr);
  EXPECT_EQ(b.photo.len, 0);
  EXPECT_EQ(b.count, 4);
  EXPECT_EQ(b.notice, 0);
}

// Goes the whole way from the server's XML to the record of the event for the three requests that
// bring rooms: the recommended ones, the tree and the search.
TEST_F(DmFacade, RoomListsAndTheTreeFromTheWireFieldByField) {
  // The reply depends on the request code, so the script need not change between the calls. The
  // versions 8, 5 and 6 tell the three replies apart, and the search names its count retrecordnum
  // where the recommended list says record_num.
  server.set_script([](const DmRequest& r) {
    if (r.code == "0079") {
      return DmAnswer::response(
          "0200",
          "<Response><version>8</version><list_num>2</list_num><lists><list><title>T1"
          "</title><record_num>2</record_num>" +
              kTwoRooms + "</list><list><title>T2</title></list></lists></Response>");
    }
    const std::string list = r.code == "0078"
                                 ? "<version>5</version><record_num>2</record_num>"
                                 : "<version>6</version><retrecordnum>2</retrecordnum>";
    return DmAnswer::response("0200", "<Response>" + list + kTwoRooms + "</Response>");
  });
  std::vector<int> seen;
  sink.on_event([&](int code, int wParam, std::intptr_t lParam) {
    seen.push_back(code);
    EXPECT_EQ(wParam, 0);
    ASSERT_NE(lParam, 0);
    // The tree has a version of its own, while its groups report 0. The second group came with a
    // title alone and must end up with no rooms and a null array, not with what the first group
    // had.
    if (code == EVENT_CHATROOMS_TREE_GET) {
      const auto& tree = *reinterpret_cast<const t_ui_chatroom_tree*>(lParam);
      EXPECT_EQ(tree.version, 8);
      ASSERT_EQ(tree.count, 2);
      ASSERT_NE(tree.groups, nullptr);
      EXPECT_STREQ(tree.groups[0].title, "T1");
      EXPECT_EQ(tree.groups[0].version, 0);
      EXPECT_EQ(tree.groups[0].value, 0);
      expect_two_rooms(tree.groups[0]);
      EXPECT_STREQ(tree.groups[1].title, "T2");
      EXPECT_EQ(tree.groups[1].room_count, 0);
      EXPECT_EQ(tree.groups[1].rooms, nullptr);
      return;
    }
    const auto& list = *reinterpret_cast<const t_ui_chatroom_list*>(lParam);
    EXPECT_EQ(list.version, code == EVENT_CHATROOMS_RECOMMEND_GET ? 5 : 6);
    EXPECT_EQ(list.title, nullptr) << "a plain list has no title";
    EXPECT_EQ(list.value, 0);
    expect_two_rooms(list);
  });
  // Each call is followed by a wait for its event, which fixes the order in which the codes reach
  // seen.
  EXPECT_EQ(service_ChatRooms_Recommend_Get(), -1);
  ASSERT_TRUE(sink.wait(EVENT_CHATROOMS_RECOMMEND_GET));
  EXPECT_EQ(service_ChatRooms_Tree_Get(), -1);
  ASSERT_TRUE(sink.wait(EVENT_CHATROOMS_TREE_GET));
  EXPECT_GT(service_chat_room_search("k", 0, 0, 2, 0), 0);
  ASSERT_TRUE(sink.wait(EVENT_CHATROOM_SEARCH));
  // The callback runs where the reply is handled, so seen is read after the runners have finished
  // and no longer write to it.
  EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));
  EXPECT_EQ(seen, (std::vector<int>{EVENT_CHATROOMS_RECOMMEND_GET, EVENT_CHATROOMS_TREE_GET,
                                    EVENT_CHATROOM_SEARCH}));
}

// Without a list -1 and nothing; a list that came with a failure -1 and its copy; counts
// read only as far as the arrays that came.
TEST_F(DmFacade, RoomListsWithoutAListOrWithAFailure) {
  // Only the id is filled in; it is what shows that the copy in the event came from this array.
  char id[] = "R1";
  t_dm_chatroom rooms[1] = {};
  rooms[0].croomid = id;
  // The third field is the count, the fourth the array and the last the version, which the events
  // must give as 3. The two lists after it contradict themselves, 5 rooms without an array and -2
  // rooms with one, and both must come out as 0 rooms.
  t_dm_chatroom_list list{0, nullptr, 1, rooms, 3};
  t_dm_chatroom_list no_rooms{0, nullptr, 5, nullptr, 3};
  t_dm_chatroom_list negative{0, nullptr, -2, rooms, 3};
  t_dm_chatroom_tree tree{1, &list, 9};
  // Four groups are announced and no array came, so the event must carry a tree with no groups and
  // not read through the null pointer.
  t_dm_chatroom_tree no_groups{4, nullptr, 9};
  struct Seen {
    int code;
    int wParam;
    int count;  // rooms of the list, groups of the tree; -1 without a record
  };
  std::vector<Seen> events;
  sink.on_event([&](int code, int wParam, std::intptr_t lParam) {
    // Starts at -1 so that no record and an empty record stay apart. A search that brings no rooms
    // is reported with a record whose count is 0, while a failed search without a list has no
    // record.
    int count = -1;
    if (lParam != 0 && code == EVENT_CHATROOMS_TREE_GET) {
      const auto* t = reinterpret_cast<const t_ui_chatroom_tree*>(lParam);
      count = t->count;
      if (count > 0) {
        EXPECT_STREQ(t->groups[0].rooms[0].id, "R1");
      }
    } else if (lParam != 0) {
      const auto* l = reinterpret_cast<const t_ui_chatroom_list*>(lParam);
      count = l->room_count;
      EXPECT_EQ(l->version, 3);
      if (count > 0) {
        EXPECT_STREQ(l->rooms[0].id, "R1");
      }
    }
    events.push_back({code, wParam, count});
  });
  const std::int64_t live = kv::mem::live_blocks();
  const t_dm_callbacks& h = handlers();
  h.On_ChatRoomRecommendGet(ok(), nullptr);
  h.On_ChatRoomRecommendGet(failed(1), &list);
  h.On_ChatRoomSearch(ok(), &no_rooms);
  h.On_ChatRoomSearch(failed(500), nullptr);
  h.On_ChatRoomSearch(failed(500), &list);
  h.On_ChatRoomSearch(ok(), &negative);
  h.On_ChatRoomTreeGet(ok(), nullptr);
  h.On_ChatRoomTreeGet(failed(1), &tree);
  h.On_ChatRoomTreeGet(ok(), &no_groups);
  // Nine calls and nine events in the same order. The pairs show that the failure sets the wParam
  // and the list decides the record: status 500 gives -1 both times, once without a record and
  // once with the one room.
  const Seen want[] = {
      {EVENT_CHATROOMS_RECOMMEND_GET, -1, -1}, {EVENT_CHATROOMS_RECOMMEND_GET, -1, 1},
      {EVENT_CHATROOM_SEARCH, 0, 0},           {EVENT_CHATROOM_SEARCH, -1, -1},
      {EVENT_CHATROOM_SEARCH, -1, 1},          {EVENT_CHATROOM_SEARCH, 0, 0},
      {EVENT_CHATROOMS_TREE_GET, -1, -1},      {EVENT_CHATROOMS_TREE_GET, -1, 1},
      {EVENT_CHATROOMS_TREE_GET, 0, 0},
  };
  ASSERT_EQ(events.size(), std::size(want));
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].code, want[i].code);
    EXPECT_EQ(events[i].wParam, want[i].wParam);
    EXPECT_EQ(events[i].count, want[i].count);
  }
  EXPECT_EQ(kv::mem::live_blocks(), live);
}

// Status 456 passes through the gift rule and the list goes with it, so the user interface gets
// both the reason and the entries.
TEST_F(DmFacade, GiftTailCopiesEveryEntryField) {
  char v[] = "v1", to[] = "t1", ph[] = "p1", d[] = "d1", dt[] = "2024", ct[] = "c1";
  // The first gift has a distinct value in each field, set by position. The second is zeroed, and
  // its missing texts must stay null in the copy instead of becoming empty ones.
  t_dm_gift gifts[2] = {{3, 4, 5, 6, v, to, ph, d, dt, ct, 7, 8}, {}};
  const std::int64_t live = kv::mem::live_blocks();
  int calls = 0;
  sink.on_event([&](int code, int wParam, std::intptr_t lParam) {
    ++calls;
    EXPECT_EQ(code, EVENT_GIFT_LIST_RECORD_SENT);
    EXPECT_EQ(wParam, 456);
    const auto* r = reinterpret_cast<const t_ui_gifts*>(lParam);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->count, 2);
    EXPECT_EQ(r->gift_id, 9);
    EXPECT_EQ(r->num_begin, 10);
    EXPECT_EQ(r->num_offset, 11);
    const t_ui_gift& g = r->gifts[0];
    EXPECT_EQ(g.giftid, 3);
    EXPECT_EQ(g.giftCount, 4);
    EXPECT_EQ(g.giftLevel, 5);
    EXPECT_EQ(g.kind, 6);
    EXPECT_STREQ(g.vexoid, "v1");
    EXPECT_NE(g.vexoid, v);
    EXPECT_STREQ(g.to_vexoid, "t1");
    EXPECT_STREQ(g.photoid, "p1");
    EXPECT_STREQ(g.display, "d1");
    EXPECT_STREQ(g.date, "2024");
    EXPECT_STREQ(g.content, "c1");
    EXPECT_EQ(g.reserved, 7);
    EXPECT_EQ(g.price, 8);
    EXPECT_EQ(r->gifts[1].vexoid, nullptr);
  });
  // After the array come its count 2, the gift's id 9, the first record 10 and the number asked
  // for 11, and they must arrive as count, gift_id, num_begin and num_offset.
  handlers().On_GiftListRecordSent(failed(456), gifts, 2, 9, 10, 11);
  // A NULL array with a positive count copies as none.
  sink.on_event([&](int, int wParam, std::intptr_t lParam) {
    ++calls;
    EXPECT_EQ(wParam, -1);
    const auto* r = reinterpret_cast<const t_ui_gifts*>(lParam);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->count, 0);
    EXPECT_EQ(r->gifts, nullptr);
  });
  handlers().On_GiftListCount(failed(1), nullptr, 5);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(kv::mem::live_blocks(), live);
}

// A note holds its replies as notes of the same type, so the copy goes one level down and has to
// be released at both levels for the block count to come out even.
TEST_F(DmFacade, NoteTailCopiesNotesAndTheirReplies) {
  char id[] = "n1", res[] = "r1", ov[] = "ov", od[] = "od", vx[] = "vx", dn[] = "dn", ph[] = "ph",
       pt[] = "5", ct[] = "ct", dt[] = "dt", tp[] = "tp", rid[] = "rp1", rct[] = "rc";
  // The reply hangs on the note through a pointer and a count. Its own pointer is null and its
  // count 0, which ends the nesting. The fields left null, such as the resource's id, must be null
  // in the copy too.
  t_dm_res_note reply{rid, nullptr, 0,  nullptr, nullptr, vx,      dn, ph,
                      pt,  rct,     dt, tp,      2,       nullptr, 0};
  t_dm_res_note note{id, res, 4, ov, od, vx, dn, ph, pt, ct, dt, tp, 1, &reply, 1};
  const std::int64_t live = kv::mem::live_blocks();
  int calls = 0;
  sink.on_event([&](int code, int wParam, std::intptr_t lParam) {
    ++calls;
    EXPECT_EQ(code, EVENT_RES_NOTE_LIST_GET);
    EXPECT_EQ(wParam, 0);
    const auto* r = reinterpret_cast<const t_ui_notes*>(lParam);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->count, 1);
    EXPECT_EQ(r->total, 30);
    EXPECT_STREQ(r->res_id, "rq");
    EXPECT_EQ(r->res_type, 2);
    EXPECT_EQ(r->num_begin, 7);
    EXPECT_EQ(r->num_offset, 8);
    const t_ui_note& n = r->notes[0];
    EXPECT_STREQ(n.id, "n1");
    EXPECT_STREQ(n.res_id, "r1");
    EXPECT_EQ(n.type, 4);
    EXPECT_STREQ(n.owner_vexoid, "ov");
    EXPECT_STREQ(n.owner_displayname, "od");
    EXPECT_STREQ(n.vexoid, "vx");
    EXPECT_STREQ(n.displayname, "dn");
    EXPECT_STREQ(n.photoid, "ph");
    EXPECT_STREQ(n.point, "5");
    EXPECT_STREQ(n.content, "ct");
    EXPECT_STREQ(n.date, "dt");
    EXPECT_STREQ(n.tip, "tp");
    EXPECT_EQ(n.state, 1);
    // Fields of the user interface's note that the result has no value for. They must be at zero
    // and not hold leftovers; the resource type belongs to the list around the notes and is
    // checked there as 2.
    EXPECT_EQ(n.note_id, nullptr);
    EXPECT_EQ(n.res_type, 0);
    ASSERT_EQ(n.reply_count, 1);
    EXPECT_STREQ(n.replies[0].id, "rp1");
    EXPECT_STREQ(n.replies[0].content, "rc");
    EXPECT_EQ(n.replies[0].state, 2);
    EXPECT_EQ(n.replies[0].res_id, nullptr);
  });
  // One note out of a total of 30, then the resource's id, its type 2, and the range 7 and 8 that
  // was asked for. The list's id is "rq" and the note's own "r1", so the two cannot be confused.
  handlers().On_ResNoteListGet(ok(), &note, 1, 30, "rq", 2, 7, 8);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(kv::mem::live_blocks(), live);
}

// Gives one full room to five handlers and checks which parts each event hands on. A part that
// does not belong to an event must be empty there, although it was in the result.
TEST_F(DmFacade, PrivateRoomRowsCopyWhatTheirEventCarries) {
  char v1[] = "m1", n1[] = "name1", p1[] = "ph1";
  t_dm_chatroom_member members[1] = {{2, v1, n1, p1, 1}};
  unsigned char photo[3] = {7, 8, 9};
  t_dm_chatroom_info room{};
  room.version = 4;
  room.croomtype = 1;
  // Ten characters, one more than the record of the event keeps, so the five events must agree on
  // the nine that remain.
  std::strcpy(room.room_id, "1234567890");
  std::strcpy(room.room_name, "nm");
  std::strcpy(room.room_desc, "ds");
  room.photo_data = photo;
  room.photo_len = 3;
  room.memberMax = 20;
  room.queueMax = 6;
  room.talkDuration = 60;
  room.op_type = 2;
  room.member_count = 1;
  room.chatroom_members = members;
  const std::int64_t live = kv::mem::live_blocks();
  std::vector<int> events;
  sink.on_event([&](int code, int wParam, std::intptr_t lParam) {
    events.push_back(code);
    const auto* r = reinterpret_cast<const t_ui_chatroom_member_info*>(lParam);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->room_id, "123456789") << "cut to nine";
    // A creation carries the whole room and its members, but a member's photo id is left out
    // although the result has "ph1". The same member does have it in the member query further
    // down.
    if (code == EVENT_CHATROOM_PRIVATE_CREATE) {
      EXPECT_EQ(wParam, 450);
      EXPECT_STREQ(r->room_name, "nm");
      EXPECT_STREQ(r->room_desc, "ds");
      EXPECT_EQ(r->memberMax, 20);
      EXPECT_EQ(r->queueMax, 6);
      EXPECT_EQ(r->talkDuration, 60);
      ASSERT_EQ(r->photo.len, 3);
      EXPECT_EQ(r->photo.buf[2], 9);
      EXPECT_NE(r->photo.buf, photo);
      ASSERT_EQ(r->chatroom_members_count, 1);
      EXPECT_EQ(r->chatroom_members[0].cuser_type, 2);
      EXPECT_STREQ(r->chatroom_members[0].vexo_id, "m1");
      EXPECT_STREQ(r->chatroom_members[0].user_name, "name1");
      EXPECT_EQ(r->chatroom_members[0].photoid, nullptr);
    } else if (code == EVENT_CHATROOM_PRIVATE_UPDATE) {
      EXPECT_EQ(wParam, -1) << "450 is not an update's";
      EXPECT_EQ(r->chatroom_members_count, 0);
      EXPECT_EQ(r->chatroom_members, nullptr);
    } else if (code == EVENT_CHATROOM_PRIVATE_MEMBER_DEL) {
      EXPECT_EQ(r->version, 4);
      EXPECT_EQ(r->croomtype, 1);
      EXPECT_EQ(r->memberMax, 0);
      EXPECT_EQ(r->photo.buf, nullptr);
      EXPECT_EQ(r->chatroom_members_count, 1);
    } else if (code == EVENT_CHATROOMS_MEMBER_GET) {
      EXPECT_EQ(wParam, 0);
      EXPECT_STREQ(r->chatroom_members[0].photoid, "ph1");
      EXPECT_EQ(r->chatroom_members[0].sex, 1);
      EXPECT_STREQ(r->room_name, "");
    } else if (code == EVENT_CHATROOM_PRIVATE_SETTING) {
      EXPECT_EQ(r->queueMax, 6);
      EXPECT_EQ(r->chatroom_members_count, 0);
    }
  });
  // The same status 450 goes to a creation, which passes it on, and to an update, which reports -1
  // for it. This shows that the two rows do not share their rule.
  handlers().On_ChatRoomPrivateCreate(failed(450), &room);
  handlers().On_ChatRoomPrivateUpdate(failed(450), &room);
  handlers().On_ChatRoomPrivateMember(ok(), &room);
  handlers().On_ChatRoomMembersGet(ok(), &room);
  handlers().On_ChatRoomPrivateSetting(ok(), &room);
  // Silent: an operation of neither kind, a member query that failed, no room.
  room.op_type = 3;
  handlers().On_ChatRoomPrivateMember(ok(), &room);
  handlers().On_ChatRoomMembersGet(failed(1), &room);
  handlers().On_ChatRoomPrivateMember(ok(), nullptr);
  EXPECT_EQ(events, (std::vector<int>{EVENT_CHATROOM_PRIVATE_CREATE, EVENT_CHATROOM_PRIVATE_UPDATE,
                                      EVENT_CHATROOM_PRIVATE_MEMBER_DEL, EVENT_CHATROOMS_MEMBER_GET,
                                      EVENT_CHATROOM_PRIVATE_SETTING}));
  EXPECT_EQ(kv::mem::live_blocks(), live);
}

// An upload and a download come back through the same handler, and isUpload in the task decides
// which event is raised and which kind of record goes with it.
TEST_F(DmFacade, TransfersByDirectionAndTheirRecords) {
  char url[] = "http://h/p.jpg", file[] = "p.jpg", body[] = "BODY", resid[] = "res9";
  unsigned char sent[2] = {1, 2};
  t_dm_http_task upload{};
  upload.id = 5;
  upload.url = url;
  upload.file_name = file;
  upload.isUpload = 1;
  // isUpload stays 0 from the initialisation, which makes this a download. Its content is taken
  // from response and response_len, while the upload of a resource further down uses data and len.
  t_dm_http_task download{};
  download.id = 6;
  download.file_name = file;
  download.response = body;
  download.response_len = 4;
  t_dm_http_task res_up{};
  res_up.isUpload = 1;
  res_up.resid = resid;
  res_up.size = 120;
  res_up.restype = 2;
  res_up.data = sent;
  res_up.len = 2;
  const std::int64_t live = kv::mem::live_blocks();
  std::vector<std::pair<int, int>> events;
  // The record is required for failures as well: a failed download keeps its id 6, so the user
  // interface can tell which task ended, and has neither content nor a file name.
  sink.on_event([&](int code, int wParam, std::intptr_t lParam) {
    events.emplace_back(code, wParam);
    ASSERT_NE(lParam, 0);
    if (code == EVENT_IMAGE_UPLOAD) {
      const auto* r = reinterpret_cast<const t_ui_url*>(lParam);
      EXPECT_EQ(r->id, 5);
      EXPECT_STREQ(r->url, "http://h/p.jpg");
      EXPECT_STREQ(r->file_name, "p.jpg");
    } else if (code == EVENT_IMAGE_DOWNLOAD) {
      const auto* r = reinterpret_cast<const t_ui_image*>(lParam);
      EXPECT_EQ(r->id, 6);
      if (wParam == 0) {
        ASSERT_EQ(r->len, 4);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->buf), 4), "BODY");
        EXPECT_STREQ(r->file_name, "p.jpg");
      } else {
        EXPECT_EQ(r->buf, nullptr);
        EXPECT_EQ(r->file_name, nullptr);
      }
    } else if (code == EVENT_RESOURCE_UPLOAD) {
      const auto* r = reinterpret_cast<const t_ui_image*>(lParam);
      EXPECT_STREQ(r->res_id, "res9");
      EXPECT_EQ(r->res_size, 120);
      EXPECT_EQ(r->res_type, 2);
      ASSERT_EQ(r->len, 2);
      EXPECT_EQ(r->buf[1], 2);
    }
  });
  handlers().On_ImageTransfer(ok(), &upload);
  handlers().On_ImageTransfer(ok(), &download);
  handlers().On_ImageTransfer(failed(1), &download);
  handlers().On_ResourceTransfer(ok(), &res_up);
  // The transfer slots say nothing while the service is stopped.
  kv::engine::g_dm_started = 0;
  handlers().On_ImageTransfer(ok(), &upload);
  handlers().On_ResourceTransfer(ok(), &res_up);
  EXPECT_EQ(events, (std::vector<std::pair<int, int>>{{EVENT_IMAGE_UPLOAD, 0},
                                                      {EVENT_IMAGE_DOWNLOAD, 0},
                                                      {EVENT_IMAGE_DOWNLOAD, -1},
                                                      {EVENT_RESOURCE_UPLOAD, 0}}));
  EXPECT_EQ(kv::mem::live_blocks(), live);
}

// Passes successful results to the login rows while nobody is logged in. The results themselves
// would be reported, so a count of 0 events shows that the gate was asked before anything was
// copied or sent.
TEST_F(DmFacade, LoggedOutTheGatedSlotsSayNothing) {
  t_dm_chatroom_info room{};
  t_dm_room_online online[1] = {};
  kv::engine::g_logged_in = 0;
  const std::int64_t live = kv::mem::live_blocks();
  const t_dm_callbacks& h = handlers();
  h.On_ChatRoomRecommendAllow(ok(), 1);
  h.On_ChatRoomsOnline(ok(), online, 1);
  h.On_ChatRoomSubscript(ok(), "R", 1);
  h.On_ChatRoomApply(ok(), "R");
  h.On_ChatRoomExit(ok(), "R");
  h.On_ChatRoomConfirm(ok(), "R");
  h.On_ChatRoomModify(ok(), "R");
  h.On_ChatRoomMembersGet(ok(), &room);
  h.On_ChatRoomThreadGet(ok(), "R", nullptr, 0, 1);
  h.On_ChatRoomThreadPut(ok(), "R");
  h.On_ChatRoomPrivateCreate(ok(), &room);
  h.On_ChatRoomPrivateUpdate(ok(), &room);
  // Set so that the next call has an operation with an event of its own. An op_type that is
  // neither kind is silent even when logged in, and the gate would then not be tested.
  room.op_type = 1;
  h.On_ChatRoomPrivateMember(ok(), &room);
  h.On_ChatRoomPrivateSetting(ok(), &room);
  t_dm_contact contact{};
  char id[] = "c1";
  contact.vexoid = id;
  h.On_ContactGet(ok(), &contact, 1, "v1");
  h.On_ContactInfo(ok(), &contact);
  h.On_ContactDelete(ok(), "c1");
  h.On_ContactSearch(ok(), &contact, 1, 1);
  h.On_ContactSync(ok(), &contact, 1);
  EXPECT_EQ(sink.count(), 0u);
  EXPECT_EQ(kv::mem::live_blocks(), live);
  // A successful sync asks for the contact list again when somebody is logged in. The wait gives
  // such a request time to reach the server before the log is found empty.
  EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));
  EXPECT_EQ(asked(server).size(), 0u) << "a sync answered after logout asks for nothing";
  std::lock_guard lock(kv::engine::facade_lock());
  // A page that comes in after logout must not be counted, or the next search would start with a
  // number that is not its own. The field is read under the facade lock like the rest of this
  // state.
  EXPECT_EQ(kv::engine::facade_state().contact_search_total, 0);
}

// Collects the rows where a value in the result chooses the event, or where nothing is said at
// all. Eleven calls produce eight events, and the three silent ones are two tag results and one
// hit list.
TEST_F(DmFacade, SmallRowsSelectorsAndNoRecordPaths) {
  char item[] = "golf";
  char* items[1] = {item};
  t_dm_tags tags{items, 1, 1, 2};
  t_dm_resource hit[1] = {};
  char mod_text[] = "no right";
  const std::int64_t live = kv::mem::live_blocks();
  std::vector<std::pair<int, int>> events;
  sink.on_event([&](int code, int wParam, std::intptr_t lParam) {
    events.emplace_back(code, wParam);
    if (code == EVENT_USERINFO_TAGS_TRADE) {
      const auto* r = reinterpret_cast<const t_ui_tags*>(lParam);
      ASSERT_EQ(r->count, 1);
      EXPECT_STREQ(r->items[0], "golf");
      EXPECT_NE(r->items[0], item);
    } else if (code == EVENT_CHATROOM_MODIFY) {
      // A changed room reports its id on success and the server's text on failure, in the same
      // lParam. The wParam tells the user interface which of the two it has been given.
      EXPECT_STREQ(reinterpret_cast<const char*>(lParam), wParam == 0 ? "R5" : "no right");
    } else if (code == EVENT_CHATROOMS_RECOMMEND_ALLOW) {
      EXPECT_EQ(lParam, 0) << "a value of 1 reports 0";
    } else if (code == EVENT_VERSION_CHECK) {
      EXPECT_EQ(lParam, 0);
    } else if (code == EVENT_RESOURCE_LIST_HIT_TOP) {
      EXPECT_EQ(reinterpret_cast<const t_ui_images*>(lParam)->value, 1);
    }
  });
  const t_dm_callbacks& h = handlers();
  h.On_UserInfoTags(ok(), &tags);
  // The kind in the list selects the tag event. The record is reused with just this field changed,
  // so the difference between an event and silence comes from the kind.
  tags.kind = 4;
  h.On_UserInfoTags(ok(), &tags);    // silent: no such kind
  h.On_UserInfoTags(ok(), nullptr);  // silent: no list
  h.On_ChatRoomModify(ok(), "R5");
  h.On_ChatRoomModify(failed(500, mod_text), "R5");
  h.On_ChatRoomRecommendAllow(ok(), 1);
  h.On_VersionCheck(ok(), nullptr);  // success without a record: -1
  // The last argument chooses the hit event: 2 is the top list, and 3 in the next call belongs to
  // none. The 1 before it must arrive as the record's value.
  h.On_ResourceListHit(ok(), hit, 1, 1, 2);
  h.On_ResourceListHit(ok(), hit, 1, 1, 3);  // silent
  // The fourth argument is the kind that was sent with the request: 3 is a score and raises its
  // event with 451 passed through, 1 in the next call is a comment.
  h.On_ResNoteSubmit(failed(451), 1, "r", 3, "", "rep", "5", "c");
  h.On_ResNoteSubmit(ok(), 1, "r", 1, "", "rep", "", "c");
  EXPECT_EQ(events, (std::vector<std::pair<int, int>>{{EVENT_USERINFO_TAGS_TRADE, 0},
                                                      {EVENT_CHATROOM_MODIFY, 0},
                                                      {EVENT_CHATROOM_MODIFY, -1},
                                                      {EVENT_CHATROOMS_RECOMMEND_ALLOW, 0},
                                                      {EVENT_VERSION_CHECK, -1},
                                                      {EVENT_RESOURCE_LIST_HIT_TOP, 0},
                                                      {EVENT_RES_NOTE_SCORE, 451},
                                                      {EVENT_RES_NOTE_COMMENT, 0}}));
  EXPECT_EQ(kv::mem::live_blocks(), live);
}

// Results of several slots at once while the user logs out: the account writes and
// the gates race only through the facade lock and the atomic flags.
TEST_F(DmFacade, ResultsOfSeveralSlotsAtOnceDuringLogout) {
  // The three calls that write the account use the same id and password. Whatever order the
  // threads run in, the final account is therefore known and can be compared exactly.
  char id[] = "v-new", pw[] = "pw-new";
  t_dm_userinfo user{};
  user.vexoid = id;
  user.password = pw;
  user.displayname = id;
  const std::int64_t live = kv::mem::live_blocks();
  // Fetched once before the threads start. Calling handlers() inside them would rewrite the static
  // copy of the table while other threads call through it.
  const t_dm_callbacks& h = handlers();
  std::vector<std::thread> threads;
  t_dm_contact found[3] = {};
  for (int t = 0; t < 5; ++t) {
    // Takes t by value, since the loop changes it while the thread may not have looked at it yet.
    // The records are shared by reference and not written to by the threads here.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        switch (t) {
          case 0:
            h.On_UserInfoRegister(ok(), &user);
            break;
          case 1:
            h.On_UserInfoSetPassword(ok(), pw);
            break;
          case 2:
            h.On_UserInfoGetVexoid(ok(), id);
            break;
          case 3:
            h.On_ContactSearch(ok(), found, 3, 7);
            break;
          default:
            h.On_ChatRoomExit(ok(), "R1");
        }
      }
    });
  }
  // Switches the login on and off while the results arrive, so the gated search and exit rows meet
  // both states. The last round has i = 99 and leaves the flag at 1. The account rows have no gate
  // and write in either state.
  for (int i = 0; i < 100; ++i) kv::engine::g_logged_in = i % 2;
  for (std::thread& thread : threads) thread.join();
  // Compared after the threads have been joined, when no handler can be holding a copy for an
  // event any more.
  EXPECT_EQ(kv::mem::live_blocks(), live);
  EXPECT_STREQ(servicePocSetting()->user_id, "v-new");
  EXPECT_STREQ(servicePocSetting()->user_pwd, "pw-new");
  EXPECT_STREQ(dm_UserInfo_CurrentVexoid(), "v-new");
}

// The calls are made with the service marked as not started. Their effect would be a request or an
// event, so the test waits until nothing runs and then looks for either.
TEST_F(DmFacade, TheResourceTransferRequestsWaitForTheService) {
  kv::engine::g_dm_started = 0;
  service_resource_photo_get("p1", 120);
  service_resource_upload(1, reinterpret_cast<const unsigned char*>("ab"), 2, "c");
  service_resource_photo_change("p1");
  service_resource_photo_get_terminate();
  EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));
  EXPECT_EQ(server.requests().size() + centre.requests().size(), 0u);
  EXPECT_EQ(sink.count(), 0u);
}

// ---- contacts

// The facade's kept contact-list version.
std::string stored_contact_version() {
  // The lock covers the copy as well: the returned string is built before the guard is released,
  // so the caller does not read a version that a request is changing.
  std::lock_guard lock(kv::engine::facade_lock());
  return kv::engine::facade_state().contact_version;
}

// The contact requests in the same form as the table above, followed by the two that lead to more
// than one request: the phone book sync and the query for many contacts.
TEST_F(DmFacade, ContactRequestsReachTheServerWithTheirArgumentsInPlace) {
  // Three entries for the compare: one with a number the server has not seen, one with a name but
  // no number, and one that is also in the known list. Just the first is left, which is why the
  // sync sends contact_num=1 with p10a.
  t_ui_user book[3] = {};
  book[0].iphonenumber = const_cast<char*>("p10a");
  book[0].name = const_cast<char*>("n10a");
  book[1].name = const_cast<char*>("no number");
  book[2].iphonenumber = const_cast<char*>("p10b");
  t_ui_user known[1] = {};
  known[0].iphonenumber = const_cast<char*>("p10b");
  // Accepting an invitation with 7 sends result=1 and refusing with 0 sends result=0, so a nonzero
  // answer becomes 1. The message and phone given to an invitation are not part of its request,
  // and a search sends flag=1 although the call passed 0.
  const WireCase cases[] = {
      {"points", [] { return service_User_Integral("c1"); }, 1, false, "0015",
       kAccount + ";contact_vexoid=c1", EVENT_USER_INTEGRAL, 0},
      {"remark", [] { return service_Contact_Remark("c2", "rm2"); }, 1, false, "0219",
       kAccount + ";contact_vexoid=c2;remark=rm2", EVENT_CONTACT_REMARK, 0},
      {"list", [] { return service_Contact_Get("v3"); }, -1, false, "0020",
       kAccount + ";version=v3;flag=1", EVENT_CONTACT_GET, 0},
      {"one contact", [] { return service_Contact_Info("c4", "v4"); }, -1, false, "0026",
       kAccount + ";contact_vexoid=c4;version=v4;flag=1", EVENT_CONTACT_INFO, 0},
      {"add", [] { return service_Contact_Add("c5", "n5", "m5", "p5"); }, -1, false, "0021",
       kAccount + ";contact_vexoid=c5;contact_display=n5", 0, 0},
      {"accept", [] { return service_Contact_AddConfirm("c6", "n6", 7); }, -1, false, "0022",
       kAccount + ";contact_vexoid=c6;contact_display=n6;result=1", 0, 0},
      {"refuse", [] { return service_Contact_AddConfirm("c7", "n7", 0); }, -1, false, "0022",
       kAccount + ";contact_vexoid=c7;contact_display=n7;result=0", 0, 0},
      {"delete", [] { return service_Contact_Delete("c8"); }, -1, false, "0023",
       kAccount + ";contact_vexoid=c8", EVENT_CONTACT_DELETE, 0},
      {"search", [] { return service_Contact_Search("k9", 8, 9, 0); }, -1, false, "0024",
       kAccount + ";keyword=k9;begrecordnum=8;offrecordnum=9;flag=1", EVENT_CONTACT_SEARCH, 0},
      {"photo id",
       [] {
         // This call returns nothing, so the wrapper supplies the 0 that the row then expects.
         service_Contact_Photoid_Get("c10");
         return 0;
       },
       0, false, "0226", kAccount + ";contact_vexoid=c10", EVENT_CONTACT_PHOTOID_GET, 0},
      {"preference tree", [] { return service_ContactPreferTree_Get(); }, 1, false, "0113",
       kAccount + ";flag=1", EVENT_CONTACT_PREFER_TREE, 0},
      // Last: its answer asks for the list again. The compare reports at once.
      {"sync", [&] { return service_Contact_Sync(book, 3, known, 1); }, -1, false, "0035",
       kAccount + ";contact_num=1;contacts{contact{info_phoneid=p10a}}", EVENT_CONTACT_SYNCED, 0},
  };
  for (const WireCase& c : cases) expect_at_wire(c);
  // One more than the rows, as the sync's reply sets off a request for the list. Each row made one
  // request at this server, so the extra one has the index std::size(cases).
  ASSERT_TRUE(wait_asked(server, std::size(cases) + 1));
  const DmRequest again = asked(server)[std::size(cases)];
  EXPECT_EQ(again.code, "0020") << "the synced phone book asks for the list again";
  // The list row had asked with v3 and its empty reply brought no other version, so v3 is still
  // the kept one when the sync asks again.
  EXPECT_EQ(again.child("version"), "v3") << "with the version kept";

  // Many contacts: one run asks for each in turn, each with its own version.
  t_ui_user users[2] = {};
  users[0].vexoid = const_cast<char*>("c11");
  // The second user is given no version and must be asked for with 0. The first one's v11 shows
  // that the versions are not mixed up between the entries.
  users[0].version = const_cast<char*>("v11");
  users[1].vexoid = const_cast<char*>("c12");
  EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));
  const std::size_t before = asked(server).size();
  const std::size_t from = sink.count();
  // The two contacts are handled by one run in the order of the array, so here the requests can be
  // checked by their index, unlike separate calls, whose order is not fixed.
  EXPECT_EQ(service_Contact_InfoM(users, 2), -1);
  ASSERT_TRUE(wait_asked(server, before + 2));
  EXPECT_EQ(asked(server)[before].tree, kAccount + ";contact_vexoid=c11;version=v11;flag=1");
  EXPECT_EQ(asked(server)[before + 1].tree, kAccount + ";contact_vexoid=c12;version=0;flag=1");
  ASSERT_TRUE(sink.wait(EVENT_CONTACT_INFO, nullptr, std::chrono::seconds(20), from));
  EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));
  service_Contact_InfoM_Terminate();
}

// For these calls -1 means that the request was submitted and 0 mostly that it was not, so the
// return value is always read together with the number of requests at the server.
TEST_F(DmFacade, ContactDefaultsAndRefusalsBeforeAnythingIsSent) {
  EXPECT_EQ(service_Contact_Get(nullptr), -1);
  EXPECT_EQ(service_Contact_Get(""), -1);
  EXPECT_EQ(service_Contact_Info("c", nullptr), -1);
  EXPECT_EQ(service_Contact_Info("c", ""), -1);
  // Seven characters are the longest version for a single contact; the eight in the table below
  // are refused. The list's own version may have fifteen, as tried further down.
  EXPECT_EQ(service_Contact_Info("c", "1234567"), -1);
  ASSERT_TRUE(wait_asked(server, 5));
  EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));
  std::multiset<std::string> versions;
  for (const DmRequest& r : asked(server)) versions.insert(r.child("version"));
  // Four of the five calls bring no version of their own and go out with 0. The requests may
  // arrive in any order, so they are compared as a multiset.
  EXPECT_EQ(versions, (std::multiset<std::string>{"0", "0", "0", "0", "1234567"}));
  EXPECT_EQ(stored_contact_version(), "0");
  // The longest list version that is accepted. It goes out whole and becomes the kept version,
  // which the refused one of sixteen characters must not disturb.
  const std::string v15(15, '5');
  EXPECT_EQ(service_Contact_Get(v15.c_str()), -1);
  ASSERT_TRUE(wait_asked(server, 6));
  EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));
  EXPECT_EQ(asked(server)[5].child("version"), v15);

  const std::string v16(16, '6');
  const std::string id32(32, 'j');
  t_ui_user users[1] = {};
  users[0].vexoid = const_cast<char*>("c");
  struct Refusal {
    const char* name;
    std::function<int()> call;
    int want;
  };
  // An invitation without a contact is the one that answers -1 here, the same value as a submitted
  // request; that it sent nothing shows in the count below, which stays at six.
  const Refusal refusals[] = {
      {"list version of 16", [&] { return service_Contact_Get(v16.c_str()); }, 0},
      {"contact version of 8", [] { return service_Contact_Info("c", "12345678"); }, 0},
      {"add without a contact", [] { return service_Contact_Add(nullptr, "n", "m", "p"); }, -1},
      {"answer to an id of 32", [&] { return service_Contact_AddConfirm(id32.c_str(), "n", 1); },
       0},
      {"photo id without a contact",
       [] {
         service_Contact_Photoid_Get(nullptr);
         return 0;
       },
       0},
      {"many without users", [] { return service_Contact_InfoM(nullptr, 2); }, 0},
      {"many of none", [&] { return service_Contact_InfoM(users, 0); }, 0},
      {"many of -3", [&] { return service_Contact_InfoM(users, -3); }, 0},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.call(), r.want);
  }
  EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));
  EXPECT_EQ(asked(server).size(), 6u);
  EXPECT_EQ(stored_contact_version(), v15) << "a refused version replaces nothing";

  // Before the account is known nothing starts.
  dm_set_account("", "");
  // The calls are made while the list is being filled, from left to right, and the results are
  // looked at together afterwards. The preference tree is tried apart from them because it answers
  // -1.
  const int none[] = {service_Contact_Get("v"),
                      service_Contact_Delete("c"),
                      service_Contact_Search("k", 0, 1, 1),
                      service_Contact_InfoM(users, 1),
                      service_Contact_Sync(users, 1, nullptr, 0),
                      service_User_Integral("c")};
  for (int result : none) EXPECT_EQ(result, 0);
  EXPECT_EQ(service_ContactPreferTree_Get(), -1);
  EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));
  EXPECT_EQ(asked(server).size(), 6u);
  // Gives the account back after the check, so the facade is stopped with the login it was started
  // with.
  dm_set_account(kUser, kPassword);
}

// A contact with a distinct value in every field the copies read.
struct ContactValues {
  // Storage for the texts and the photo that contact() points to. An object of this type has to
  // live as long as a contact made from it is in use, and the tests keep it beside the contact for
  // that reason.
  char t[16][8];
  unsigned char photo[2] = {5, 6};
  ContactValues() {
    for (int i = 0; i < 16; ++i) std::snprintf(t[i], sizeof t[i], "k%d", i);
  }
  t_dm_contact contact() {
    t_dm_contact c{};
    // The order of these pointers decides which text a field gets: vexoid k0, displayname k1, up
    // to corporation k15. kContactCopyTexts and kContactElements list their fields in the same
    // order, so a change here has to be made in the three places.
    char** texts[] = {&c.vexoid,     &c.displayname, &c.tag,        &c.info_phoneid,
                      &c.info_email, &c.info_qq,     &c.info_msn,   &c.birthday,
                      &c.address,    &c.photoid,     &c.version,    &c.remark,
                      &c.hobbys,     &c.trade,       &c.university, &c.corporation};
    for (int i = 0; i < 16; ++i) *texts[i] = t[i];
    // The numbers differ where a mix-up is likely: index 3, group 4, state 5, photo count 6,
    // relation 7 and gifts 8. The tests look for them in the copies under the user interface's
    // names.
    c.sex = 2;
    c.usertype = 1;
    c.index = 3;
    c.indexgroup = 4;
    c.state = 5;
    c.photo_data = photo;
    c.photo_len = 2;
    c.photo_count = 6;
    c.ref_type = 7;
    c.giftCount = 8;
    return c;
  }
};

// Where a full copy keeps each text of ContactValues' contact, "k0" to "k15" in turn,
// and the reply elements that carry them.
constexpr char* t_ui_user::*kContactCopyTexts[] = {
    &t_ui_user::vexoid,  &t_ui_user::name,    &t_ui_user::tag,        &t_ui_user::iphonenumber,
    &t_ui_user::iemail,  &t_ui_user::iqq,     &t_ui_user::imsn,       &t_ui_user::birthday,
    &t_ui_user::address, &t_ui_user::photoId, &t_ui_user::version,    &t_ui_user::remark,
    &t_ui_user::hobby,   &t_ui_user::trade,   &t_ui_user::university, &t_ui_user::corporation};
// The element names a server uses, in the order of the texts. The tenth is called photo, and its
// text is the photo id, k9, not the picture.
constexpr const char* kContactElements[] = {
    "vexoid",   "displayname", "tag",        "info_phoneid", "info_email", "info_qq",
    "info_msn", "birthday",    "address",    "photo",        "version",    "remark",
    "hobbys",   "trade",       "university", "corporation"};

// The texts, the kinds and the relation type of a full copy of ContactValues' contact.
void expect_contact_copy(const t_ui_user& u) {
  // Takes the field by its pointer to member and expects "k" and the index, with the element's
  // name in the trace. Index, state and photo are not looked at here, because a contact read from
  // a reply in this suite does not bring them; the test that has them checks them itself.
  for (std::size_t i = 0; i < std::size(kContactCopyTexts); ++i) {
    SCOPED_TRACE(kContactElements[i]);
    EXPECT_STREQ(u.*kContactCopyTexts[i], ("k" + std::to_string(i)).c_str());
  }
  EXPECT_EQ(u.sex, 2);
  EXPECT_EQ(u.usertype, 1);
  EXPECT_EQ(u.ref_type, 7);
}

// Runs the contact handlers that copy whole contacts: the list, a single contact and the synced
// phone book, together with the deletion, whose event has the contact's id in place of a record.
TEST_F(DmFacade, ContactTailsCopyEveryFieldTheirEventCarries) {
  ContactValues values;
  t_dm_contact contacts[2] = {values.contact(), {}};
  char version[] = "v9";
  char text[] = "kept";
  const std::int64_t live = kv::mem::live_blocks();
  std::vector<std::tuple<int, int, bool>> events;
  sink.on_event([&](int code, int wParam, std::intptr_t lParam) {
    // Notes whether a record came as well as the wParam. A list that succeeds without an array
    // gives 0 and no record, which the two numbers alone would not tell apart from a good one.
    events.emplace_back(code, wParam, lParam != 0);
    if (lParam == 0) return;
    if (code == EVENT_CONTACT_DELETE) {
      EXPECT_STREQ(reinterpret_cast<const char*>(lParam), "c3");
      return;
    }
    const auto* info = reinterpret_cast<const t_ui_event_param_info*>(lParam);
    const t_ui_user& u = info->contacts[0];
    expect_contact_copy(u);
    EXPECT_NE(u.vexoid, values.t[0]);
    EXPECT_EQ(u.index, 3);
    EXPECT_EQ(u.indexgroup, 4);
    EXPECT_EQ(u.state, 5);
    ASSERT_EQ(u.photo.len, 2);
    EXPECT_EQ(u.photo.buf[1], 6);
    EXPECT_NE(u.photo.buf, values.photo);
    EXPECT_EQ(u.photoCount, 6);
    // The server's text goes along with the list alone; the other two events leave it null, as
    // they do the version.
    EXPECT_STREQ(info->info, code == EVENT_CONTACT_GET ? "kept" : nullptr);
    if (code == EVENT_CONTACT_GET) {
      EXPECT_EQ(info->contact_count, 2);
      EXPECT_STREQ(info->version, "v9");
      EXPECT_NE(info->version, version);
      EXPECT_EQ(info->contacts[1].vexoid, nullptr);
    } else {
      EXPECT_EQ(info->contact_count, code == EVENT_CONTACT_INFO ? 1 : 2);
      EXPECT_EQ(info->version, nullptr);
    }
  });
  const t_dm_callbacks& h = handlers();
  h.On_ContactGet(t_dm_error{0, 0, text}, contacts, 2, version);
  h.On_ContactGet(failed(1), contacts, 2, version);
  h.On_ContactGet(ok(), nullptr, 3, version);  // no list: no record
  // The handler is passed the same array but takes one contact from it, so this event must report
  // a count of 1 where the list reports 2.
  h.On_ContactInfo(ok(), contacts);
  h.On_ContactPhonebookSynced(contacts, 2);
  h.On_ContactPhonebookSynced(nullptr, 0);
  h.On_ContactDelete(ok(), "c3");
  h.On_ContactDelete(failed(500), "c3");
  EXPECT_EQ(events, (std::vector<std::tuple<int, int, bool>>{{EVENT_CONTACT_GET, 0, true},
                                                             {EVENT_CONTACT_GET, -1, false},
                                                             {EVENT_CONTACT_GET, 0, false},
                                                             {EVENT_CONTACT_INFO, 0, true},
                                                             {EVENT_CONTACT_SYNCED, 0, true},
                                                             {EVENT_CONTACT_SYNCED, 0, false},
                                                             {EVENT_CONTACT_DELETE, 0, true},
                                                             {EVENT_CONTACT_DELETE, -1, false}}));
  EXPECT_EQ(kv::mem::live_blocks(), live);
}

// Follows the facade's running total of the entries found. A page ends the search when the total
// so far reaches the number the server announced, and the total then goes back to 0.
TEST_F(DmFacade, ContactSearchFinishesByItsRunningTotal) {
  t_dm_contact found[10] = {};
  char id[] = "s1";
  found[0].vexoid = id;
  const std::int64_t live = kv::mem::live_blocks();
  struct Seen {
    int wParam;
    int count;
    int max;
    int finished;  // -1 without a record
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  sink.on_event([&](int code, int wParam, std::intptr_t lParam) {
    if (code != EVENT_CONTACT_SEARCH) return;
    const auto* info = reinterpret_cast<const t_ui_event_param_info*>(lParam);
    if (info == nullptr) {
      seen.push_back({wParam, 0, 0, -1});
      return;
    }
    seen.push_back({wParam, info->contact_count, info->max, info->isSearchFinish});
    if (info->contact_count > 0) {
      EXPECT_STREQ(info->contacts[0].vexoid, "s1");
      EXPECT_EQ(info->contacts[0].remark, nullptr) << "a search copy";
    }
  });
  const t_dm_callbacks& h = handlers();
  // 25 in all, delivered 10, 10 and 5; then a new search counts from 0.
  h.On_ContactSearch(ok(), found, 10, 25);
  h.On_ContactSearch(ok(), found, 10, 25);
  h.On_ContactSearch(ok(), found, 5, 25);
  h.On_ContactSearch(ok(), found, 10, 25);
  h.On_ContactSearch(ok(), found, 10, 25);
  // A server that gives no total: every page is the last.
  h.On_ContactSearch(ok(), found, 3, 0);
  h.On_ContactSearch(ok(), nullptr, 0, 0);
  // Failing without a list: no record; with one: the record and -1.
  h.On_ContactSearch(failed(1), nullptr, 4, 25);
  h.On_ContactSearch(failed(1), found, 2, 25);
  EXPECT_EQ(seen, (std::vector<Seen>{{0, 10, 25, 0},
                                     {0, 10, 25, 0},
                                     {0, 5, 25, 1},
                                     {0, 10, 25, 0},
                                     {0, 10, 25, 0},
                                     {0, 3, 0, 1},
                                     {0, 0, 0, 1},
                                     {-1, 0, 0, -1},
                                     {-1, 2, 25, 0}}));

  // A failed page with entries counts them: 2 so far. An abandoned search leaves its
  // count to the next one unless that one starts with a first page.
  {
    // The braces end this lock before the next handler is called, so the test does not hold it
    // while the handler changes the very number read here.
    std::lock_guard lock(kv::engine::facade_lock());
    EXPECT_EQ(kv::engine::facade_state().contact_search_total, 2);
  }
  // Brings the total from 2 to 12, and the next page to 22. The failed page that follows has no
  // entries and leaves it there.
  h.On_ContactSearch(ok(), found, 10, 25);
  h.On_ContactSearch(ok(), found, 10, 25);
  answer(DmAnswer::response("0500", "<Response/>"));  // a failed page without entries
  const std::size_t from = sink.count();
  // Starts at record 10, so it counts as a later page and does not clear the total. The page after
  // it makes 22 + 10 = 32, which is past 25, and is therefore reported as the last.
  EXPECT_EQ(service_Contact_Search("k", 10, 10, 0), -1);
  ASSERT_TRUE(sink.wait(EVENT_CONTACT_SEARCH, nullptr, std::chrono::seconds(20), from));
  h.On_ContactSearch(ok(), found, 10, 25);
  EXPECT_EQ(seen.back(), (Seen{0, 10, 25, 1})) << "22 left over end a later page early";
  h.On_ContactSearch(ok(), found, 10, 25);
  h.On_ContactSearch(ok(), found, 10, 25);
  const std::size_t again = sink.count();
  // Starts at record 0, which clears the 20 that the two pages above had added. The next page then
  // stands at 10 of 25 and the search is still open; without the clearing it would have ended at
  // 30.
  EXPECT_EQ(service_Contact_Search("k", 0, 10, 1), -1);
  ASSERT_TRUE(sink.wait(EVENT_CONTACT_SEARCH, nullptr, std::chrono::seconds(20), again));
  h.On_ContactSearch(ok(), found, 10, 25);
  EXPECT_EQ(seen.back(), (Seen{0, 10, 25, 0})) << "the first page of a new search";
  EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));
  EXPECT_EQ(kv::mem::live_blocks(), live);
}

// The contact rows with small records or none. The remark is reported on failure too, while a
// photo id that could not be fetched is not mentioned, so the user interface hears of it only when
// there is something to name.
TEST_F(DmFacade, ContactSmallRowsAndTheirSilentPaths) {
  // Fourteen characters, of which the event's record keeps eleven. The remark of 70 is cut to 63
  // in the same record, and both cuts apply to the failed result as well.
  const std::string long_id = "12345678901234";
  const std::string long_remark(70, 'r');
  char photo_id[] = "ph1";
  const std::int64_t live = kv::mem::live_blocks();
  std::vector<std::pair<int, int>> events;
  sink.on_event([&](int code, int wParam, std::intptr_t lParam) {
    events.emplace_back(code, wParam);
    if (code == EVENT_CONTACT_REMARK) {
      const auto* r = reinterpret_cast<const t_ui_remark*>(lParam);
      ASSERT_NE(r, nullptr);
      EXPECT_STREQ(r->contact_vexoid, "12345678901");
      EXPECT_EQ(std::string(r->remark), std::string(63, 'r'));
    } else if (code == EVENT_CONTACT_PHOTOID_GET) {
      const auto* r = reinterpret_cast<const t_ui_event_param_vexoid*>(lParam);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->value, 0);
      EXPECT_STREQ(r->vexoid, "c2");
      // The two photo-id events share these checks. The second has no photo id and must still name
      // the contact, with text left null.
      if (r->text != nullptr) {
        EXPECT_STREQ(r->text, "ph1");
        EXPECT_NE(r->text, photo_id);
      }
    } else if (code == EVENT_CONTACT_NOTIFY_TO_SYNC) {
      EXPECT_EQ(lParam, 0);
    }
  });
  const t_dm_callbacks& h = handlers();
  h.On_ContactRemark(ok(), long_id.c_str(), long_remark.c_str());
  h.On_ContactRemark(failed(500), long_id.c_str(), long_remark.c_str());
  h.On_ContactPhotoidGet(ok(), "c2", photo_id);
  h.On_ContactPhotoidGet(ok(), "c2", nullptr);
  h.On_ContactPhotoidGet(failed(1), "c2", photo_id);  // silent: failed
  h.On_ContactPhotoidGet(ok(), nullptr, photo_id);    // silent: nobody to name
  h.On_ContactNotify();
  // Silent rows: an invitation that failed sends nothing, a confirmation says nothing.
  h.On_ContactAdd(failed(1), "c3", "n3", "m3", "p3");
  h.On_ContactAddConfirm(ok());
  h.On_ContactAddConfirm(failed(1));
  h.On_ContactSync(failed(1), nullptr, 0);
  EXPECT_EQ(events, (std::vector<std::pair<int, int>>{{EVENT_CONTACT_REMARK, 0},
                                                      {EVENT_CONTACT_REMARK, -1},
                                                      {EVENT_CONTACT_PHOTOID_GET, 0},
                                                      {EVENT_CONTACT_PHOTOID_GET, 0},
                                                      {EVENT_CONTACT_NOTIFY_TO_SYNC, 0}}));
  EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));
  EXPECT_EQ(asked(server).size(), 0u) << "a failed sync asks for nothing";
  EXPECT_EQ(kv::mem::live_blocks(), live);
}

// The event's lParam is a bare array of groups with no count inside, and the wParam is the number
// of groups. The user interface has no other way to know where the array ends.
TEST_F(DmFacade, PreferenceTreeGroupsReleasedByTheirCount) {
  ContactValues values;
  t_dm_contact first[2] = {values.contact(), {}};
  t_dm_contact second[1] = {values.contact()};
  char title1[] = "friends", title2[] = "family";
  // The third group claims 4 contacts without an array. It must be passed on as a group with 0
  // users, and it still counts as a group, so the first call reports 3.
  t_dm_prefer_list lists[3] = {
      {first, 2, title1, 0}, {second, 1, title2, 0}, {nullptr, 4, nullptr, 0}};
  const std::int64_t live = kv::mem::live_blocks();
  std::vector<std::pair<int, bool>> events;
  sink.on_event([&](int code, int wParam, std::intptr_t lParam) {
    ASSERT_EQ(code, EVENT_CONTACT_PREFER_TREE);
    events.emplace_back(wParam, lParam != 0);
    if (lParam == 0) return;
    const auto* groups = reinterpret_cast<const t_ui_user_list*>(lParam);
    EXPECT_STREQ(groups[0].title, "friends");
    EXPECT_NE(groups[0].title, title1);
    ASSERT_EQ(groups[0].user_count, 2);
    const t_ui_user& u = groups[0].users[0];
    EXPECT_STREQ(u.vexoid, "k0");
    EXPECT_STREQ(u.name, "k1");
    EXPECT_STREQ(u.tag, "k2");
    EXPECT_STREQ(u.birthday, "k7");
    EXPECT_EQ(u.sex, 2);
    EXPECT_STREQ(u.photoId, "k9");
    ASSERT_EQ(u.photo.len, 2);
    EXPECT_EQ(u.photo.buf[0], 5);
    // The tree puts the contact's gift count, 8, into gift_flag. It leaves out the phone number
    // and the remark, though the source contact has both.
    EXPECT_EQ(u.gift_flag, 8);
    EXPECT_EQ(u.iphonenumber, nullptr) << "a tree names no phone";
    EXPECT_EQ(u.remark, nullptr);
    EXPECT_EQ(groups[0].users[1].vexoid, nullptr);
    EXPECT_STREQ(groups[1].title, "family");
    EXPECT_EQ(groups[1].user_count, 1);
    // With two groups there is no third element, so it may be read only when the wParam says that
    // it exists.
    if (wParam == 3) {
      EXPECT_EQ(groups[2].user_count, 0) << "a count without its array copies as none";
      EXPECT_EQ(groups[2].users, nullptr);
    }
  });
  const t_dm_callbacks& h = handlers();
  // The same lists with a length of 3 and then 2: the copies have different sizes, and the block
  // count at the end shows that each was released for the number of groups it had. The last three
  // calls report 0 and no record.
  h.On_ContactPreferTree(ok(), lists, 3);
  h.On_ContactPreferTree(ok(), lists, 2);
  h.On_ContactPreferTree(failed(404), lists, 3);
  h.On_ContactPreferTree(ok(), lists, 0);
  h.On_ContactPreferTree(ok(), nullptr, 2);
  EXPECT_EQ(events, (std::vector<std::pair<int, bool>>{
                        {3, true}, {2, true}, {0, false}, {0, false}, {0, false}}));
  EXPECT_EQ(kv::mem::live_blocks(), live);
}

// Takes a contact list through the whole path, from the server's document to the fields of the
// event, and then tries the same request with a failure and with nothing in the reply.
TEST_F(DmFacade, ContactRepliesAtTheWireBecomeTheirEvents) {
  std::string list =
      "<Response><version>v20</version><contact_num>2</contact_num><contacts><contact>";
  // Writes the texts k0 to k15 into the elements in order, so expect_contact_copy can check the
  // result in the same way as for a contact built in memory.
  for (std::size_t i = 0; i < std::size(kContactElements); ++i) {
    const std::string name = kContactElements[i];
    list += "<" + name + ">k" + std::to_string(i) + "</" + name + ">";
  }
  list +=
      "<ref_type>7</ref_type><sex>2</sex><usertype>1</usertype></contact>"
      "<contact><vexoid>c2</vexoid></contact></contacts></Response>";
  struct Case {
    const char* name;
    std::string status;
    std::string document;
    bool bodiless;
    int wparam;
    int count;  // -1: no record
  };
  // A failure that brings a full list is reported like one without a body, -1 and no record. An
  // empty success is different from both: 0, but still no record.
  const Case cases[] = {
      {"a list", "0200", list, false, 0, 2},
      {"a failure with a list", "0500", list, false, -1, -1},
      {"a failure without a body", "0500", "", true, -1, -1},
      {"an empty 0200", "0200", "<Response/>", false, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bodiless) {
      const std::string header = "00000000" + c.status;
      answer(DmAnswer::bytes(kv::test::Bytes(header.begin(), header.end())));
    } else {
      answer(DmAnswer::response(c.status, c.document));
    }
    // Holds -2 until the list's event has been seen and -1 when it came without a record, so an
    // event that is missing cannot pass for an empty one.
    int count = -2;
    // Set anew in each round because it writes to the count of that round. The request goes out
    // with v19 and the reply carries v20, so the version in the record must be the reply's.
    sink.on_event([&](int code, int, std::intptr_t lParam) {
      if (code != EVENT_CONTACT_GET) return;
      const auto* info = reinterpret_cast<const t_ui_event_param_info*>(lParam);
      count = info != nullptr ? info->contact_count : -1;
      if (info == nullptr) return;
      EXPECT_STREQ(info->version, "v20");
      expect_contact_copy(info->contacts[0]);
      EXPECT_STREQ(info->contacts[1].vexoid, "c2");
    });
    const std::size_t from = sink.count();
    EXPECT_EQ(service_Contact_Get("v19"), -1);
    kv::test::SeenEvent seen;
    ASSERT_TRUE(sink.wait(EVENT_CONTACT_GET, &seen, std::chrono::seconds(20), from));
    EXPECT_EQ(seen.wParam, c.wparam);
    EXPECT_EQ(count, c.count);
    EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));
  }
}

// Runs eight contact calls against three replies, 24 combinations in all, to pin the wParam the
// user interface gets for a success, a failure with a document and a failure without one.
TEST_F(DmFacade, ContactStatusesBecomeTheirRowsWParam) {
  // Cannot be taken for a wanted result, since the wParams in this table are -1 and 0.
  constexpr int kNone = 1;  // no event at all
  struct Row {
    const char* name;
    std::function<void()> call;
    int event;
    // Not the same for the eight calls: the preference tree reports 0 groups on a failure, and the
    // photo id says nothing. A success gives 0 for each of them.
    int on_failure;
  };
  const Row rows[] = {
      {"points", [] { service_User_Integral("c"); }, EVENT_USER_INTEGRAL, -1},
      {"remark", [] { service_Contact_Remark("c", "r"); }, EVENT_CONTACT_REMARK, -1},
      {"list", [] { service_Contact_Get("v"); }, EVENT_CONTACT_GET, -1},
      {"one contact", [] { service_Contact_Info("c", "v"); }, EVENT_CONTACT_INFO, -1},
      {"delete", [] { service_Contact_Delete("c"); }, EVENT_CONTACT_DELETE, -1},
      {"search", [] { service_Contact_Search("k", 0, 5, 1); }, EVENT_CONTACT_SEARCH, -1},
      {"photo id", [] { service_Contact_Photoid_Get("c"); }, EVENT_CONTACT_PHOTOID_GET, kNone},
      {"preference tree", [] { service_ContactPreferTree_Get(); }, EVENT_CONTACT_PREFER_TREE, 0},
  };
  struct Status {
    const char* name;
    DmAnswer answer;
    bool failure;
  };
  // The header with status 500 and nothing after it, so a row must get its failure from the status
  // and not from a document that could not be read.
  const std::string bodiless = "000000000500";
  const Status statuses[] = {
      {"an empty 0200", DmAnswer::response("0200", "<Response/>"), false},
      {"0500 with a body", DmAnswer::response("0500", "<Response/>"), true},
      {"0500 without one", DmAnswer::bytes(kv::test::Bytes(bodiless.begin(), bodiless.end())),
       true},
  };
  for (const Status& status : statuses) {
    answer(status.answer);
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + ", " + status.name);
      const int want = status.failure ? row.on_failure : 0;
      const std::size_t from = sink.count();
      row.call();
      // Waits before the sink is looked at. For a call that should stay silent this is what makes
      // the check meaningful, as an event still on its way would not be in the count yet.
      EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));
      kv::test::SeenEvent seen;
      if (want == kNone) {
        EXPECT_EQ(sink.count(), from);
        continue;
      }
      ASSERT_TRUE(sink.wait(row.event, &seen, std::chrono::seconds(20), from));
      EXPECT_EQ(seen.wParam, want);
    }
  }
}

}  // namespace
