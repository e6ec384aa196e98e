// The script-callable functions of the real extension, loaded by the host as the
// runtime loads it, against the real engine library: the table's names and order, the
// plain functions with good, missing, fewer and wrongly kinded arguments, their trace
// lines and masks, the out-Arrays, and each data-management request at the fake server
// with every argument in its place.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrivox/service_engine.h"
#include "platform/fre/fre_host.h"
#include "support/dm_fake_server.h"
#include "support/loopback.h"

namespace {

namespace fs = std::filesystem;
using kv::fre::ValuePtr;

// The table as the extension's interface lists it, slot by slot.
const char* const kSlotNames[115] = {
    "ane_service_Engine_Start",
    "ane_service_Engine_State",
    "ane_service_Engine_Stop",
    "ane_service_Engine_Dm_Start",
    "ane_service_Engine_Dm_State",
    "ane_service_Engine_Dm_Stop",
    "ane_service_Poc_Setting",
    "ane_service_Set_Event_Callback",
    "ane_service_Login",
    "ane_service_Logout",
    "ane_service_Update_Setting",
    "ane_service_Get_Session_Type",
    "ane_ui_callback",
    "ane_service_User_Info_Setting",
    "ane_service_Get_Session_Code_1to1",
    "ane_service_Get_Session_Code_By_Session_Id",
    "ane_service_Get_Session_Id_By_Session_Code",
    "ane_service_Message_Ipa",
    "ane_service_Message_Send_1to1",
    "ane_service_Session_Call_1to1",
    "ane_service_Session_Accept_Call",
    "ane_service_Session_Reject_Call",
    "ane_service_Session_Leave_Call",
    "ane_service_Session_Enter_Chat",
    "ane_service_Session_Exit_Chat",
    "ane_service_Media_Talk_Request",
    "ane_service_Media_Talk_Release",
    "ane_service_Notice_Get",
    "ane_service_User_Integral",
    "ane_service_Image_Upload",
    "ane_service_Image_Download",
    "ane_service_Image_Terminate",
    "ane_service_Chatrooms_Manager_Insert",
    "ane_service_Chatrooms_Manager_Grab",
    "ane_service_Chatrooms_Manager_Shutup",
    "ane_service_Chatrooms_Manager_Point",
    "ane_service_Chatrooms_Manager_Kick",
    "ane_service_Chatrooms_Members_Get",
    "ane_service_Chatrooms_Message_Send",
    "ane_service_Chatrooms_Search",
    "ane_service_Chatrooms_Subscribe",
    "ane_service_Chatrooms_Apply",
    "ane_service_Chatrooms_Exit",
    "ane_service_Chatrooms_Confirm",
    "ane_service_Chatrooms_Modify",
    "ane_service_Chatrooms_Thread_Get",
    "ane_service_Chatrooms_Thread_Put",
    "ane_service_Audio_Player_Data",
    "ane_service_Audio_Recorder_Data",
    "ane_service_Audio_Action_Complete",
    "ane_service_User_Info_Get",
    "ane_service_User_Info_Update",
    "ane_service_User_Info_Get_Vexoid",
    "ane_service_User_Info_Account_Check",
    "ane_service_User_Info_Set_Password",
    "ane_service_Contact_Get",
    "ane_service_Contact_Add",
    "ane_service_Contact_Info",
    "ane_service_Contact_Info_M",
    "ane_service_Contact_Add_Confirm",
    "ane_service_Contact_Delete",
    "ane_service_Contact_Search",
    "ane_service_Contact_Info_M_Terminate",
    "ane_service_Version_Check",
    "ane_service_Chatrooms_Tree_Get",
    "ane_service_Chatrooms_Recommend_Get",
    "ane_service_Chatrooms_Recommend_Allow",
    "ane_service_Chatrooms_Members_Online_Get",
    "ane_service_Chatrooms_Online",
    "ane_encrypt_AES_CBC_128",
    "ane_decrypt_AES_CBC_128",
    "ane_service_User_Info_Register_By_Phone_Number",
    "ane_service_User_Info_Get_Back_Account_By_Phone_Number",
    "ane_service_User_Info_Generate_Temp_Code_By_Phone_Number",
    "ane_service_User_Info_Bind_Phone_Number_Temp_Code",
    "ane_service_Status_Check",
    "ane_service_Audio_Set_Mute",
    "ane_service_Debug_Mode",
    "ane_service_Contact_Remark",
    "ane_service_User_Info_Tags_Hobby",
    "ane_service_User_Info_Tags_Trade",
    "ane_service_User_Info_Tags_University_Search",
    "ane_service_Gift_List_Get",
    "ane_service_Gift_Send",
    "ane_service_Gift_Send_Try",
    "ane_service_Gift_List_Top_User",
    "ane_service_Gift_List_Count",
    "ane_service_Gift_List_Record_Recv",
    "ane_service_Gift_List_Record_Sent",
    "ane_service_Chat_Clean_Rwl",
    "ane_service_Chat_Delete_Rwl",
    "ane_service_User_Info_Update_Phone_Number",
    "ane_service_Contact_Photo_Id_Get",
    "ane_service_Contact_Prefer_Tree_Get",
    "ane_service_Message_Get",
    "ane_service_Chatrooms_Private_Create",
    "ane_service_Chatrooms_Private_Update",
    "ane_service_Chatrooms_Private_Member_Add",
    "ane_service_Chatrooms_Private_Member_Delete",
    "ane_service_Chatrooms_Private_Setting_Get",
    "ane_service_Resource_Photo_Get",
    "ane_service_Resource_Photo_Get_Terminate",
    "ane_service_Resource_Photo_Change",
    "ane_service_Resource_Upload",
    "ane_service_Resource_Remove",
    "ane_service_Resource_List_Get",
    "ane_service_Resource_List_Hit_Top",
    "ane_service_Resource_List_Hit_Mine",
    "ane_service_Resource_Note_List_Get",
    "ane_service_Resource_Note_Score",
    "ane_service_Resource_Note_Comment",
    "ane_service_Resource_Note_Reply",
    "ane_service_Resource_Note_Remove",
    "ane_service_My_News",
    "ane_service_Gift_Rose_Get",
};

// The plain functions as the interface describes them: the script's arguments in order
// ("i:" int, "s:" String, "p:" a masked String, "o:" an out Array), the result ('i'
// int, 's' String, 'n' null, 'm' the String of a message id with the int traced) and
// the trace line of the call.
struct Plain {
  // Index into kSlotNames. good() also builds it into the test arguments, so a text such as v56_2
  // in a failure message points to slot 56, third argument.
  int slot;
  // Words parted by spaces, in the order the function reads its arguments; an empty string means
  // it takes none. For slot 52, "s:vexoId p:password" puts a plain text at place 0 and a masked
  // one at place 1. The name after the colon must match the trace letter for letter, odd spellings
  // included.
  const char* args;
  // Chooses the checks that apply. With no arguments, 'n' and 'm' must answer null. In the trace
  // test 'n' expects "No return", 's' and 'i' must show the value the script received, and 'm' has
  // just the start of its result line checked, because the script gets a String while the trace
  // holds an int.
  char result;
  const char* trace;
};

// clang-format off
const Plain kPlain[] = {
    {0, "", 'n', "Calling serviceEngineStart()"},
    {1, "", 'i', "Calling serviceEngineState()"},
    {2, "", 'n', "Calling serviceEngineStop()"},
    {3, "s:xdm_server_ip i:xdm_server_port", 'n', "Calling serviceEngineDmStart()"},
    {4, "", 'i', "Calling serviceDmState()"},
    {5, "", 'n', "Calling serviceEngineDmStop()"},
    {8, "", 'i', "Calling service_login()"},
    {9, "", 'i', "Calling service_logout()"},
    {10, "", 'i', "Calling service_update_setting()"},
    {11, "i:sessionId", 'i', "Calling service_get_session_type()"},
    {13, "i:setDisturb", 'i', "Calling service_UserInfo_Setting()"},
    {14, "s:vexoId", 's', "Calling service_get_sessionCode_1to1()"},
    {15, "i:sessionId", 's', "Calling service_get_sessionCode_by_sessionId()"},
    {16, "s:sessionCode", 'i', "Calling service_get_sessionId_by_sessionCode()"},
    {17, "s:sessionCode s:vexoId s:message", 'm', "Calling service_message_ipa()"},
    {18, "i:type s:sessionCode s:vexoId s:message", 'm', "Calling service_message_send_1to1()"},
    {19, "o:out s:vexoId", 'i', "Calling service_session_call_1to1()"},
    {20, "i:sessionIndex", 'i', "Calling service_session_accept_call()"},
    {21, "i:sessionIndex", 'i', "Calling service_session_reject_call()"},
    {22, "i:sessionIndex", 'i', "Calling service_session_leave_call()"},
    {23, "o:out s:roomId", 'i', "Calling service_session_enter_chat()"},
    {24, "i:sessionIndex", 'i', "Calling service_session_exit_chat()"},
    {25, "i:sessionIndex", 'i', "Calling service_media_talk_request()"},
    {26, "i:sessionIndex", 'i', "Calling service_media_talk_release()"},
    {27, "", 'n', "Calling service_Notice_Get()"},
    {28, "s:vexoId", 'i', "Calling service_User_Integral()"},
    {30, "o:out s:url", 'i', "Calling service_ImageDownload()"},
    {31, "", 'i', "Calling service_ImageTerminate()"},
    {32, "i:sessionIndex", 'n', "Calling service_chat_rooms_manager_insert()"},
    {33, "i:sessionIndex", 'n', "Calling service_chat_rooms_manager_grab()"},
    {34, "i:sessionIndex s:vexoId s:name", 'n', "Calling service_chat_rooms_manager_shutup()"},
    {35, "i:sessionIndex s:vexoId s:name", 'n', "Calling service_chat_rooms_manager_point()"},
    {36, "i:sessionIndex s:vexoId s:name", 'n', "Calling service_chat_rooms_manager_kick()"},
    {37, "s:roomId i:version", 'i', "Calling service_ChatRoom_Members_Get()"},
    {38, "i:sessionIndex i:type s:message", 'n', "Calling service_message_send_chatroom()"},
    {39, "s:keyword i:toSort i:beginNumber i:expectNumber i:flag", 'i', "Calling service_chat_room_search()"},
    {40, "s:roomId i:toSubcribe", 'i', "Calling service_chat_room_subscript()"},
    {41, "s:roomId s:content", 'i', "Calling service_chat_room_apply()"},
    {42, "s:roomId", 'i', "Calling service_chat_room_exit()"},
    {43, "i:result s:vexoId s:roomId s:content", 'i', "Calling service_chat_room_confrim()"},
    {44, "i:flag s:vexoId s:roomId", 'i', "Calling service_chat_room_modify()"},
    {45, "s:roomId i:version", 'i', "Calling service_chat_room_thread_get()"},
    {46, "s:roomId s:content", 'i', "Calling service_chat_room_thread_put()"},
    {49, "", 'n', "Calling service_audio_action_complete()"},
    {50, "", 'i', "Calling service_UserInfo_Get()"},
    {52, "s:vexoId p:password", 'i', "Calling service_UserInfo_GetVexoid()"},
    {53, "s:imsi", 'i', "Calling service_UserInfo_AccountCheck()"},
    {54, "s:id p:oldPassword p:newPassword", 'i', "Calling service_UserInfo_SetPassword()"},
    {55, "", 'i', "Calling service_Contact_Get()"},
    {56, "s:vexoId s:name s:message s:photoId", 'i', "Calling service_Contact_Add()"},
    {57, "s:vexoId", 'i', "Calling service_Contact_Info()"},
    {59, "s:vexoId s:name i:accept", 'i', "Calling service_Contact_AddConfirm()"},
    {60, "s:vexoId", 'i', "Calling service_Contact_Delete()"},
    {61, "s:keyword i:beginNumber i:expectNumber i:isFirst", 'i', "Calling service_Contact_Search()"},
    {62, "", 'n', "Calling service_Contact_Sync()"},
    {63, "s:vexoId s:platform s:type s:version", 'n', "Calling service_Version_Check()"},
    {64, "", 'i', "Calling service_ChatRooms_Tree_Get()"},
    {65, "", 'i', "Calling service_ChatRooms_Recommend_Get()"},
    {66, "i:allow", 'i', "Calling service_ChatRooms_Recommend_Allow()"},
    {67, "s:roomId", 'i', "Calling service_ChatRoom_Members_Online_Get()"},
    {68, "", 'i', "Calling service_ChatRooms_Online()"},
    {71, "s:phoneNumber s:displayName p:tempCode p:password s:marketCode", 'i', "Calling service_UserInfo_Register_By_Phone_Number()"},
    {72, "s:vexoId s:phoneNumber p:tempCode p:passwordNew", 'i', "Calling service_UserInfo_Get_Back_Account_By_Phone_Number()"},
    {73, "s:phoneNumber", 'i', "Calling service_UserInfo_Generate_Temp_Code_By_Phone_Number()"},
    {74, "s:phoneNumber", 'i', "Calling service_UserInfo_Bind_Phone_Number_Temp_Code()"},
    {75, "", 'i', "Calling serviceStatusCheck()"},
    {76, "i:toMute", 'i', "Calling service_audio_set_mute()"},
    {78, "s:contact_vexoid s:remark", 'i', "Calling service_Contact_Remark()"},
    {79, "i:version", 'i', "Calling service_UserInfo_Tags_Hobby()"},
    {80, "i:version", 'i', "Calling service_UserInfo_Tags_Trade()"},
    {81, "s:keyword i:numbegin i:nummax", 'i', "Calling service_UserInfo_University_Search()"},
    {82, "", 'i', "Calling service_Gift_List_Get()"},
    {83, "s:toid i:giftid i:giftcount s:roomid s:content i:toall", 'i', "Calling service_Gift_Send()"},
    {84, "s:toid s:toname i:giftid", 'i', "Calling service_Gift_Send_Try()"},
    {85, "s:vexoid i:giftid i:topNum", 'i', "Calling service_Gift_List_Top_User()"},
    {86, "", 'i', "Calling service_Gift_List_Count()"},
    {87, "i:giftId i:numBegin i:numOffset", 'i', "Calling service_Gift_List_Record_Recv()"},
    {88, "i:giftId i:numBegin i:numOffset", 'i', "Calling service_Gift_List_Record_Sent()"},
    {89, "i:sessionIndex", 'n', "Calling service_Chat_Clean_Rwl()"},
    {91, "s:phoneNumber p:tempCode p:password", 'i', "Calling service_UserInfo_Update_Phone_Number()"},
    {92, "s:contact_vexoid", 'i', "Calling service_Contact_Photo_Id_Get()"},
    {93, "", 'i', "Calling service_Contact_Prefer_Tree_Get()"},
    {94, "", 'n', "Calling service_Message_Get()"},
    {99, "s:roomId", 'i', "Calling service_ChatRooms_Private_Setting_Get()"},
    {100, "s:photoId i:photoSize", 'n', "Calling service_Resource_Photo_Get()"},
    {101, "", 'n', "Calling service_Resource_Photo_Get_Terminate()"},
    {102, "s:photoId", 'n', "Calling service_Resource_Photo_Change()"},
    {104, "i:resType s:resId", 'n', "Calling service_Resource_Remove()"},
    {105, "i:resType", 'n', "Calling service_Resource_List_Get()"},
    {106, "i:resType i:hitType i:sex", 'n', "Calling service_Resource_List_Hit_Top()"},
    {107, "i:resType s:resId i:sex", 'n', "Calling service_Resource_List_Hit_Mine()"},
    {108, "i:resType s:resId i:numBegin i:numCount", 'n', "Calling service_Resource_Note_List_Get()"},
    {109, "i:resType s:resId s:score s:content", 'n', "Calling service_Resource_Note_Score()"},
    {110, "i:resType s:resId s:content", 'n', "Calling service_Resource_Note_Comment()"},
    {111, "i:resType s:resId s:noteId s:content", 'n', "Calling service_Resource_Note_Reply()"},
    {112, "i:resType s:resId s:noteId s:noteReplyId", 'n', "Calling service_Resource_Note_Remove()"},
    {113, "i:numBegin i:numCount", 'n', "Calling service_My_News()"},
    {114, "", 'n', "Calling service_Gift_Rose_Get()"},
};
// clang-format on

struct Param {
  // The letter before the colon. It selects the value that good() and wrong() build, and whether
  // the trace test expects the text, a mask or no line.
  char kind;
  std::string name;
};

// Splits the argument text at white space: "i:type s:message" gives {'i', "type"} and {'s',
// "message"}, and an empty text gives an empty vector. A word must have at least the letter and
// the colon, since substr(2) throws on anything shorter.
std::vector<Param> params_of(const Plain& p) {
  std::vector<Param> out;
  std::istringstream in(p.args);
  std::string word;
  while (in >> word) out.push_back({word[0], word.substr(2)});
  return out;
}

// A distinct good value per argument: texts and numbers that name their slot and place.
ValuePtr good(const Plain& p, std::size_t at, char kind) {
  // The slot times ten plus the place plus one: slot 18, place 0 gives 181, and slot 83, place 5
  // gives 836. The numbers stay distinct between slots as long as a function takes at most ten
  // arguments. They are also above zero, so none of them can be mistaken for an absent argument
  // read as 0.
  if (kind == 'i') return kv::fre::number(p.slot * 10 + static_cast<int>(at) + 1);
  if (kind == 'o') return kv::fre::array();
  return kv::fre::string((kind == 'p' ? "secret" : "v") + std::to_string(p.slot) + "_" +
                         std::to_string(at));
}

// The text that good() with the same arguments should leave in the trace, so the two must change
// together. For slot 52, place 1 and kind 'p' it gives secret52_1, which the trace must not
// contain. Kind 'o' has no text form here, and the trace test passes over it before asking.
std::string good_text(const Plain& p, std::size_t at, char kind) {
  if (kind == 'i') return std::to_string(p.slot * 10 + static_cast<int>(at) + 1);
  return (kind == 'p' ? "secret" : "v") + std::to_string(p.slot) + "_" + std::to_string(at);
}

// A value of another kind than the argument reads.
ValuePtr wrong(char kind, int variant) {
  // Variant 0 swaps the basic kinds: an int argument gets the text "12", which must not be parsed
  // as a number, and the others get the number 5. The remaining variants ignore the kind: null, an
  // object that has a length property without being an Array, an int vector, and, for 4 and above,
  // a byte array. Callers run variants 0 to 4, so a new case also needs their loops extended.
  switch (variant) {
    case 0:
      return kind == 'i' ? kv::fre::string("12") : kv::fre::number(5);
    case 1:
      return nullptr;
    case 2:
      return kv::fre::object({{"length", kv::fre::number(1)}});
    case 3:
      return kv::fre::vector("int", {kv::fre::number(1)});
    default:
      return kv::fre::bytes(std::vector<std::uint8_t>{1, 2, 3});
  }
}

// Turns a call's outcome into text so that tests can compare it in one step, keeping apart a
// function that was not found, a null result, an empty String and a number. The trace test cuts
// off the first four characters of a number's form, so the "int " prefix must keep its length.
// Kinds other than number and string share one text and so compare as equal.
std::string show(const std::optional<ValuePtr>& result) {
  if (!result) return "<no function>";
  const ValuePtr& v = *result;
  if (!v) return "null";
  switch (v->kind) {
    case kv::fre::Kind::number:
      return "int " + std::to_string(static_cast<long long>(v->number));
    case kv::fre::Kind::string:
      return "String \"" + v->text + "\"";
    default:
      return "another kind";
  }
}

// Requests the service starts even while stopped (those to the centre) count their
// ids on; any id stands for "started".
std::string answer(const std::optional<ValuePtr>& result) {
  // Two calls that start requests return different ids, say 17 and 18, and both become the same
  // words here. Zero and negative numbers go on to show() unchanged, so a refusal such as -1 still
  // differs from a 0 and from a started request.
  if (result && *result && (*result)->kind == kv::fre::Kind::number && (*result)->number > 0)
    return "a request id";
  return show(result);
}

std::string read_file(const fs::path& path) {
  // Binary mode keeps the CR LF pairs and makes the string's length equal to the file's length in
  // bytes, which the trace test uses as an offset. A file that does not exist yet reads as an
  // empty string, so a trace that has not been started has size 0.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The real extension in a host, in a directory of its own (the trace file lands there).
class Extension : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array rather than a pointer to the literal, because mkdtemp writes the chosen name over
    // the X characters in place.
    char pattern[] = "/tmp/kv-anefuncs-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    previous_ = fs::current_path();
    // Done before the library is loaded and the context opened, so that a file the extension opens
    // by a relative name ends up in the test's own directory. The old directory was stored just
    // before, for TearDown to return to.
    fs::current_path(dir_);
    std::string error;
    ASSERT_TRUE(host.load(KV_ANE_LIBRARY, &error)) << error;
    ctx = host.open_context();
    ASSERT_NE(ctx, nullptr);
  }
  // The order matters. Switching debug mode off is a call through the context, so it must come
  // before the context is closed. The two stop functions act on the engine library directly, whose
  // state is not tied to the fixture object and would otherwise reach the next test in this
  // process. The working directory is put back before the temporary one is deleted, so the process
  // is not left standing in a removed directory.
  void TearDown() override {
    call("ane_service_Debug_Mode", {kv::fre::number(0)});
    serviceEngineStop();
    serviceEngineDmStop();
    host.close_context(ctx);
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }
  // The fixture's way into the host. It takes the faults right after the call and clears them, so
  // each is reported under the name of the function that caused it and is not counted again at the
  // next call. ADD_FAILURE does not end the test, so the caller still gets the result. This is why
  // tests that look at no result, such as the last loop of the wrong-kind test, still check
  // something.
  std::optional<ValuePtr> call(const std::string& name, std::vector<ValuePtr> args = {}) {
    auto result = host.call(ctx, name, std::move(args));
    const auto faults = host.faults();
    for (const auto& f : faults) ADD_FAILURE() << name << ": host fault: " << f;
    host.clear_faults();
    return result;
  }
  // Goes by slot number through kSlotNames, so the slot must be 0 to 114. The host itself looks
  // the function up by name; that name and place agree is checked by the table test.
  std::optional<ValuePtr> call_slot(int slot, std::vector<ValuePtr> args = {}) {
    return call(kSlotNames[slot], std::move(args));
  }
  // Reads the whole file anew at each call. To see what one call wrote, a test takes the size
  // first and looks from that offset afterwards.
  std::string trace() const { return read_file(dir_ / "AneTrace.txt"); }

