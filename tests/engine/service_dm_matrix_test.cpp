// Every data-management request of the facade against every kind of answer: a full
// 200, a failure status with and without a document, each status its result rule
// passes on, and a "0200" frame with nothing in it. The expected wParam and lParam
// follow from the interface's own rules, written out below, not from the handlers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dm/dm_chatroom.h"
#include "dm/dm_chatroom_current.h"
#include "dm/dm_chatroom_thread.h"
#include "dm/dm_core.h"
#include "dm/dm_http.h"
#include "dm/dm_server_cfg.h"
#include "engine/service_state.h"
#include "foundation/mem.h"
#include "kestrivox/kestrivox.h"
#include "support/dm_fake_server.h"
#include "support/engine_event_sink.h"
#include "support/http_peer.h"
#include "support/mc_cipher.h"
#include "support/room_query_server.h"
#include "tests/engine/dm_facade_fixture.h"

namespace {

using namespace std::chrono_literals;
using kv::test::DmAnswer;
using kv::test::DmFakeServer;
using kv::test::DmRequest;

// The account the facade is started with. Expected request trees further down are built from these
// two constants, so changing them here changes both sides together.
constexpr char kUser[] = "1000888";
constexpr char kPassword[] = "pw-m";

// How a result code becomes wParam, as the rules of the handlers' table read.
enum class Rule { R0, RU, RP, RG, RN, RC, RR, RA, Subscribe, Unsubscribe, Zero };

// Works out the expected wParam from the rule and the code that code_of() gives. It is kept apart
// from the handlers on purpose, as a second statement of the same rules. A new passed status has
// to be added here and in passed_by(), or the matrix will not try it.
int wparam_of(Rule rule, int code) {
  // Success is 0 whatever the rule. A successful subscription reports 1 instead, and the matrix
  // test puts that in itself after calling this function.
  if (code == 0) return 0;
  // For rules that hand a status through unchanged: a listed code comes back as it is, any other
  // becomes -1. Under RG, for example, 456 stays 456 and 500 gives -1.
  const auto pass = [code](std::initializer_list<int> passed) {
    for (int p : passed)
      if (p == code) return code;
    return -1;
  };
  switch (rule) {
    case Rule::RU:
      // These statuses are translated, not passed through: 431 and 432 share 3, 485 gives 8, and a
      // plain 500 gives -1.
      return code == 431 || code == 432 ? 3 : code == 485 ? 8 : -1;
    case Rule::RP:
      // Three statuses with a number of their own each: 433 becomes 4, 434 becomes 6 and 455
      // becomes 7.
      return code == 433 ? 4 : code == 434 ? 6 : code == 455 ? 7 : -1;
    case Rule::RG:
      return pass({201, 456});
    case Rule::RN:
      return pass({451});
    case Rule::RC:
      return pass({444, 445, 446, 447, 450});
    case Rule::RR:
      return pass({444, 445, 446, 447});
    case Rule::RA:
      return pass({444});
    case Rule::Unsubscribe:
      // Every failed unsubscription gives -2, which tells it from a failed subscription with its
      // -1. Both answer under the same event code.
      return -2;
    case Rule::Zero:
      // The one row with this rule raises nothing on failure, so in the matrix the 0 is compared
      // for its successful answer only.
      return 0;
    default:
      // R0 and Subscribe end here: they have no statuses of their own, so any failure is -1.
      return -1;
  }
}

// The statuses a rule passes on, each tried on its own.
std::vector<int> passed_by(Rule rule) {
  // Mirrors the cases of wparam_of(). The matrix sends one extra answer for each status listed
  // here; a rule with an empty list is tried with the common answers alone.
  switch (rule) {
    case Rule::RU:
      return {431, 432, 485};
    case Rule::RP:
      return {433, 434, 455};
    case Rule::RG:
      return {201, 456};
    case Rule::RN:
      return {451};
    case Rule::RC:
      return {444, 445, 446, 447, 450};
    case Rule::RR:
      return {444, 445, 446, 447};
    case Rule::RA:
      return {444};
    default:
      return {};
  }
}

// How the request's family judges a status other than 200.
enum class OnStatus {
  status,       // the code is the status, the document is not read
  one,          // the code is 1, the document is not read
  status_info,  // the code is the status; an "info" makes it 1
  info,         // the document is read; the code stays 0 unless an "info" makes it 1
};

// When the event carries a record: always; on success only; when what it copies came
// (from the request: every answer; from the reply: the 200 only; from the document:
// whenever one came); never; or a plain integer.
enum class Carries { always, success, request, reply, document, none, integer };

// What the export answers: the request id, -1 for a started request, 0 whatever
// happened, nothing at all.
enum class Returns { id, submitted, zero, none };

// Names the server that must receive the request. DmService::at() turns it into the fixture's
// server object.
enum class At { centre, server, web };

// One request of the facade with everything needed to judge it: how to call it, where and under
// which code it must arrive, and how its event must look. The rule and on_status together give the
// wParam, and carries says when a record comes with it.
struct Row {
  // Also the source of the test's name, so it must be unique in the table and hold just letters,
  // digits and spaces; the spaces become underscores at the instantiation.
  const char* name;
  std::function<int()> call;
  Returns returns;
  At at;
  // The four-digit request code the server must see, compared as text with its leading zeros.
  const char* code;
  int event;  // 0: not judged here (its slot has tests of its own, or none)
  Rule rule;
  OnStatus on_status;
  Carries carries;
  // Sent with failure statuses as well as with the 200. A handler that made a success record from
  // a failure's document would therefore be noticed.
  std::string full;               // the 200's document
  long integer = 0;               // Carries::integer: the value on every answer
  bool raised_on_failure = true;  // false: a failure raises nothing
};

// GoogleTest finds this overload by its name and uses it to print a row in its messages. Without
// it the row would be printed as raw bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

std::string doc(const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Response>" + inner + "</Response>\n";
}
// A document with a root and nothing inside. It still counts as parsed, unlike the answers of
// bodiless(), so a family that judges by the status sees the status here and not a failed
// exchange.
const std::string kEmptyDoc = doc("");

// Wraps an export that returns nothing so that it fits Row::call. The 0 is the value the matrix
// expects for Returns::none.
int none(std::function<void()> call) {
  call();
  return 0;
}

// The record is static, so the pointer stays good after the return and the captureless lambdas of
// the table can use it. The fields point at string literals with their const cast away; code under
// test may read them but must not write to them.
t_ui_user* user_record() {
  static t_ui_user user{};
  user.vexoid = const_cast<char*>("v0");
  user.user = const_cast<char*>("u0");
  user.password = const_cast<char*>("p0");
  user.name = const_cast<char*>("n0");
  return &user;
}

// Builds one room with one member. Both are static because the room points at the member and the
// caller gets a pointer to the room. The room's id and name are arrays inside the record and are
// copied in, while the member's fields point at literals that must not be written to.
t_ui_chatroom_member_info* room_record() {
  static t_ui_chatroom_members member{};
  member.vexo_id = const_cast<char*>("m1");
  member.user_name = const_cast<char*>("N1");
  member.cuser_type = 2;
  static t_ui_chatroom_member_info room{};
  std::strcpy(room.room_id, "R63");
  std::strcpy(room.room_name, "name");
  room.memberMax = 10;
  room.chatroom_members = &member;
  room.chatroom_members_count = 1;
  return &room;
}

// clang-format off
std::vector<Row> rows() {
  using R = Rule;
  using S = OnStatus;
  using C = Carries;
  // The columns follow the fields of Row in order, and the last two are left out where their
  // defaults fit. The setting row ends in -4, the integer its event must carry on every answer;
  // the room members row ends in 0 and false because its failures raise no event. The password row
  // sets the password the account already has.
  return {
    {"register", [] { return service_UserInfo_Register(user_record(), "mk"); }, Returns::id, At::centre, "0201", EVENT_USERINFO_REGISTER, R::R0, S::status, C::success, doc("<vexoid>v0</vexoid><password>p0</password>")},
    {"unregister", [] { return service_UserInfo_Unregister("v1", "p1"); }, Returns::id, At::centre, "0002", EVENT_USERINFO_UNREGISTER, R::R0, S::status, C::none, kEmptyDoc},
    {"account check", [] { return service_UserInfo_AccountCheck("imsi"); }, Returns::id, At::centre, "0100", EVENT_USERINFO_ACCOUNT_CHECK, R::R0, S::status, C::success, doc("<vexoid>v6</vexoid><flag>1</flag>")},
    {"user get", [] { return service_UserInfo_Get("3"); }, Returns::id, At::server, "0010", EVENT_USERINFO_GET, R::R0, S::status, C::success, doc("<vexoid>v2</vexoid>")},
    {"setting", [] { return service_UserInfo_Setting(-4); }, Returns::id, At::server, "0208", EVENT_USERINFO_SETTING, R::R0, S::status, C::integer, kEmptyDoc, -4},
    {"update", [] { return service_UserInfo_Update(user_record()); }, Returns::id, At::server, "0011", EVENT_USERINFO_UPDATE, R::R0, S::status, C::success, kEmptyDoc},
    {"user id", [] { return service_UserInfo_GetVexoid("name", "pw"); }, Returns::id, At::centre, "0109", EVENT_USERINFO_GET_VEXOID, R::RU, S::status, C::success, doc(std::string("<vexoid>") + kUser + "</vexoid>")},
    {"register by phone", [] { return service_UserInfo_RegisterByPhoneNumber("ph", "dn", "tc", "pw", "mk"); }, Returns::id, At::centre, "0105", EVENT_USERINFO_REGISTER_BY_PHONE, R::RP, S::status, C::reply, doc("<vexoid>v9</vexoid>")},
    {"recovery", [] { return service_UserInfo_GetbackAccountByPhoneNumber("v", "ph", "tc", "np"); }, Returns::id, At::centre, "0104", EVENT_USERINFO_GETBACK_ACCOUNT, R::RP, S::status, C::success, doc("<vexoid_count>2</vexoid_count><vexoids><vexoid>a</vexoid><vexoid>b</vexoid></vexoids>")},
    {"temporary code", [] { return service_UserInfo_GenerateTempCode_ByPhoneNumber("ph"); }, Returns::id, At::centre, "0102", EVENT_USERINFO_GENERATE_TEMPCODE, R::R0, S::status, C::none, kEmptyDoc},
    {"bind", [] { return service_UserInfo_BindPhoneNumTempCode("ph"); }, Returns::id, At::server, "0202", EVENT_USERINFO_BIND_PHONE_TEMPCODE, R::R0, S::status, C::none, kEmptyDoc},
    {"phone number", [] { return service_UserInfo_Update_PhoneNum("ph", "tc", "np"); }, Returns::id, At::server, "0204", EVENT_USERINFO_UPDATE_PHONENUM, R::R0, S::status, C::none, kEmptyDoc},
    {"password", [] { return service_UserInfo_SetPassword(kUser, kPassword, kPassword); }, Returns::id, At::server, "0103", EVENT_USERINFO_SET_PASSWORD, R::R0, S::status, C::none, kEmptyDoc},
    {"hobbies", [] { return service_UserInfo_TagsHobby(); }, Returns::id, At::server, "0210", EVENT_USERINFO_TAGS_HOBBY, R::R0, S::one, C::always, doc("<hobby_count>1</hobby_count><hobby_list><hobby>golf</hobby></hobby_list>")},
    {"trades", [] { return service_UserInfo_TagsTrade(); }, Returns::id, At::server, "0210", EVENT_USERINFO_TAGS_TRADE, R::R0, S::one, C::always, doc("<trade_count>1</trade_count><trade_list><trade>law</trade></trade_list>")},
    {"universities", [] { return service_UserInfo_TagsUniversitySearch("k", 1, 2); }, Returns::id, At::server, "0227", EVENT_USERINFO_TAGS_UNIVERSITY, R::R0, S::one, C::always, doc("<retrecordnum>1</retrecordnum><list><university>U</university></list>")},
    {"gift list", [] { return service_Gift_ListGet(); }, Returns::id, At::web, "0322", EVENT_GIFT_LIST_GET, R::RG, S::status, C::always, kEmptyDoc},
    {"gift send", [] { return service_Gift_Send("to", 1, 2, "R1", "c", 0); }, Returns::id, At::web, "0306", EVENT_GIFT_SEND, R::RG, S::status, C::always, kEmptyDoc},
    {"gift try", [] { return service_Gift_SendTry("to", "tn", 3); }, Returns::id, At::server, "0207", EVENT_GIFT_SEND_TRY, R::RG, S::status_info, C::always, doc("<tip>t</tip>")},
    {"gift top users", [] { return service_Gift_ListTopUser("v", 1, 5); }, Returns::id, At::web, "0307", EVENT_GIFT_LIST_TOP_USER, R::RG, S::status, C::always, kEmptyDoc},
    {"gift count", [] { return service_Gift_ListCount(); }, Returns::id, At::server, "0114", EVENT_GIFT_LIST_COUNT, R::RG, S::status, C::always, kEmptyDoc},
    {"gifts received", [] { return service_Gift_ListRecordRecv(1, 2, 3); }, Returns::id, At::web, "0308", EVENT_GIFT_LIST_RECORD_RECV, R::RG, S::status, C::always, kEmptyDoc},
    {"gifts sent", [] { return service_Gift_ListRecordSent(1, 2, 3); }, Returns::id, At::web, "0309", EVENT_GIFT_LIST_RECORD_SENT, R::RG, S::status, C::always, kEmptyDoc},
    {"messages", [] { return service_Message_Get(); }, Returns::id, At::server, "0209", 0, R::R0, S::one, C::none, kEmptyDoc},
    {"notices", [] { return service_Notice_Get(); }, Returns::id, At::server, "0093", EVENT_NOTICE_GET, R::R0, S::one, C::success, doc("<noticecount>1</noticecount><noticelist><notice><content>c</content><cdate>2024-01-02 10:11</cdate></notice></noticelist>")},
    {"location", [] { return service_Location_Report(7, "1.5", "2.5"); }, Returns::id, At::server, "0203", 0, R::R0, S::status, C::none, kEmptyDoc},
    {"recommended rooms", [] { return service_ChatRooms_Recommend_Get(); }, Returns::submitted, At::server, "0078", EVENT_CHATROOMS_RECOMMEND_GET, R::R0, S::info, C::document, doc("<version>2</version><record_num>1</record_num><chatrooms><c><croomid>R45</croomid></c></chatrooms>")},
    // The service is asked for the inverse, and the event reports the inverse of that.
    {"recommend allow", [] { return service_ChatRooms_Recommend_Allow(1); }, Returns::submitted, At::server, "0081", EVENT_CHATROOMS_RECOMMEND_ALLOW, R::R0, S::status, C::integer, kEmptyDoc, 1},
    {"recommend refuse", [] { return service_ChatRooms_Recommend_Allow(0); }, Returns::submitted, At::server, "0081", EVENT_CHATROOMS_RECOMMEND_ALLOW, R::R0, S::status, C::integer, kEmptyDoc, 0},
    {"room tree", [] { return service_ChatRooms_Tree_Get(); }, Returns::submitted, At::server, "0079", EVENT_CHATROOMS_TREE_GET, R::R0, S::info, C::document, doc("<version>3</version><list_num>1</list_num><lists><list><title>T</title><record_num>1</record_num><chatrooms><c><croomid>R47</croomid></c></chatrooms></list></lists>")},
    {"room members", [] { return service_ChatRoom_Members_Get("R58", 2); }, Returns::id, At::server, "0271", EVENT_CHATROOMS_MEMBER_GET, R::Zero, S::one, C::success, doc("<version>3</version><croomtype>1</croomtype>"), 0, false},
    {"room search", [] { return service_chat_room_search("k", 1, 2, 3, 4); }, Returns::id, At::server, "0044", EVENT_CHATROOM_SEARCH, R::R0, S::info, C::document, doc("<version>4</version><retrecordnum>1</retrecordnum><chatrooms><c><croomid>R51</croomid></c></chatrooms>")},
    {"subscribe", [] { return service_chat_room_subscript("R52", 1); }, Returns::id, At::server, "0045", EVENT_CHATROOM_SUBSCRIPT, R::Subscribe, S::status, C::request, kEmptyDoc},
    {"unsubscribe", [] { return service_chat_room_subscript("R52", 0); }, Returns::id, At::server, "0045", EVENT_CHATROOM_SUBSCRIPT, R::Unsubscribe, S::status, C::request, kEmptyDoc},
    {"confirm", [] { return service_chat_room_confrim(1, "m", "R55", "c"); }, Returns::id, At::server, "0042", EVENT_CHATROOM_CONFRIM, R::R0, S::status, C::request, kEmptyDoc},
    {"apply", [] { return service_chat_room_apply("R53", "c"); }, Returns::id, At::server, "0041", EVENT_CHATROOM_APPLY, R::RA, S::status, C::request, kEmptyDoc},
    {"exit", [] { return service_chat_room_exit("R54"); }, Returns::id, At::server, "0043", EVENT_CHATROOM_EXIT, R::R0, S::status, C::request, kEmptyDoc},
    // A failure's text, or the room: one of the two always comes here.
    {"modify", [] { return service_chat_room_modify(1, "m", "R56"); }, Returns::id, At::server, "0046", EVENT_CHATROOM_MODIFY, R::R0, S::info, C::request, kEmptyDoc},
    {"board", [] { return service_chat_room_thread_get("R59", 4); }, Returns::id, At::server, "0094", EVENT_CHATROOM_THREAD_GET, R::R0, S::status, C::always, kEmptyDoc},
    {"board post", [] { return service_chat_room_thread_put("R60", "c"); }, Returns::id, At::server, "0091", EVENT_CHATROOM_THREAD_PUT, R::R0, S::status, C::request, kEmptyDoc},
    {"photo change", [] { return none([] { service_resource_photo_change("p24"); }); }, Returns::none, At::web, "0315", EVENT_RESOURCE_PHOTO_CHANGE, R::R0, S::status, C::always, kEmptyDoc},
    {"resource remove", [] { return service_resource_remove(2, "x25"); }, Returns::id, At::web, "0314", EVENT_RESOURCE_REMOVE, R::R0, S::status, C::always, kEmptyDoc},
    {"resource list", [] { return service_resource_list_get(2); }, Returns::id, At::web, "0313", EVENT_RESOURCE_LIST_GET, R::R0, S::status, C::always, kEmptyDoc},
    {"hit top", [] { return service_resource_list_hit_top(1, 2, 1); }, Returns::id, At::web, "0321", EVENT_RESOURCE_LIST_HIT_TOP, R::R0, S::status, C::always, kEmptyDoc},
    {"hit mine", [] { return service_resource_list_hit_mine(1, "r", 1); }, Returns::id, At::web, "0321", EVENT_RESOURCE_LIST_HIT_MINE, R::R0, S::status, C::always, kEmptyDoc},
    {"note list", [] { return service_res_note_list_get(1, "r", 0, 5); }, Returns::id, At::web, "0316", EVENT_RES_NOTE_LIST_GET, R::R0, S::status, C::always, kEmptyDoc},
    {"score", [] { return service_res_note_score(1, "r", "5", "c"); }, Returns::id, At::web, "0318", EVENT_RES_NOTE_SCORE, R::RN, S::status, C::always, kEmptyDoc},
    {"comment", [] { return service_res_note_comment(1, "r", "c"); }, Returns::id, At::web, "0318", EVENT_RES_NOTE_COMMENT, R::RN, S::status, C::always, kEmptyDoc},
    {"reply", [] { return service_res_note_reply(1, "r", "n", "c"); }, Returns::id, At::web, "0318", EVENT_RES_NOTE_REPLY, R::RN, S::status, C::always, kEmptyDoc},
    {"note remove", [] { return service_res_note_remove(1, "r", "n", "rp"); }, Returns::id, At::web, "0317", EVENT_RES_NOTE_REMOVE, R::R0, S::status, C::always, kEmptyDoc},
    {"news", [] { return service_my_news(0, 5); }, Returns::id, At::server, "0206", EVENT_MY_NEWS, R::R0, S::status, C::always, kEmptyDoc},
    {"version", [] { return service_Version_Check("v", "p", "t", "1.0"); }, Returns::id, At::server, "0030", EVENT_VERSION_CHECK, R::R0, S::one, C::success, doc("<flag>1</flag><url>http://u</url><version>2.0</version>")},
    {"private create", [] { return service_chat_room_private_create(room_record(), "c"); }, Returns::zero, At::web, "0301", EVENT_CHATROOM_PRIVATE_CREATE, R::RC, S::status, C::request, kEmptyDoc},
    {"private update", [] { return service_chat_room_private_update(room_record()); }, Returns::zero, At::web, "0302", EVENT_CHATROOM_PRIVATE_UPDATE, R::RR, S::status, C::request, kEmptyDoc},
    {"private add", [] { return service_chat_room_private_member_add(room_record()); }, Returns::zero, At::web, "0303", EVENT_CHATROOM_PRIVATE_MEMBER_ADD, R::RR, S::status, C::request, kEmptyDoc},
    {"private remove", [] { return service_chat_room_private_member_del(room_record()); }, Returns::zero, At::web, "0303", EVENT_CHATROOM_PRIVATE_MEMBER_DEL, R::RR, S::status, C::request, kEmptyDoc},
    {"private setting", [] { return service_chat_room_private_setting_get("R66"); }, Returns::zero, At::web, "0304", EVENT_CHATROOM_PRIVATE_SETTING, R::R0, S::status, C::request, kEmptyDoc},
  };
}
// clang-format on

// One kind of answer and the code the request's family makes of it.
struct Answer {
  std::string name;
  DmAnswer answer;
  bool ok;      // a 200 with its document
  int status;   // the frame's status
  bool parsed;  // a document came
  bool info;    // it holds an "info"
};

// The status is padded to four digits, so 500 goes out as "0500" and 200 as "0200". The info flag
// is not derived from the document: the caller must set it exactly when the text holds an "info",
// or code_of() will expect the wrong code.
Answer with_document(int status, const std::string& document, bool info = false) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%04d", status);
  return {std::string(digits) + (info ? " with its reason" : " with a document"),
          DmAnswer::response(digits, document),
          status == 200,
          status,
          true,
          info};
}

