// The functions with object, array and byte-array arguments in a library of their own,
// loaded by the host under their script names, with the debug switch beside them.
#include "ane/ane_object_functions.h"
#include "ane/ane_trace.h"

namespace {

const std::uint8_t* u8(const char* s) { return reinterpret_cast<const std::uint8_t*>(s); }

FREObject debug_mode(FREContext, void*, std::uint32_t argc, FREObject argv[]) {
  std::int32_t enabled = 0;
  if (argc > 0) FREGetObjectAsInt32(argv[0], &enabled);
  ane_debug_enabled = enabled;
  return nullptr;
}

const FRENamedFunction kTable[] = {
    {u8("ane_service_Poc_Setting"), nullptr, ane_service_Poc_Setting},
    {u8("ane_service_Image_Upload"), nullptr, ane_service_Image_Upload},
    {u8("ane_service_Audio_Player_Data"), nullptr, ane_service_Audio_Player_Data},
    {u8("ane_service_Audio_Recorder_Data"), nullptr, ane_service_Audio_Recorder_Data},
    {u8("ane_service_User_Info_Update"), nullptr, ane_service_User_Info_Update},
    {u8("ane_service_Contact_Info_M"), nullptr, ane_service_Contact_Info_M},
    {u8("ane_service_Chat_Delete_Rwl"), nullptr, ane_service_Chat_Delete_Rwl},
    {u8("ane_service_Chatrooms_Private_Create"), nullptr, ane_service_Chatrooms_Private_Create},
    {u8("ane_service_Chatrooms_Private_Update"), nullptr, ane_service_Chatrooms_Private_Update},
    {u8("ane_service_Chatrooms_Private_Member_Add"), nullptr,
     ane_service_Chatrooms_Private_Member_Add},
    {u8("ane_service_Chatrooms_Private_Member_Delete"), nullptr,
     ane_service_Chatrooms_Private_Member_Delete},
    {u8("ane_service_Resource_Upload"), nullptr, ane_service_Resource_Upload},
    {u8("ane_service_Debug_Mode"), nullptr, debug_mode},
};

void ctx_init(void*, const std::uint8_t*, FREContext, std::uint32_t* count,
              const FRENamedFunction** table) {
  *count = sizeof kTable / sizeof kTable[0];
  *table = kTable;
}

void ctx_fin(FREContext) {}

}  // namespace

extern "C" __attribute__((visibility("default"))) void ExtInit(void**, fre_context_init_fn* init,
                                                               fre_context_fin_fn* fin) {
  *init = ctx_init;
  *fin = ctx_fin;
}

extern "C" __attribute__((visibility("default"))) void ExtFin(void*) {}