  kv::fre::Host host;
  FREContext ctx = nullptr;
  fs::path dir_;
  fs::path previous_;
};

TEST_F(Extension, TheTableHoldsTheInterfacesNamesInSlotOrderWithoutFunctionData) {
  const std::vector<FRENamedFunction> table = host.functions(ctx);
  // Fatal on a mismatch because the loop below runs to the table's size and indexes kSlotNames
  // with it; a longer table would read past the 115 names.
  ASSERT_EQ(table.size(), 115u);
  for (std::size_t slot = 0; slot < table.size(); ++slot) {
    SCOPED_TRACE(slot);
    ASSERT_NE(table[slot].name, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(table[slot].name), kSlotNames[slot]);
    EXPECT_EQ(table[slot].data, nullptr);
    EXPECT_NE(table[slot].call, nullptr);
  }
}

// Every function with nothing, with fewer arguments than it reads and with values of
// the wrong kind: no fault, and the same answer as for absent arguments. The engine is
// stopped, so no answer depends on an earlier call.
TEST_F(Extension, MissingFewerAndWronglyKindedArgumentsReadAsAbsent) {
  // Collects the slots handled by the first loop, so that the second loop can take the rest, such
  // as the two AES functions at 69 and 70. Slots 0 and 23 leave the first loop before they are
  // inserted, so the second loop has to name them again.
  std::set<int> plain;
  for (const Plain& p : kPlain) {
    // Starting the engine or joining a room is not a stopped engine's answer.
    if (p.slot == 0 || p.slot == 23) continue;
    plain.insert(p.slot);
    SCOPED_TRACE(kSlotNames[p.slot]);
    const std::vector<Param> params = params_of(p);
    // The baseline: the answer to a call with no arguments at all. It goes through answer() and
    // not show(), because two calls that each start a request would differ in their ids alone.
    const std::string absent = answer(call_slot(p.slot));
    if (p.result == 'n' || p.result == 'm') {
      EXPECT_EQ(absent, "null");
    }
    for (int variant = 0; variant < 5; ++variant) {
      std::vector<ValuePtr> args;
      for (const Param& param : params) args.push_back(wrong(param.kind, variant));
      EXPECT_EQ(answer(call_slot(p.slot, args)), absent) << "variant " << variant;
    }
    // Fewer than it reads: the rest is absent, as if passed as null.
    for (std::size_t given = 1; given < params.size(); ++given) {
      std::vector<ValuePtr> shorter;
      std::vector<ValuePtr> padded;
      for (std::size_t i = 0; i < params.size(); ++i) {
        if (i < given) shorter.push_back(good(p, i, params[i].kind));
        padded.push_back(i < given ? good(p, i, params[i].kind) : nullptr);
      }
      if (p.slot == 3) continue;  // a good address starts the service
      EXPECT_EQ(answer(call_slot(p.slot, shorter)), answer(call_slot(p.slot, padded)))
          << given << " given";
    }
  }
  // The functions taking objects, byte arrays and vectors: no fault whatever they get.
  // (Slot 7 registers once per process and has a test of its own.)
  for (int slot = 0; slot < 115; ++slot) {
    if (plain.contains(slot) || slot == 0 || slot == 7 || slot == 23) continue;
    SCOPED_TRACE(kSlotNames[slot]);
    call_slot(slot);
    for (int variant = 0; variant < 5; ++variant) {
      // Six copies of one value, passed whatever number of arguments the function reads. The two
      // calls differ in variant 0 alone, where 's' gives the number 5 and 'i' the text "12".
      // Results are not compared; a fault recorded by the host is what makes this fail, through
      // call().
      call_slot(slot, std::vector<ValuePtr>(6, wrong('s', variant)));
      call_slot(slot, std::vector<ValuePtr>(6, wrong('i', variant)));
    }
  }
}

