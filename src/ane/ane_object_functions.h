// The functions whose arguments are objects, arrays or byte arrays, each by hand: the
// settings, picture, resource and speech data, users and private rooms.
#pragma once

#include <cstdint>

#include "platform/fre/fre.h"

// Slot 6.
FREObject ane_service_Poc_Setting(FREContext ctx, void* data, std::uint32_t argc, FREObject argv[]);
// Slot 29.
FREObject ane_service_Image_Upload(FREContext ctx, void* data, std::uint32_t argc,
                                   FREObject argv[]);
// Slot 47.
FREObject ane_service_Audio_Player_Data(FREContext ctx, void* data, std::uint32_t argc,
                                        FREObject argv[]);
// Slot 48.
FREObject ane_service_Audio_Recorder_Data(FREContext ctx, void* data, std::uint32_t argc,
                                          FREObject argv[]);
// Slot 51.
FREObject ane_service_User_Info_Update(FREContext ctx, void* data, std::uint32_t argc,
                                       FREObject argv[]);
// Slot 58.
FREObject ane_service_Contact_Info_M(FREContext ctx, void* data, std::uint32_t argc,
                                     FREObject argv[]);
// Slot 90.
FREObject ane_service_Chat_Delete_Rwl(FREContext ctx, void* data, std::uint32_t argc,
                                      FREObject argv[]);
// Slot 95.
FREObject ane_service_Chatrooms_Private_Create(FREContext ctx, void* data, std::uint32_t argc,
                                               FREObject argv[]);
// Slot 96.
FREObject ane_service_Chatrooms_Private_Update(FREContext ctx, void* data, std::uint32_t argc,
                                               FREObject argv[]);
// Slot 97.
FREObject ane_service_Chatrooms_Private_Member_Add(FREContext ctx, void* data, std::uint32_t argc,
                                                   FREObject argv[]);
// Slot 98.
FREObject ane_service_Chatrooms_Private_Member_Delete(FREContext ctx, void* data,
                                                      std::uint32_t argc, FREObject argv[]);
// Slot 103.
FREObject ane_service_Resource_Upload(FREContext ctx, void* data, std::uint32_t argc,
                                      FREObject argv[]);