// Builds the bare frame by hand: eight '0' characters and the four status digits, twelve bytes
// with no document behind them. Even "0200" is marked as not ok here, since a success without its
// document counts as a failed exchange.
Answer bodiless(const char* status) {
  const std::string header = std::string("00000000") + status;
  return {std::string(status) + " alone",
          DmAnswer::bytes(kv::test::Bytes(header.begin(), header.end())),
          false,
          std::atoi(status),
          false,
          false};
}

// Predicts the result code of an answer, and the order of the tests matters. "0200 alone" is not
// ok and has no document, so it gives 1 before the family is looked at. A 500 with a document
// gives 500, 1 or 0 depending on the family.
int code_of(const Row& row, const Answer& a) {
  if (a.ok) return 0;
  if (!a.parsed) return 1;  // no document: the exchange failed
  switch (row.on_status) {
    case OnStatus::status:
      return a.status;
    case OnStatus::one:
      return 1;
    case OnStatus::status_info:
      // With a reason in the document the status is lost: a 500 with an "info" gives 1, the same
      // 500 without it gives 500. Under the RG rule both end up as a wParam of -1.
      return a.info ? 1 : a.status;
    case OnStatus::info:
      // The status plays no part here. A 500 whose document has no "info" is reported like a
      // success, so the matrix expects wParam 0 for it.
      return a.info ? 1 : 0;
  }
  // Ends the function for a value outside the enumeration; the four named values all return inside
  // the switch.
  return 1;
}