TEST_F(Extension, TextResultsKeepEmptyTextsAndGiveNullForNone) {
  // Own id "" and peer "45": a code of zeros around the peer's digits.
  servicePocSetting()->user_id[0] = '\0';
  // The code has twenty digits, which split into 0000000045 for the peer and 0000000000 for the
  // empty own id. The own id has to be emptied beforehand because the setting belongs to the
  // engine and may hold a value from an earlier test.
  EXPECT_EQ(show(call_slot(14, {kv::fre::string("45")})), "String \"00000000450000000000\"");
  // Sessions 0 and 2 show the difference under test: one has a code that is an empty text, the
  // other has no code and gives null. The reverse lookup further down agrees, with "" leading back
  // to 0 and an unknown code giving -1.
  EXPECT_EQ(show(call_slot(15, {kv::fre::number(0)})), "String \"\"");
  EXPECT_EQ(show(call_slot(15, {kv::fre::number(2)})), "null");
  EXPECT_EQ(show(call_slot(11, {kv::fre::number(1)})), "int 2");
  EXPECT_EQ(show(call_slot(11, {kv::fre::number(0)})), "int 1");
  EXPECT_EQ(show(call_slot(16, {kv::fre::string("")})), "int 0");
  EXPECT_EQ(show(call_slot(16, {kv::fre::string("nothing")})), "int -1");
  EXPECT_EQ(show(call_slot(1)), "int 0");
  EXPECT_EQ(show(call_slot(4)), "int 0");
}

