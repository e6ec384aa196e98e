#include "dm/dm_slots.h"

#include <iterator>

namespace kv::dm {
namespace {

using SlotReader = AnySlot (*)(const t_dm_callbacks& table);

#define KV_SLOT(name) \
  [](const t_dm_callbacks& table) { return reinterpret_cast<AnySlot>(table.name); }
// In slot order.
constexpr SlotReader kSlots[] = {
    KV_SLOT(On_UserInfoRegister),
    KV_SLOT(On_UserInfoUnregister),
    KV_SLOT(On_UserInfoGet),
    KV_SLOT(On_UserInfoSetting),
    KV_SLOT(On_UserInfoUpdate),
    KV_SLOT(On_UserInfoGetVexoid),
    KV_SLOT(On_UserInfoAccountCheck),
    KV_SLOT(On_UserInfoGenerateTempCode),
    KV_SLOT(On_UserInfoBindPhoneNumTempCode),
    KV_SLOT(On_UserInfoRegisterByPhoneNumber),
    KV_SLOT(On_UserInfoGetbackAccount),
    KV_SLOT(On_UserInfoSetPassword),
    KV_SLOT(On_UserIntegral),
    KV_SLOT(On_UserInfoUpdatePhoneNum),
    KV_SLOT(On_UserInfoTags),
    KV_SLOT(On_GiftListGet),
    KV_SLOT(On_GiftSend),
    KV_SLOT(On_GiftSendTry),
    KV_SLOT(On_GiftListTopUser),
    KV_SLOT(On_GiftListCount),
    KV_SLOT(On_GiftListRecordRecv),
    KV_SLOT(On_GiftListRecordSent),
    KV_SLOT(On_ResourceListGet),
    KV_SLOT(On_ResourceListHit),
    KV_SLOT(On_ResourcePhotoChange),
    KV_SLOT(On_ResourceRemove),
    KV_SLOT(On_ResNoteListGet),
    KV_SLOT(On_ResNoteSubmit),
    KV_SLOT(On_ResNoteRemove),
    KV_SLOT(On_MyNews),
    KV_SLOT(On_ContactGet),
    KV_SLOT(On_ContactInfo),
    KV_SLOT(On_ContactAdd),
    KV_SLOT(On_ContactAddConfirm),
    KV_SLOT(On_ContactDelete),
    KV_SLOT(On_ContactSearch),
    KV_SLOT(On_ContactSync),
    KV_SLOT(On_ContactPhonebookSynced),
    KV_SLOT(On_ContactRemark),
    KV_SLOT(On_ContactPhotoidGet),
    KV_SLOT(On_ContactPreferTree),
    KV_SLOT(On_ContactNotify),
    KV_SLOT(On_VersionCheck),
    KV_SLOT(On_NoticeGet),
    KV_SLOT(On_MessageGet),
    KV_SLOT(On_ChatRoomRecommendGet),
    KV_SLOT(On_ChatRoomRecommendAllow),
    KV_SLOT(On_ChatRoomTreeGet),
    KV_SLOT(On_ChatRoomsOnline),
    KV_SLOT(On_ChatRoomMembersOnline),
    KV_SLOT(On_ChatRoomGift),
    KV_SLOT(On_ChatRoomSearch),
    KV_SLOT(On_ChatRoomSubscript),
    KV_SLOT(On_ChatRoomApply),
    KV_SLOT(On_ChatRoomExit),
    KV_SLOT(On_ChatRoomConfirm),
    KV_SLOT(On_ChatRoomModify),
    KV_SLOT(On_ServerCfgGet),
    KV_SLOT(On_ChatRoomMembersGet),
    KV_SLOT(On_ChatRoomThreadGet),
    KV_SLOT(On_ChatRoomThreadPut),
    KV_SLOT(On_ImageTransfer),
    KV_SLOT(On_ResourceTransfer),
    KV_SLOT(On_ChatRoomPrivateCreate),
    KV_SLOT(On_ChatRoomPrivateUpdate),
    KV_SLOT(On_ChatRoomPrivateMember),
    KV_SLOT(On_ChatRoomPrivateSetting),
    KV_SLOT(On_LocationReport),
};
#undef KV_SLOT

static_assert(std::size(kSlots) == kDmCallbackSlots);

}  // namespace

AnySlot slot_pointer(const t_dm_callbacks& table, int slot) {
  if (slot < 0 || slot >= kDmCallbackSlots) return nullptr;
  return kSlots[slot](table);
}

}  // namespace kv::dm