// The service at the fake servers (the centre, the data-management server, the web
// address, the media dispatch server and, at 127.0.0.2 on its port, the current room's
// media server), the facade's handlers registered, logged in.
class DmService : public ::testing::Test {
 protected:
  void SetUp() override {
    // The room's media server needs a second loopback address on the dispatch server's port. If it
    // cannot be had, the fatal assertion ends SetUp and GoogleTest skips the test body, which
    // would otherwise wait for queries that cannot arrive.
    ASSERT_TRUE(room_media.ok()) << "127.0.0.2 must be a loopback address";
    kv::test::start_dm_facade(centre.port(), server.port(), web.url(), kUser, kPassword);
    // Points the media dispatch at the local server. The configuration stores its fields as text,
    // so the port is converted first.
    kv::dm::server_cfg_store(kv::dm::ServerField::mdsc_ip, "127.0.0.1");
    kv::dm::server_cfg_store(kv::dm::ServerField::mdsc_port,
                             std::to_string(dispatch.port()).c_str());
    // Makes kRoom the current room and names its media server's address, which lets a query for
    // this room go there without a question to the dispatch server.
    dm_ChatRooms_Set_CurrentRoomIdAndIp(kRoom, "127.0.0.2");
    // The handler table is copied under the facade's lock. Tests can then call a handler directly
    // through the copy, without holding the lock during the call.
    std::lock_guard lock(kv::engine::facade_lock());
    handlers = kv::engine::facade_state().dm_handlers;
  }
  void TearDown() override { kv::test::stop_dm_facade(); }
  // Returns a reference to the fixture's own server, so scripts set and requests read through it
  // are those of the running test.
  DmFakeServer& at(At where) {
    return where == At::centre ? centre : where == At::server ? server : web;
  }
  // Requests of the call under test: the contact-notification poller that a
  // user-information answer starts asks on its own.
  std::vector<DmRequest> asked(At where) {
    // Works on a copy, so the filter leaves the server's own record as it is. Counts taken through
    // this method must be compared with counts from this method: a poll that arrives between two
    // plain readings would add one.
    std::vector<DmRequest> all = at(where).requests();
    std::erase_if(all, [](const DmRequest& r) { return r.code == "0006"; });
    return all;
  }