TEST_F(Extension, OutArraysReceiveTheEngineIntegerAndOthersStayAsTheyWere) {
  // A picture download is queued with its transfer id; without an address none is.
  const ValuePtr empty = kv::fre::array();
  // Nothing has to answer at this address. The check is that the download is queued and its id is
  // handed out, which happens before any transfer succeeds. The empty Array must grow by one
  // element to take the id.
  call_slot(30, {empty, kv::fre::string("http://127.0.0.1:1/x")});
  ASSERT_EQ(empty->elements.size(), 1u);
  ASSERT_TRUE(empty->elements[0] && empty->elements[0]->kind == kv::fre::Kind::number);
  EXPECT_GE(empty->elements[0]->number, 1);
  // Both functions get the Array and nothing else, so the text they need is absent and no id
  // exists. They still write: element 0 goes from 7 to 0, while 8 stays and the length remains 3.
  // A script must therefore read 0 as "none" and cannot rely on its old value being kept.
  for (const int slot : {30, 19}) {
    SCOPED_TRACE(slot);
    const ValuePtr longer =
        kv::fre::array({kv::fre::number(7), kv::fre::number(8), kv::fre::number(9)});
    call_slot(slot, {longer});
    ASSERT_EQ(longer->elements.size(), 3u);
    EXPECT_TRUE(kv::fre::is_int(longer->elements[0], 0));
    EXPECT_TRUE(kv::fre::is_int(longer->elements[1], 8));
  }
  // A vector of int is not an Array, so it is treated like any other wrong kind and keeps its 7,
  // even though a good address is given this time.
  const ValuePtr vector = kv::fre::vector("int", {kv::fre::number(7)});
  call_slot(30, {vector, kv::fre::string("http://127.0.0.1/x")});
  ASSERT_EQ(vector->elements.size(), 1u);
  EXPECT_TRUE(kv::fre::is_int(vector->elements[0], 7));
}

