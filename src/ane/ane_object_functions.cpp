#include "ane/ane_object_functions.h"

FREObject ane_service_Poc_Setting(FREContext, void*, std::uint32_t, FREObject[]) { return nullptr; }

FREObject ane_service_Image_Upload(FREContext, void*, std::uint32_t, FREObject[]) {
  return nullptr;
}

FREObject ane_service_Audio_Player_Data(FREContext, void*, std::uint32_t, FREObject[]) {
  return nullptr;
}

FREObject ane_service_Audio_Recorder_Data(FREContext, void*, std::uint32_t, FREObject[]) {
  return nullptr;
}

FREObject ane_service_User_Info_Update(FREContext, void*, std::uint32_t, FREObject[]) {
  return nullptr;
}

FREObject ane_service_Contact_Info_M(FREContext, void*, std::uint32_t, FREObject[]) {
  return nullptr;
}

FREObject ane_service_Chat_Delete_Rwl(FREContext, void*, std::uint32_t, FREObject[]) {
  return nullptr;
}

FREObject ane_service_Chatrooms_Private_Create(FREContext, void*, std::uint32_t, FREObject[]) {
  return nullptr;
}

FREObject ane_service_Chatrooms_Private_Update(FREContext, void*, std::uint32_t, FREObject[]) {
  return nullptr;
}

FREObject ane_service_Chatrooms_Private_Member_Add(FREContext, void*, std::uint32_t, FREObject[]) {
  return nullptr;
}

FREObject ane_service_Chatrooms_Private_Member_Delete(FREContext, void*, std::uint32_t,
                                                      FREObject[]) {
  return nullptr;
}

FREObject ane_service_Resource_Upload(FREContext, void*, std::uint32_t, FREObject[]) {
  return nullptr;
}