  static constexpr char kRoom[] = "R49";
  // The order of these members matters. room_media is built with the port of dispatch, so dispatch
  // has to come first; and the sink comes last, so it is the first to be destroyed.
  DmFakeServer centre;
  DmFakeServer server;
  DmFakeServer web{DmFakeServer::Mode::http};
  kv::test::RoomQueryServer dispatch{"127.0.0.1", 0};
  kv::test::RoomQueryServer room_media{"127.0.0.2", dispatch.port()};
  t_dm_callbacks handlers{};
  kv::test::EventSink sink;
};

// Joins the fixture with a Row as parameter. GoogleTest builds a new fixture for each row, so rows
// share no server records and no sink.
class DmMatrix : public DmService, public ::testing::WithParamInterface<Row> {};

TEST_P(DmMatrix, EveryAnswerGivesTheRowsWParamAndRecord) {
  const Row& row = GetParam();
  // Failures first: a 200 may fill a cache that later calls are answered from.
  std::vector<Answer> answers = {with_document(500, row.full), bodiless("0500"), bodiless("0200")};
  // These two families look inside a failure's document, so they get one more answer: the same
  // 500, this time with a reason in it.
  if (row.on_status == OnStatus::status_info || row.on_status == OnStatus::info) {
    answers.push_back(with_document(500, doc("<info>no right</info>"), true));
  }
  // A rule's own statuses come on top of the common answers. The user id row, with three statuses
  // under RU, is tried with seven: a 500 with a document, two bare frames, 431, 432, 485 and the
  // final 200.
  for (int status : passed_by(row.rule)) answers.push_back(with_document(status, row.full));
  answers.push_back(with_document(200, row.full));

  for (const Answer& a : answers) {
    SCOPED_TRACE(a.name);
    // All three servers give the same answer. A request sent to the wrong one is then still
    // answered, and the mistake shows as a missing request at the expected server instead of a
    // timeout.
    for (DmFakeServer* s : {&centre, &server, &web}) {
      s->set_script([answer = a.answer](const DmRequest&) { return answer; });
    }
    // An account a previous answer adopted goes back to the fixture's.
    dm_set_account(kUser, kPassword);
    // Requests and events pile up over the answers of a row. These two marks separate what the
    // coming call causes from what earlier ones left.
    const std::size_t before = asked(row.at).size();
    const std::size_t from = sink.count();
    const int result = row.call();
    // The immediate result depends on the export alone and is the same for good and bad answers,
    // because the outcome is reported later by the event.
    switch (row.returns) {
      case Returns::id:
        EXPECT_GT(result, 0);
        break;
      case Returns::submitted:
        EXPECT_EQ(result, -1);
        break;
      case Returns::zero:
      case Returns::none:
        EXPECT_EQ(result, 0);
        break;
    }
    // Everything below is read after the runners have come to rest. That is what makes "no event"
    // and "exactly one request" meaningful; an earlier look could miss a late one.
    ASSERT_TRUE(kv::dm::runners_wait_idle(20s));
    const std::vector<DmRequest> got = asked(row.at);
    // One call must make one request, also after a failure, so a silent retry would be caught. The
    // assertion is fatal because the next line reads the last element.
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back().code, row.code);
    // Rows without an event of their own stop here, having shown the right return value, the right
    // server and the right request code.
    if (row.event == 0) continue;

    const int code = code_of(row, a);
    const std::vector<kv::test::SeenEvent> all = sink.events();
    std::vector<kv::test::SeenEvent> seen;
    for (std::size_t i = from; i < all.size(); ++i) {
      // Keeps the new events of this row's code. A call may raise others on the side, and those
      // are not judged here.
      if (all[i].code == row.event) seen.push_back(all[i]);
    }
    // For requests that stay silent on failure, an event of this code would be the error. There is
    // then no wParam or record to check, so the next answer follows.
    if (code != 0 && !row.raised_on_failure) {
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_EQ(seen.size(), 1u);
    const kv::test::SeenEvent& e = seen[0];
    int want = wparam_of(row.rule, code);
    // Success has two faces under one event code: 1 for a subscription and 0 for an
    // unsubscription. The second is what wparam_of() already gave.
    if (row.rule == Rule::Subscribe && code == 0) want = 1;
    EXPECT_EQ(e.wParam, want);
    switch (row.carries) {
      case Carries::always:
      case Carries::request:
        // What the request brought is known whatever the reply says, so such a record must be
        // there on failures too, just as for the rows that send one in any case.
        EXPECT_TRUE(e.has_payload);
        break;
      case Carries::success:
      case Carries::reply:
        // Judged by the code and not by the status. The two bare frames have code 1, so no record
        // may come with them, not even with "0200".
        EXPECT_EQ(e.has_payload, code == 0);
        break;
      case Carries::document:
        // Here the record depends on the document alone. It must come with a 500 that has a
        // document or a reason, and must be missing for the bare frames.
        EXPECT_EQ(e.has_payload, a.parsed);
        break;
      case Carries::none:
        EXPECT_FALSE(e.has_payload);
        break;
      case Carries::integer:
        // The sink keeps a printed form of the event, and for these rows it must be the integer
        // itself: "-4" for the setting row, after a failure as well as after a success.
        EXPECT_EQ(e.line, std::to_string(row.integer));
        break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, DmMatrix, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& row) {
                           // GoogleTest allows letters, digits and underscores in a parameter's
                           // name, so "gift top users" becomes "gift_top_users" and can be picked
                           // by a filter under that name.
                           std::string name = row.param.name;
                           for (char& c : name)
                             if (c == ' ') c = '_';
                           return name;
                         });

// ---- gates: the slots that wait for a logged-in user or a running service

t_dm_error ok() { return t_dm_error{0, 0, nullptr}; }

// One handler to be called directly with a result, together with the gate that guards it. The
// number in each name is the handler's slot.
struct GateCase {
  const char* name;
  bool dm_gate;  // false: the logged-in gate
  int event;     // what the result raises once the gate is open
  std::function<void(const t_dm_callbacks&)> call;
};

// The results are made by hand and given to the handlers directly, so no request has to succeed
// while a gate is closed. The records are static for two reasons: the lambdas of the table capture
// nothing and can still name them, and the same records serve both the closed and the open call.
TEST_F(DmService, ClosedGatesRaiseNothingAndKeepNothing) {
  static char id[] = "R1", text[] = "t", url[] = "http://h/a.jpg", body[] = "B";
  static unsigned char bytes[2] = {1, 2};
  static t_dm_room_online online[1] = {{"R1", 3}};
  static t_dm_online_member members[1] = {{"m1", "n1", 0, 0, 0}};
  static t_dm_chatroom_thread threads[1] = {};
  threads[0].owner_vexoid = text;
  threads[0].content = text;
  // The room has a picture of two bytes, so a closed gate is also tested with a record that has
  // something to copy.
  static t_dm_chatroom listed[1] = {};
  listed[0].croomid = id;
  listed[0].photo_data = bytes;
  listed[0].photo_len = 2;
  static t_dm_chatroom_list list{0, text, 1, listed, 5};
  static t_dm_chatroom_tree tree{1, &list, 6};
  static t_dm_chatroom_member member{2, id, text, text, 1};
  static t_dm_chatroom_info room{};
  std::strcpy(room.room_id, "R1");
  // With this op_type the row of slot 65 expects the event for an added member.
  room.op_type = 1;
  room.photo_data = bytes;
  room.photo_len = 2;
  room.member_count = 1;
  room.chatroom_members = &member;
  static t_dm_http_task image{};
  // The transfer's direction decides the expected event: this one is a download and goes with
  // EVENT_IMAGE_DOWNLOAD, while the resource below has isUpload 1 and goes with
  // EVENT_RESOURCE_UPLOAD.
  image.isUpload = 0;
  image.url = url;
  image.file_name = text;
  image.response = body;
  image.response_len = 1;
  static t_dm_http_task resource{};
  resource.isUpload = 1;
  resource.resid = id;
  resource.data = bytes;
  resource.len = 2;
  // clang-format off
  const GateCase cases[] = {
      {"45 recommended rooms", false, EVENT_CHATROOMS_RECOMMEND_GET, [](const t_dm_callbacks& h) { h.On_ChatRoomRecommendGet(ok(), &list); }},
      {"46 recommend allow", false, EVENT_CHATROOMS_RECOMMEND_ALLOW, [](const t_dm_callbacks& h) { h.On_ChatRoomRecommendAllow(ok(), 0); }},
      {"47 room tree", false, EVENT_CHATROOMS_TREE_GET, [](const t_dm_callbacks& h) { h.On_ChatRoomTreeGet(ok(), &tree); }},
      {"48 rooms online", false, EVENT_CHATROOMS_STATE_MULTI, [](const t_dm_callbacks& h) { h.On_ChatRoomsOnline(ok(), online, 1); }},
      {"49 members online", false, EVENT_CHATROOMS_STATE_ONE, [](const t_dm_callbacks& h) { h.On_ChatRoomMembersOnline(ok(), kRoom, members, 1); }},
      {"51 room search", false, EVENT_CHATROOM_SEARCH, [](const t_dm_callbacks& h) { h.On_ChatRoomSearch(ok(), &list); }},
      {"52 subscribe", false, EVENT_CHATROOM_SUBSCRIPT, [](const t_dm_callbacks& h) { h.On_ChatRoomSubscript(ok(), id, 1); }},
      {"53 apply", false, EVENT_CHATROOM_APPLY, [](const t_dm_callbacks& h) { h.On_ChatRoomApply(ok(), id); }},
      {"54 exit", false, EVENT_CHATROOM_EXIT, [](const t_dm_callbacks& h) { h.On_ChatRoomExit(ok(), id); }},
      {"55 confirm", false, EVENT_CHATROOM_CONFRIM, [](const t_dm_callbacks& h) { h.On_ChatRoomConfirm(ok(), id); }},
      {"56 modify", false, EVENT_CHATROOM_MODIFY, [](const t_dm_callbacks& h) { h.On_ChatRoomModify(ok(), id); }},
      {"58 members", false, EVENT_CHATROOMS_MEMBER_GET, [](const t_dm_callbacks& h) { h.On_ChatRoomMembersGet(ok(), &room); }},
      {"59 board", false, EVENT_CHATROOM_THREAD_GET, [](const t_dm_callbacks& h) { h.On_ChatRoomThreadGet(ok(), id, threads, 1, 2); }},
      {"60 board post", false, EVENT_CHATROOM_THREAD_PUT, [](const t_dm_callbacks& h) { h.On_ChatRoomThreadPut(ok(), id); }},
      {"63 private create", false, EVENT_CHATROOM_PRIVATE_CREATE, [](const t_dm_callbacks& h) { h.On_ChatRoomPrivateCreate(ok(), &room); }},
      {"64 private update", false, EVENT_CHATROOM_PRIVATE_UPDATE, [](const t_dm_callbacks& h) { h.On_ChatRoomPrivateUpdate(ok(), &room); }},
      {"65 private member", false, EVENT_CHATROOM_PRIVATE_MEMBER_ADD, [](const t_dm_callbacks& h) { h.On_ChatRoomPrivateMember(ok(), &room); }},
      {"66 private setting", false, EVENT_CHATROOM_PRIVATE_SETTING, [](const t_dm_callbacks& h) { h.On_ChatRoomPrivateSetting(ok(), &room); }},
      {"61 picture", true, EVENT_IMAGE_DOWNLOAD, [](const t_dm_callbacks& h) { h.On_ImageTransfer(ok(), &image); }},
      {"62 resource", true, EVENT_RESOURCE_UPLOAD, [](const t_dm_callbacks& h) { h.On_ResourceTransfer(ok(), &resource); }},
  };
  // clang-format on
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Closed: the other gate open, so only the row's own one holds the result back.
    kv::engine::g_logged_in = c.dm_gate ? 1 : 0;
    kv::engine::g_dm_started = c.dm_gate ? 0 : 1;
    // Both marks are taken before the closed call. The block count shows that a result which is
    // held back leaves no copy behind.
    const std::int64_t live = kv::mem::live_blocks();
    const std::size_t before = sink.count();
    c.call(handlers);
    ASSERT_TRUE(kv::dm::runners_wait_idle(20s));
    // Compares the count of all events, not just those of the row's code, so any event at all from
    // a closed gate fails the test.
    EXPECT_EQ(sink.count(), before);
    EXPECT_EQ(kv::mem::live_blocks(), live);
    // Open: the same result reaches the user interface once (slot 49 goes on to ask
    // for the room's gifts, whose answer is another slot's).
    kv::engine::g_logged_in = 1;
    kv::engine::g_dm_started = 1;
    c.call(handlers);
    ASSERT_TRUE(kv::dm::runners_wait_idle(20s));
    const auto all = sink.events();
    // The mark from before the closed call still serves, because that call added nothing. Counting
    // by code leaves room for side events such as the one slot 49 leads to.
    EXPECT_EQ(std::count_if(all.begin() + static_cast<long>(before), all.end(),
                            [&](const kv::test::SeenEvent& e) { return e.code == c.event; }),
              1);
  }
  // Only the open slot 49 went on to ask for the gifts of its room.
  ASSERT_TRUE(room_media.wait_queries(1));
  const auto queries = room_media.queries();
  // The handler of slot 49 was called twice, once with its gate closed. A single query therefore
  // shows that the closed call asked for nothing.
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].code, "6008");
}