// The trace of each plain function, line by line against the interface's text: the
// call, one line per traced argument (secrets masked), then the result.
TEST_F(Extension, EachCallTracesItsLineItsParametersAndItsResult) {
  // Has to come first: the offsets and line counts below depend on tracing being on. Slots 0, 3
  // and 23 are left out of the loop because they would start a service or join a room and so
  // change what later calls answer.
  call_slot(77, {kv::fre::number(1)});
  std::vector<std::string> secrets;
  for (const Plain& p : kPlain) {
    if (p.slot == 0 || p.slot == 3 || p.slot == 23) continue;
    SCOPED_TRACE(kSlotNames[p.slot]);
    const std::vector<Param> params = params_of(p);
    std::vector<ValuePtr> args;
    for (std::size_t i = 0; i < params.size(); ++i) {
      args.push_back(good(p, i, params[i].kind));
      if (params[i].kind == 'p') secrets.push_back(good_text(p, i, 'p'));
    }
    // Size of the trace before the call; what lies beyond it afterwards belongs to this call. This
    // relies on the lines being in the file when the call returns and on nothing else writing to
    // the trace meanwhile.
    const std::size_t before = trace().size();
    const auto result = call_slot(p.slot, args);
    std::string added = trace().substr(before);
    // The mark stands once at the very start of the file, three bytes long, so it is cut off just
    // for the call that created the file. Left in, it would shift the fixed columns of the first
    // line.
    if (before == 0) added.erase(0, 3);  // the byte-order mark
    std::vector<std::string> lines;
    // Steps from one CR LF to the next and skips both characters. The last line must end with the
    // pair as well, because leftover text without one fails the assertion; a line cut short or
    // ended by LF alone is caught this way.
    for (std::size_t at = 0; at < added.size();) {
      const std::size_t end = added.find("\r\n", at);
      ASSERT_NE(end, std::string::npos) << "a line without CR LF";
      lines.push_back(added.substr(at, end - at));
      at = end + 2;
    }
    // Builds the lines between the call and the result. An out Array gets no line but still counts
    // as a place, so slot 19 with "o:out s:vexoId" expects the single line "vexoId: v19_1" and not
    // v19_0. If nothing was added, the function must say "No parameter".
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (params[i].kind == 'o') continue;
      expected.push_back("\t\t\t" + params[i].name + ": " +
                         (params[i].kind == 'p' ? "********" : good_text(p, i, params[i].kind)));
    }
    if (expected.empty()) expected.push_back("\t\t\tNo parameter");
    // The two extra lines are the call and the result. Fatal because the checks below index into
    // lines by the length of expected.
    ASSERT_EQ(lines.size(), expected.size() + 2);
    // "hh:mm:ss.mmm", a TAB, the call.
    EXPECT_EQ(lines[0].substr(12), std::string("\t") + p.trace);
    // The time changes from run to run, so just its first colon is checked, together with the
    // twelve-character width that the substr above assumes.
    EXPECT_EQ(lines[0][2], ':');
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[1 + i], expected[i]);
    const std::string& last = lines.back();
    if (p.result == 'n') {
      EXPECT_EQ(last, "\t\t\tNo return");
    } else if (p.result == 's') {
      const ValuePtr text = result ? *result : nullptr;
      EXPECT_EQ(last, "\t\t\tReturned: " + (text ? text->text : std::string("NULL")));
    } else {
      EXPECT_EQ(last.rfind("\t\t\tReturned: ", 0), 0u) << last;
      if (p.result == 'i') {
        // Three TABs and "Returned: " make 13 characters, and "int " makes 4. For a result of -1
        // both sides are thus the bare text "-1", which ties the traced number to the one the
        // script received.
        EXPECT_EQ(last.substr(13), show(result).substr(4));
      }
    }
  }
  // Searches the whole file and not just the parameter lines, so a secret that turned up in a
  // result or in the trace of a later call would be found too. Slot and place in each secret tell
  // which argument leaked.
  const std::string all = trace();
  for (const std::string& s : secrets) EXPECT_EQ(all.find(s), std::string::npos) << s;
  // A NULL secret still shows as NULL.
  const std::size_t before = all.size();
  // One argument is given, so the password is absent. The search starts at the old end of the
  // file, so lines from the loop above cannot satisfy it.
  call_slot(52, {kv::fre::string("u1")});
  EXPECT_NE(trace().find("\t\t\tpassword: NULL\r\n", before), std::string::npos);

  // Off: not one line more, at once; on again with any non-zero value.
  call_slot(77, {kv::fre::number(0)});
  // Taken after the call that switches tracing off, so that call's own effect on the file is not
  // part of the comparison. The loop then runs the same slots without arguments, and the size must
  // not move by a single byte.
  const std::size_t off = trace().size();
  for (const Plain& p : kPlain) {
    if (p.slot != 0 && p.slot != 3 && p.slot != 23) call_slot(p.slot);
  }
  EXPECT_EQ(trace().size(), off);
  // 5 switches tracing on just as 1 did, and slot 1 serves as a harmless call that leaves a line.
  // The search from the earlier size proves that the line is new and not one from the first loop.
  call_slot(77, {kv::fre::number(5)});
  call_slot(1);
  EXPECT_NE(trace().find("Calling serviceEngineState()", off), std::string::npos);
  // Debug mode itself writes nothing.
  const std::size_t on = trace().size();
  call_slot(77, {kv::fre::number(3)});
  EXPECT_EQ(trace().size(), on);
}

