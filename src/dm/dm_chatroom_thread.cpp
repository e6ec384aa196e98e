#include "dm/dm_chatroom_thread.h"

#include "dm/dm_envelope.h"
#include "dm/dm_road.h"
#include "dm/dm_submit.h"
#include "foundation/mem.h"

namespace kv::dm {
namespace {

using P = t_dm_chatroom_thread_param;
using T = t_dm_chatroom_thread;

constexpr auto kParamRows = rows<P>({
    {"vexoid", text<&P::vexoid>},
    {"password", text<&P::password>},
    {"croomid", text<&P::croomid>},
    {"content", text<&P::content>},
    {"version", integer<&P::version>},
});
constexpr auto kGetRows = rows<P>({
    {"vexoid", text<&P::vexoid>},
    {"password", text<&P::password>},
    {"croomid", text<&P::croomid>},
    {"version", integer<&P::version>},
});
constexpr auto kPutRows = rows<P>({
    {"vexoid", text<&P::vexoid>},
    {"password", text<&P::password>},
    {"croomid", text<&P::croomid>},
    {"content", text<&P::content>},
});
constexpr TableOf<P> kParamTable = table(kParamRows);
constexpr TableOf<P> kGetDoc = table(kGetRows);
constexpr TableOf<P> kPutDoc = table(kPutRows);

constexpr auto kThreadRows = rows<T>({
    {"owner_id", text<&T::owner_vexoid>},
    {"owner_name", text<&T::owner_displayname>},
    {"cdate", text<&T::datetime>},
    {"content", text<&T::content>},
    {"notice_type", integer<&T::type>},
});
constexpr TableOf<T> kThreadTable = table(kThreadRows);

struct Board {
  int count;
  int version;
  T* notices;
};
// One notice from each child of "notices", whatever its name.
constexpr auto kBoardRows = rows<Board>({
    {"notice_count", integer<&Board::count>},
    {"version", integer<&Board::version>},
    {"notices", list<&Board::count, &Board::notices>(kThreadTable, nullptr)},
});
constexpr TableOf<Board> kBoardTable = table(kBoardRows);

// The slots get the request's own room id.
constexpr FamilyDesc<&t_dm_callbacks::On_ChatRoomThreadGet, P, Board> kGetDesc{
    &kParamTable,
    &kBoardTable,
    nullptr,
    nullptr,
    [](auto slot, t_dm_error error, Board* board, P* param) {
      slot(error, param->croomid, board->notices, board->count, board->version);
    },
    &kGetDoc};
constexpr FamilyDesc<&t_dm_callbacks::On_ChatRoomThreadPut, P, Board> kPutDesc{
    &kParamTable,
    &kBoardTable,
    nullptr,
    nullptr,
    [](auto slot, t_dm_error error, Board*, P* param) { slot(error, param->croomid); },
    &kPutDoc};

int submit(int type, const char* croomid, const char* content, int version) {
  P* param = new_account_record(kParamTable);
  if (param == nullptr) return 0;
  param->croomid = text_dup(croomid);
  param->content = text_dup(content);
  param->version = version;
  if ((croomid != nullptr && param->croomid == nullptr) ||
      (content != nullptr && param->content == nullptr)) {
    release_record(kParamTable, param);
    return 0;
  }
  return dm_submit(type, param);
}

}  // namespace

const Family kChatRoomThreadGetFamily = table_family<kGetDesc>();
const Family kChatRoomThreadPutFamily = table_family<kPutDesc>();

}  // namespace kv::dm

int dm_ChatRoomThreadGet(const char* croomid, int version) {
  return kv::dm::submit(DM_OT_ChatRoom_Thread_Get, croomid, nullptr, version);
}

int dm_ChatRoomThreadPut(const char* croomid, const char* content) {
  return kv::dm::submit(DM_OT_ChatRoom_Thread_Put, croomid, content, 0);
}

std::string dm_Util_ChatRoomThreadRequestXmlBuild(int type,
                                                  const t_dm_chatroom_thread_param* param) {
  if (type == DM_OT_ChatRoom_Thread_Get) return kv::dm::build_document(kv::dm::kGetDoc, param);
  if (type == DM_OT_ChatRoom_Thread_Put) return kv::dm::build_document(kv::dm::kPutDoc, param);
  return {};
}

void dm_Util_ChatRoomThreadParamFree(t_dm_chatroom_thread_param* param) {
  kv::dm::release_record(kv::dm::kParamTable, param);
}

void dm_Util_ChatRoomThreadsFree(t_dm_chatroom_thread* threads, int count) {
  kv::dm::Board board{count, 0, threads};
  kv::dm::release_list(kv::dm::kBoardRows.rows[2].record, &board);
}

void dm_Do_ChatRoomThread(t_dm_thread_arg* arg) {
  if (arg == nullptr) return;
  const kv::dm::RequestType* type = kv::dm::request_type(arg->operation);
  if (type != nullptr && type->family != nullptr) kv::dm::road_run(*type, *arg);
}