// ---- rows that act beyond their event

// An account result is the account of the next request; a failed one changes nothing.
TEST_F(DmService, TheAdoptedAccountIsTheOneTheNextRequestCarries) {
  struct Case {
    const char* name;
    std::function<int()> call;
    DmAnswer answer;
    int event;
    std::string next;  // the next request's account
  };
  // Static so that the captureless lambdas can use it. Its password differs from the fixture's,
  // which makes it visible in the next request which of the two was adopted.
  static t_ui_user user{};
  user.user = const_cast<char*>("u0");
  user.password = const_cast<char*>("typed-pw");
  // The account part of a request's tree as the facade starts with it. The refused cases expect it
  // unchanged.
  const std::string mine = std::string("vexoid=") + kUser + ";password=" + kPassword;
  // The cases come in pairs, a refusal and then a success of the same call. A looked-up user id
  // replaces the id alone: the next request carries v-look with the fixture's password, not the
  // "pw" given to the look-up.
  const Case cases[] = {
      {"registration refused", [] { return service_UserInfo_Register(&user, "mk"); },
       DmAnswer::response("0431", doc("<vexoid>v-new</vexoid>")), EVENT_USERINFO_REGISTER, mine},
      // The password is the record's: the one sent, since the reply has none.
      {"registration", [] { return service_UserInfo_Register(&user, "mk"); },
       DmAnswer::response("0200", doc("<vexoid>v-new</vexoid>")), EVENT_USERINFO_REGISTER,
       "vexoid=v-new;password=typed-pw"},
      {"user id refused", [] { return service_UserInfo_GetVexoid("name", "pw"); },
       DmAnswer::response("0432", doc("<vexoid>v-look</vexoid>")), EVENT_USERINFO_GET_VEXOID, mine},
      {"user id", [] { return service_UserInfo_GetVexoid("name", "pw"); },
       DmAnswer::response("0200", doc("<vexoid>v-look</vexoid>")), EVENT_USERINFO_GET_VEXOID,
       std::string("vexoid=v-look;password=") + kPassword},
      {"password refused", [] { return service_UserInfo_SetPassword(kUser, kPassword, "np"); },
       DmAnswer::response("0500", kEmptyDoc), EVENT_USERINFO_SET_PASSWORD, mine},
      {"password", [] { return service_UserInfo_SetPassword(kUser, kPassword, "np"); },
       DmAnswer::response("0200", kEmptyDoc), EVENT_USERINFO_SET_PASSWORD,
       std::string("vexoid=") + kUser + ";password=np"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The successful cases change the account, so both places that hold it, the settings and the
    // data-management side, are put back before each case. Otherwise a refusal could be judged
    // against the account an earlier case adopted.
    std::strcpy(servicePocSetting()->user_id, kUser);
    std::strcpy(servicePocSetting()->user_pwd, kPassword);
    dm_set_account(kUser, kPassword);
    for (DmFakeServer* at : {&centre, &server}) {
      // The follow-up request "0208" gets a plain success whatever the case answers, so a refusal
      // meant for the call under test does not reach it. The script refers to the case, which
      // lives in the table for the whole test.
      at->set_script([&c](const DmRequest& r) {
        return r.code == "0208" ? DmAnswer::response("0200", kEmptyDoc) : c.answer;
      });
    }
    const std::size_t from = sink.count();
    ASSERT_GT(c.call(), 0);
    ASSERT_TRUE(sink.wait(c.event, nullptr, 20s, from));
    // The follow-up must not start until the first result is fully handled, or it could go out
    // with the old account.
    ASSERT_TRUE(kv::dm::runners_wait_idle(20s));
    // The number of requests so far is also the index of the next one, which is how the follow-up
    // is picked out below.
    const std::size_t before = server.requests().size();
    ASSERT_GT(service_UserInfo_Setting(1), 0);
    ASSERT_TRUE(server.wait_requests(before + 1));
    ASSERT_TRUE(kv::dm::runners_wait_idle(20s));
    const DmRequest next = server.requests()[before];
    EXPECT_EQ(next.code, "0208");
    // The whole tree is compared. After the successful registration it reads
    // "mc=1;vexoid=v-new;password=typed-pw;DND=1", where DND is the 1 passed to the setting call.
    EXPECT_EQ(next.tree, "mc=1;" + c.next + ";DND=1");
  }
}

// A query's text field: the text, NUL-padded to its width.
void put_text(std::vector<std::uint8_t>& out, const std::string& text, std::size_t width) {
  // Adds exactly width bytes: "m2" in a field of 12 gives two letters and ten NULs. A text longer
  // than the field is cut off, with no NUL after it.
  for (std::size_t i = 0; i < width; ++i) {
    out.push_back(i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0);
  }
}

// The room's members from its media server, then their gifts asked of the same server
// for the room the members' answer named.
TEST_F(DmService, MembersOnlineThenTheirGiftsAtTheRoomsMediaServer) {
  // Plays the media server for both queries. "6002" gets the member list and any other code gets
  // the gifts; both replies open with the room in ten bytes, a zero byte and the number of
  // entries.
  room_media.set_script([](const kv::test::RoomQuery& q) {
    std::vector<std::uint8_t> rest;
    put_text(rest, kRoom, 10);
    rest.push_back(0);
    if (q.code != "6002") {
      // One member's gifts: id 7 and count 3, little-endian.
      rest.push_back(1);
      put_text(rest, "m2", 12);
      rest.insert(rest.end(), {7, 0, 0, 0, 3, 0, 0, 0});
      return kv::test::room_reply("6009", rest);
    }
    // Two members follow, each with an id of 12 bytes and a name of 20, so the entries take 64
    // bytes. The second name is empty and must still fill its field, or the reply would be too
    // short.
    rest.push_back(2);
    put_text(rest, "m1", 12);
    put_text(rest, "name1", 20);
    put_text(rest, "m2", 12);
    put_text(rest, "", 20);
    return kv::test::room_reply("6003", rest);
  });
  int members_seen = 0;
  int gifts_seen = 0;
  sink.on_event([&](int code, int wParam, std::intptr_t lParam) {
    // Other events may pass through the sink as well; only the two under test are counted and
    // read.
    if (code != EVENT_CHATROOMS_STATE_ONE && code != EVENT_CHATROOMS_GIFT) return;
    ++(code == EVENT_CHATROOMS_GIFT ? gifts_seen : members_seen);
    EXPECT_EQ(wParam, 0);
    const auto* r = reinterpret_cast<const t_ui_chat_info_one*>(lParam);
    // A fatal assertion inside the callback leaves the callback alone, not the test. It keeps a
    // null record from being read, and the failure is still recorded.
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->room_code, kRoom);
    if (code == EVENT_CHATROOMS_GIFT) {
      // The number of entries is settled before the first is indexed. The bytes 7, 0, 0, 0 and 3,
      // 0, 0, 0 of the reply must arrive as id 7 and count 3.
      ASSERT_EQ(r->count, 1);
      EXPECT_STREQ(r->members[0].vexoid, "m2");
      EXPECT_EQ(r->members[0].giftId, 7);
      EXPECT_EQ(r->members[0].giftCount, 3);
      return;
    }
    ASSERT_EQ(r->count, 2);
    EXPECT_STREQ(r->members[0].vexoid, "m1");
    EXPECT_STREQ(r->members[0].name, "name1");
    EXPECT_STREQ(r->members[1].vexoid, "m2");
  });
  service_ChatRoom_Members_Online_Get(kRoom);
  ASSERT_TRUE(sink.wait(EVENT_CHATROOMS_STATE_ONE));
  // The second query is sent by the handling of the first answer, so the test waits for it and
  // then for the runners to come to rest before it looks at any counter.
  ASSERT_TRUE(room_media.wait_queries(2));
  ASSERT_TRUE(kv::dm::runners_wait_idle(20s));
  EXPECT_EQ(members_seen, 1);
  // The gifts reach the user interface where the facade takes slot 50's results.
  EXPECT_EQ(gifts_seen, handlers.On_ChatRoomGift != nullptr ? 1 : 0);
  const auto queries = room_media.queries();
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0].code, "6002");
  EXPECT_EQ(queries[1].code, "6008");
  // The room travels in a field of ten bytes: "R49" and seven NULs. The comparison uses whole
  // strings with their NULs, so the padding is checked too.
  EXPECT_EQ(queries[1].id, std::string(kRoom) + std::string(10 - std::strlen(kRoom), '\0'));
  // The room is the current one and its address was set in SetUp, so nobody may ask the dispatch
  // server where it is.
  EXPECT_TRUE(dispatch.queries().empty());
}