// The registration lasts as long as the process and not the context, so this must be the one test
// here that calls slot 7: an earlier call in the same process would leave nothing to trace and the
// first check would fail. That is why the wrong-kind test skips the slot.
TEST_F(Extension, TheEventCallbackIsRegisteredOnceAndTracedOnce) {
  call_slot(77, {kv::fre::number(1)});
  EXPECT_EQ(show(call_slot(7)), "null");
  const std::string first = trace();
  EXPECT_NE(first.find("\tCalling serviceSetEventCallback()\r\n\t\t\tNo parameter\r\n\t\t\t"
                       "No return\r\n"),
            std::string::npos);
  EXPECT_EQ(show(call_slot(7)), "null");
  host.close_context(ctx);
  // Stored in the fixture's own member, so the calls below use the new context and TearDown closes
  // it rather than the one already closed.
  ctx = host.open_context();
  EXPECT_EQ(show(call_slot(7)), "null");
  EXPECT_EQ(trace(), first) << "a second call, even in a new context, writes nothing";
}

// ---- the data-management requests, each argument at its element

using kv::test::DmAnswer;
using kv::test::DmFakeServer;
using kv::test::DmRequest;
using Elements = std::vector<std::pair<std::string, std::string>>;

// Also the expected "vexoid" element of requests that carry the account's own id without being
// given it, such as slots 64, 65, 82, 86 and 91.
constexpr char kUser[] = "1000777";
constexpr char kPassword[] = "pw-9";