// The gift requests of the web road as a stock HTTP server sees them: one multipart
// part "param" holding the enciphered frame.
TEST_F(DmService, WebGiftRequestsAtAnHttpServer) {
  kv::test::HttpPeer peer;
  ASSERT_TRUE(peer.ok());
  // From here on web requests go to this peer and not to the fixture's web server.
  kv::dm::server_cfg_store(kv::dm::ServerField::dm_web, peer.url("/dm").c_str());
  // The three fields that open the tree of each request below; the cases add what their own call
  // contributes.
  const std::string account = std::string("mc=1;vexoid=") + kUser + ";password=" + kPassword;
  struct Case {
    const char* name;
    std::function<int()> call;
    const char* code;
    std::string tree;
    int event;
  };
  // Nearly every argument has a number or text of its own, such as 31, 32 and 33, so two
  // parameters swapped on the way would show in the tree.
  const Case cases[] = {
      {"send", [] { return service_Gift_Send("to1", 11, 12, "R13", "c14", 1); }, "0306",
       account + ";toid=to1;toall=1;count=12;giftlevel=0;giftid=11;content=c14;croomid=R13",
       EVENT_GIFT_SEND},
      {"top users", [] { return service_Gift_ListTopUser("v2", 21, 22); }, "0307",
       account + ";toid=v2;giftid=21;count=22", EVENT_GIFT_LIST_TOP_USER},
      {"received", [] { return service_Gift_ListRecordRecv(31, 32, 33); }, "0308",
       account + ";giftid=31;begrecordnum=32;offrecordnum=33", EVENT_GIFT_LIST_RECORD_RECV},
      {"sent", [] { return service_Gift_ListRecordSent(41, 42, 43); }, "0309",
       account + ";giftid=41;begrecordnum=42;offrecordnum=43", EVENT_GIFT_LIST_RECORD_SENT},
      {"catalogue", [] { return service_Gift_ListGet(); }, "0322", account, EVENT_GIFT_LIST_GET},
  };
  // The peer's script is text, so the binary reply frame is written as hex behind the word "hex"
  // and the status, with tabs between them.
  const std::string answer =
      "hex\t200\t" + kv::test::to_hex(kv::test::dm_reply_frame("0200", kEmptyDoc));
  // The index is needed because the peer keeps all requests it has seen: after case i there must
  // be i + 1, and the newest is at i.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    peer.script({answer});
    const std::size_t from = sink.count();
    EXPECT_GT(c.call(), 0);
    kv::test::SeenEvent seen;
    ASSERT_TRUE(sink.wait(c.event, &seen, 20s, from));
    EXPECT_EQ(seen.wParam, 0);
    const auto got = peer.wait(i + 1);
    ASSERT_EQ(got.size(), i + 1);
    EXPECT_EQ(got[i].method, "POST");
    EXPECT_EQ(got[i].path, "/dm");
    ASSERT_EQ(got[i].parts.size(), 1u);
    const kv::test::PeerPart& part = got[i].parts[0];
    EXPECT_EQ(part.name, "param");
    EXPECT_EQ(part.file_name, "param");
    // The part's content is read back as a frame, which undoes the cipher and gives the code and
    // the tree. The cast is needed because the peer hands out char while the reader takes unsigned
    // bytes.
    const DmRequest request = kv::test::dm_read_frame(
        std::span(reinterpret_cast<const std::uint8_t*>(part.content.data()), part.content.size()));
    EXPECT_EQ(request.code, c.code);
    EXPECT_TRUE(request.well_formed);
    EXPECT_EQ(request.tree, c.tree);
    EXPECT_TRUE(kv::dm::runners_wait_idle(20s));
  }
}