// Logged in as far as the data-management service goes: the centre's "0009" names the
// centre itself as the data-management server and a web address; SIP has no peer.
class Requests : public Extension {
 protected:
  void SetUp() override {
    Extension::SetUp();
    t_ui_poc_setting* setting = servicePocSetting();
    // The setting belongs to the engine library and outlives a fixture, so what an earlier test
    // left in it is wiped before the four texts are written. The wait at the end of SetUp looks
    // for a port in this same struct.
    std::memset(setting, 0, sizeof *setting);
    std::strcpy(setting->user_id, kUser);
    std::strcpy(setting->user_pwd, kPassword);
    std::strcpy(setting->local_ip, "127.0.0.1");
    std::strcpy(setting->sip_server_domain, "poc.test");
    const int nobody = refused.port();
    // Any request other than "0009" gets a success code and an empty document, which is enough for
    // tests that look at what was sent. The ports and the web address are read when the answer is
    // made. Because dm_ip and dm_port lead back to the centre and dm_web to the other server, the
    // cases below can tell the two routes apart.
    centre.set_script([this, nobody](const DmRequest& r) {
      if (r.code != "0009") return DmAnswer::response("0200", "<Response/>");
      return DmAnswer::response("0200",
                                kv::test::dm_response({{"sip_ip", "127.0.0.1"},
                                                       {"sip_port", std::to_string(nobody)},
                                                       {"dm_ip", "127.0.0.1"},
                                                       {"dm_port", std::to_string(centre.port())},
                                                       {"mdsc_ip", "127.0.0.1"},
                                                       {"mdsc_port", std::to_string(nobody)},
                                                       {"smscenter", "+8613800138000"},
                                                       {"dm_web", web.url()}}));
    });
    web.set_script([](const DmRequest&) { return DmAnswer::response("0200", "<Response/>"); });
    // The data-management service is started first and the engine second; the login then makes the
    // centre receive its first request. State 1 is checked after each start, so a failure shows
    // which of the two did not come up.
    call_slot(3, {kv::fre::string("127.0.0.1"), kv::fre::number(centre.port())});
    EXPECT_EQ(show(call_slot(4)), "int 1");
    call_slot(0);
    EXPECT_EQ(show(call_slot(1)), "int 1");
    call_slot(8);
    ASSERT_TRUE(centre.wait_requests(1));
    // The configuration is stored on the request's thread once the answer is read.
    for (int i = 0; i < 2000 && servicePocSetting()->xdm_server_port != centre.port(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The loop above gives up after 2000 waits of 5 ms, about ten seconds, without reporting it,
    // so this assertion is what fails when the configuration did not arrive. Requests sent before
    // that point might not know their server yet.
    ASSERT_EQ(servicePocSetting()->xdm_server_port, centre.port());
  }
  // What the calls asked, without the configuration and the contact poller's "0006".
  static std::vector<DmRequest> asked(const DmFakeServer& at) {
    // Works on a copy, so the server keeps its full list. Without the filter, a poll by the
    // contact poller between two calls would shift the positions at which the cases look for their
    // request.
    std::vector<DmRequest> all = at.requests();
    std::erase_if(all, [](const DmRequest& r) { return r.code == "0009" || r.code == "0006"; });
    return all;
  }
  // wait_requests() counts requests of any code, while n counts the filtered ones, so the total is
  // raised one at a time until enough of the right sort are there. With n = 1 after the login,
  // total 1 is met at once by "0009" and asked() is still empty; total 2 then waits for the next
  // arrival, and a "0006" there moves it on to 3. It returns false once the server's own wait
  // gives up.
  static bool wait_asked(DmFakeServer& at, std::size_t n) {
    for (std::size_t total = n;; ++total) {
      if (!at.wait_requests(total)) return false;
      if (asked(at).size() >= n) return true;
    }
  }

  kv::test::RefusedPort refused;
  // The servers are members, so they still exist while TearDown stops the engine and are destroyed
  // after that.
  DmFakeServer centre;
  DmFakeServer web{DmFakeServer::Mode::http};
};

TEST_F(Requests, EachRequestCarriesEveryArgumentInItsPlace) {
  using kv::fre::number;
  using kv::fre::string;
  struct Case {
    int slot;
    std::vector<ValuePtr> args;
    bool on_web;
    // A null pointer means the code is not compared, as for slot 88; its elements are still
    // checked.
    const char* code;
    // The elements that must be present with these values. Others in the document are not looked
    // at, so a case may leave some out, as slot 84 does for the name it is given.
    Elements children;
  };
  // Not each argument arrives as it was passed. Slot 66 sends one less than it gets, 1 as "0" and
  // 2 as "1". Slots 109, 110 and 111 share code "0318" and differ in "type", which is 3, 1 and 4;
  // slot 111 sends the note's id where the other two send the resource's. Slot 112 sends just the
  // reply's id when it has all three. The order counts too: the password change stands last
  // because later requests would be made with the new one.
  const Case cases[] = {
      {53, {string("imsi53")}, false, "0100", {{"imsi", "imsi53"}}},
      {71,
       {string("ph71"), string("dn71"), string("tc71"), string("pw71"), string("mk71")},
       false,
       "0105",
       {{"info_phoneid", "ph71"},
        {"displayname", "dn71"},
        {"temp_code", "tc71"},
        {"password", "pw71"},
        {"marketcode", "mk71"}}},
      {72,
       {string("v72"), string("ph72"), string("tc72"), string("np72")},
       false,
       "0104",
       {{"vexoid", "v72"}, {"info_phoneid", "ph72"}, {"temp_code", "tc72"}, {"password", "np72"}}},
      {73, {string("ph73")}, false, "0102", {{"info_phoneid", "ph73"}}},
      {74, {string("ph74")}, false, "0202", {{"info_phoneid", "ph74"}}},
      {91,
       {string("ph91"), string("tc91"), string("np91")},
       false,
       "0204",
       {{"vexoid", kUser},
        {"info_phoneid", "ph91"},
        {"temp_code", "tc91"},
        {"password_new", "np91"}}},
      {13, {number(-4)}, false, "0208", {{"DND", "-4"}}},
      {84,
       {string("to84"), string("tn84"), number(85)},
       false,
       "0207",
       {{"toid", "to84"}, {"giftid", "85"}}},
      {66, {number(1)}, false, "0081", {{"status", "0"}}},
      {66, {number(2)}, false, "0081", {{"status", "1"}}},
      {40, {string("R40"), number(1)}, false, "0045", {{"croomid", "R40"}, {"flag", "1"}}},
      {41, {string("R41"), string("c41")}, false, "0041", {{"croomid", "R41"}, {"content", "c41"}}},
      {42, {string("R42")}, false, "0043", {{"croomid", "R42"}}},
      {43,
       {number(12), string("m43"), string("R43"), string("c43")},
       false,
       "0042",
       {{"result", "12"}, {"confirmed_vexoid", "m43"}, {"croomid", "R43"}, {"content", "c43"}}},
      {44,
       {number(13), string("m44"), string("R44")},
       false,
       "0046",
       {{"flag", "13"}, {"confirmed_vexoid", "m44"}, {"croomid", "R44"}}},
      {37, {string("R37"), number(1234)}, false, "0271", {{"croomid", "R37"}, {"version", "1234"}}},
      {39,
       {string("k39"), number(3), number(20), number(10), number(-1)},
       false,
       "0044",
       {{"keyword", "k39"},
        {"sort", "3"},
        {"begrecordnum", "20"},
        {"offrecordnum", "10"},
        {"flag", "-1"}}},
      {65, {}, false, "0078", {{"vexoid", kUser}}},
      {64, {}, false, "0079", {{"vexoid", kUser}}},
      {86, {}, false, "0114", {{"vexoid", kUser}}},
      {83,
       {string("to83"), number(12), number(9), string("room83"), string("hi83"), number(1)},
       true,
       "0306",
       {{"toid", "to83"},
        {"giftid", "12"},
        {"count", "9"},
        {"croomid", "room83"},
        {"content", "hi83"},
        {"toall", "1"}}},
      {82, {}, true, "0322", {{"vexoid", kUser}}},
      {85,
       {string("who85"), number(7), number(10)},
       true,
       "0307",
       {{"toid", "who85"}, {"giftid", "7"}, {"count", "10"}}},
      {87,
       {number(4), number(20), number(10)},
       true,
       "0308",
       {{"giftid", "4"}, {"begrecordnum", "20"}, {"offrecordnum", "10"}}},
      {88,
       {number(5), number(21), number(11)},
       true,
       nullptr,
       {{"giftid", "5"}, {"begrecordnum", "21"}, {"offrecordnum", "11"}}},
      {109,
       {number(2), string("r109"), string("5"), string("c109")},
       true,
       "0318",
       {{"type", "3"}, {"id", "r109"}, {"restype", "2"}, {"point", "5"}, {"content", "c109"}}},
      {110,
       {number(1), string("r110"), string("c110")},
       true,
       "0318",
       {{"type", "1"}, {"id", "r110"}, {"restype", "1"}, {"point", ""}, {"content", "c110"}}},
      {111,
       {number(3), string("r111"), string("n111"), string("c111")},
       true,
       "0318",
       {{"type", "4"}, {"id", "n111"}, {"restype", "3"}, {"point", ""}, {"content", "c111"}}},
      {112,
       {number(1), string("r112"), string("n112"), string("rp112")},
       true,
       "0317",
       {{"restype", "1"}, {"resources", "rp112"}}},
      {108,
       {number(2), string("r108"), number(6), number(7)},
       true,
       "0316",
       {{"restype", "2"}, {"resid", "r108"}, {"begrecordnum", "6"}, {"offrecordnum", "7"}}},
      {104, {number(2), string("x104")}, true, "0314", {{"restype", "2"}, {"resources", "x104"}}},
      {106,
       {number(1), number(2), number(1)},
       true,
       "0321",
       {{"restype", "1"}, {"type", "2"}, {"sex", "1"}}},
      {107,
       {number(1), string("r107"), number(2)},
       true,
       "0321",
       {{"restype", "1"}, {"type", "0"}, {"resid", "r107"}, {"sex", "2"}}},
      {105, {number(2)}, true, "0313", {{"restype", "2"}}},
      {52,
       {string("name52"), string("pw52")},
       false,
       "0109",
       {{"userid", "name52"}, {"password", "pw52"}}},
      // Last: its answer changes the account's password.
      {54,
       {string("v54"), string("op54"), string("np54")},
       false,
       "0103",
       {{"vexoid", "v54"}, {"password", "op54"}, {"password_new", "np54"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kSlotNames[c.slot]);
    DmFakeServer& at = c.on_web ? web : centre;
    // The number of requests so far is also the position of the next one. This works because the
    // calls run one at a time and each waits for its request to arrive before the next is made.
    const std::size_t before = asked(at).size();
    call_slot(c.slot, c.args);
    ASSERT_TRUE(wait_asked(at, before + 1));
    // Copied out of the temporary vector that asked() returns, since a reference into it would not
    // outlive the statement.
    const DmRequest got = asked(at)[before];
    if (c.code != nullptr) {
      EXPECT_EQ(got.code, c.code);
    }
    EXPECT_TRUE(got.well_formed) << got.document;
    for (const auto& [name, value] : c.children) EXPECT_EQ(got.child(name), value) << name;
  }
  // Adds up both servers, so a call that sent its request twice, or to the other server as well,
  // shows up here even though its own case passed.
  EXPECT_EQ(asked(centre).size() + asked(web).size(), std::size(cases)) << "one request per call";
}

// The functions that are not requests, by their effects on the engine.
TEST_F(Requests, SessionsAndTheLifeCycleByTheirEffects) {
  const ValuePtr out = kv::fre::array();
  EXPECT_EQ(show(call_slot(23, {out, kv::fre::string("R23")})), "int 0");
  // The return value is 0 for success and the session's index comes back through the Array, so its
  // size is checked before element 0 is read. The two lookups that follow must then agree in both
  // directions: 1 gives "R23" and "R23" gives 1.
  ASSERT_EQ(out->elements.size(), 1u);
  EXPECT_TRUE(kv::fre::is_int(out->elements[0], 1)) << "the room is session 1";
  EXPECT_EQ(show(call_slot(15, {kv::fre::number(1)})), "String \"R23\"");
  EXPECT_EQ(show(call_slot(16, {kv::fre::string("R23")})), "int 1");
  EXPECT_EQ(show(call_slot(24, {kv::fre::number(1)})), "int 0");
  EXPECT_EQ(show(call_slot(10)), "int 0");
  // Stopping the engine leaves the data-management service running: state 0 for the one, still 1
  // for the other. Each has its own stop function, so a full shutdown takes both calls, as
  // TearDown also does.
  call_slot(2);
  EXPECT_EQ(show(call_slot(1)), "int 0");
  EXPECT_EQ(show(call_slot(4)), "int 1");
  call_slot(5);
  EXPECT_EQ(show(call_slot(4)), "int 0");
}

}  // namespace