// A negative length is no picture: refused as one of length 0, nothing queued.
TEST_F(DmService, APictureOfNegativeLengthIsRefused) {
  const unsigned char bytes[1] = {1};
  for (const int length : {0, -1, -4096}) {
    SCOPED_TRACE(length);
    // A value no request id would have. If it is still there after the call, the refusal did not
    // write an id for a transfer that does not exist.
    int id = -7;
    EXPECT_EQ(service_ImageUpload(&id, web.url().c_str(), "a.jpg", bytes, length), 0);
    EXPECT_EQ(id, -7);
  }
}

// The transfer requests against a stock HTTP server: a success, a failure status with
// and without a body, and a 200 that lacks what success needs. The record comes every
// time; what the transfer brought only on success.
TEST_F(DmService, TransfersAgainstEveryKindOfAnswer) {
  kv::test::HttpPeer peer;
  ASSERT_TRUE(peer.ok());
  // The resource transfers use this configured address, whereas the picture calls are given their
  // URLs outright.
  kv::dm::server_cfg_store(kv::dm::ServerField::dm_web, peer.url("/web/dm").c_str());
  // Static so that the resource upload's captureless lambda can use it. The same three bytes must
  // come back in that upload's record as "abc".
  static const unsigned char kSent[3] = {'a', 'b', 'c'};
  const std::string download_url = peer.url("/pic/a.jpg");
  const std::string upload_url = peer.url("/up");
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string answer;
    int event;
    bool ok;
    // Gets the lParam and whether success was expected, so one checker can serve both outcomes of
    // a request.
    std::function<void(std::intptr_t, bool)> check;
  };
  const auto hex = [](const std::string& status, const std::string& body) {
    return "hex\t" + status + "\t" + kv::test::hex_of(body);
  };
  // Makes a checker for a downloaded picture. The id must be there in both outcomes, while the
  // bytes and the file name must be null after a failure. The body given for a failed case is
  // therefore not looked at.
  const auto picture = [](const char* body) {
    return [body](std::intptr_t lParam, bool ok) {
      const auto* r = reinterpret_cast<const t_ui_image*>(lParam);
      EXPECT_GT(r->id, 0);
      if (!ok) {
        EXPECT_EQ(r->buf, nullptr);
        EXPECT_EQ(r->file_name, nullptr);
        return;
      }
      // The length is checked first because the bytes are then read by it, and not up to a NUL.
      // For "JPEG" it is 4. The file name is the last part of the URL's path, a.jpg from
      // /pic/a.jpg.
      ASSERT_EQ(r->len, static_cast<int>(std::strlen(body)));
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->buf), r->len), body);
      EXPECT_STREQ(r->file_name, "a.jpg");
    };
  };
  const auto uploaded = [](std::intptr_t lParam, bool ok) {
    const auto* r = reinterpret_cast<const t_ui_url*>(lParam);
    EXPECT_GT(r->id, 0);
    // EXPECT_STREQ accepts null and holds two nulls to be equal, so the same line checks the URL
    // after a success and its absence after a failure.
    EXPECT_STREQ(r->url, ok ? "http://h/x/p.jpg" : nullptr);
    EXPECT_STREQ(r->file_name, ok ? "p.jpg" : nullptr);
  };
  // Makes a checker for the resource record, which says what was asked for even when the transfer
  // failed: a download keeps "p1", 120 and type 1 after a 404. An upload has its id from the
  // reply, so there the id is null on failure while the sent bytes remain.
  const auto resource = [](const char* resid, int size, int type, const char* bytes) {
    return [=](std::intptr_t lParam, bool) {
      const auto* r = reinterpret_cast<const t_ui_image*>(lParam);
      EXPECT_STREQ(r->res_id, resid);
      EXPECT_EQ(r->res_size, size);
      EXPECT_EQ(r->res_type, type);
      // A null here means the case makes no claim about the content, as with the failed downloads.
      if (bytes == nullptr) return;
      ASSERT_EQ(r->len, static_cast<int>(std::strlen(bytes)));
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->buf), r->len), bytes);
    };
  };
  int id = 0;
  // The 1 says that the transfer was accepted; how it went is told by the event later, so the
  // cases with a 404 or a 500 expect it as well.
  const auto download = [&] { EXPECT_EQ(service_ImageDownload(&id, download_url.c_str()), 1); };
  const auto upload = [&] {
    EXPECT_EQ(service_ImageUpload(&id, upload_url.c_str(), "b.jpg", kSent, 3), 1);
  };
  const auto photo = [] { service_resource_photo_get("p1", 120); };
  // An upload succeeds when the 200 also brings a usable id. The table thus expects failure for an
  // empty resid as for a 500, and for a picture upload whose URL line lacks its line end.
  const auto res_upload = [] { service_resource_upload(2, kSent, 3, "words"); };
  // clang-format off
  const Case cases[] = {
      {"picture 200", download, hex("200", "JPEG"), EVENT_IMAGE_DOWNLOAD, true, picture("JPEG")},
      {"picture 404 with a body", download, hex("404", "gone"), EVENT_IMAGE_DOWNLOAD, false, picture("")},
      {"picture 500 alone", download, hex("500", ""), EVENT_IMAGE_DOWNLOAD, false, picture("")},
      {"picture 200 alone", download, hex("200", ""), EVENT_IMAGE_DOWNLOAD, false, picture("")},
      {"upload 200", upload, hex("200", "URL=http://h/x/p.jpg\r\n"), EVENT_IMAGE_UPLOAD, true, uploaded},
      {"upload 200 without its line end", upload, hex("200", "URL=http://h/x/p.jpg"), EVENT_IMAGE_UPLOAD, false, uploaded},
      {"upload 500 with a body", upload, hex("500", "URL=http://h/x/p.jpg\r\n"), EVENT_IMAGE_UPLOAD, false, uploaded},
      {"upload 500 alone", upload, hex("500", ""), EVENT_IMAGE_UPLOAD, false, uploaded},
      {"resource 200", photo, hex("200", "RES"), EVENT_RESOURCE_DOWNLOAD, true, resource("p1", 120, 1, "RES")},
      {"resource 404 with a body", photo, hex("404", "gone"), EVENT_RESOURCE_DOWNLOAD, false, resource("p1", 120, 1, nullptr)},
      {"resource 500 alone", photo, hex("500", ""), EVENT_RESOURCE_DOWNLOAD, false, resource("p1", 120, 1, nullptr)},
      {"resource upload 200", res_upload, hex("200", "<resid>r9</resid>"), EVENT_RESOURCE_UPLOAD, true, resource("r9", 0, 2, "abc")},
      {"resource upload without an id", res_upload, hex("200", "<resid></resid>"), EVENT_RESOURCE_UPLOAD, false, resource(nullptr, 0, 2, "abc")},
      {"resource upload 500 with a body", res_upload, hex("500", "<resid>r9</resid>"), EVENT_RESOURCE_UPLOAD, false, resource(nullptr, 0, 2, "abc")},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One answer for the one request this case makes.
    peer.script({c.answer});
    int checked = 0;
    // The lambda refers to the counter and the case of this pass and is replaced on the next one.
    // It runs the checker during the event, while the record can be read.
    sink.on_event([&](int code, int wParam, std::intptr_t lParam) {
      if (code != c.event) return;
      ++checked;
      // All transfers share one rule: 0 for success and -1 for anything else, with the HTTP status
      // itself not passed on.
      EXPECT_EQ(wParam, c.ok ? 0 : -1);
      // The checkers read the record without a test of their own, so a missing one has to end the
      // callback here.
      ASSERT_NE(lParam, 0);
      c.check(lParam, c.ok);
    });
    const std::size_t from = sink.count();
    c.call();
    ASSERT_TRUE(sink.wait(c.event, nullptr, 20s, from));
    // Shows that the checker really ran, and ran once. Without this count a callback that skipped
    // the event would pass unnoticed.
    EXPECT_EQ(checked, 1);
  }
  // The last callback refers to locals of the loop that are gone by now, so it is taken out before
  // TearDown stops the facade, in case that raises an event.
  sink.on_event(nullptr);
}

}  // namespace
