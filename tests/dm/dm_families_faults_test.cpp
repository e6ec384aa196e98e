// Each family's reply parse, result and release, and the user copy, with every
// allocation failing in turn; and one whole request road of the account family so.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dm/dm_request_types.h"
#include "dm/dm_userinfo.h"
#include "dm/dm_xml.h"
#include "dm_family_calls.h"
#include "support/alloc_faults.h"

namespace {

using kv::test::DmAnswer;

struct Reply {
  int type;
  const char* document;
};

const Reply kReplies[] = {
    {DM_OT_UserInfo_Get,
     "<Response><vexoid>v</vexoid><displayname>d</displayname><sex>1</sex><DND>3</DND>"
     "<sip_ip>1.2.3.4</sip_ip><dm_web>w</dm_web><vexoid_count>2</vexoid_count><vexoids>"
     "<vexoid>a</vexoid><vexoid>b</vexoid></vexoids></Response>"},
    {DM_OT_UserInfo_Tags,
     "<Response><hobby_count>2</hobby_count><hobby_list><hobby>h</hobby><hobby>i</hobby>"
     "</hobby_list><retrecordnum>1</retrecordnum><list><university>u</university></list></"
     "Response>"},
    {DM_OT_Version_Check, "<Response><flag>1</flag><url>u</url><desc>d</desc></Response>"},
    {DM_OT_Notice_Get,
     "<Response><noticecount>2</noticecount><noticelist><notice><content>c</content><cdate>d"
     "</cdate></notice><notice><content>e</content></notice></noticelist></Response>"},
    {DM_OT_Location_Report, "<Response><interval>5</interval></Response>"},
    {DM_OT_Message_Get,
     "<Response><list><message><vexoid>v</vexoid><type>IPA</type></message><other/>"
     "<message><content>c</content></message></list></Response>"},
    {DM_OT_Contact_Get,
     "<Response><contact_num>2</contact_num><contacts><a><vexoid>v</vexoid><sex>1</sex>"
     "</a><b><remark>r</remark></b></contacts><version>3</version><contact><tag>t</tag>"
     "</contact></Response>"},
    {DM_OT_Contact_Info,
     "<Response><vexoid>v</vexoid><rgift_num>1</rgift_num><rgifts><g><rgiftid>2</rgiftid>"
     "</g></rgifts><resource_num>1</resource_num><resources><r><resid>r</resid><score>s"
     "</score></r></resources><usertype>1</usertype></Response>"},
    {DM_OT_Contact_PhotoidGet, "<Response><photo>p</photo></Response>"},
    {DM_OT_ContactPrefer_TreeGet,
     "<Response><list_num>2</list_num><lists><a><title>t</title><contact_num>1</contact_num>"
     "<contacts><u><vexoid>v</vexoid><gcount>3</gcount></u></contacts></a><b/></lists>"
     "</Response>"},
    {DM_OT_ChatRoom_Thread_Get,
     "<Response><notice_count>1</notice_count><notices><a><content>c</content><owner_id>o"
     "</owner_id></a></notices></Response>"},
};

TEST(FamiliesShortOfMemory, EveryParseAndReleaseGivesBackWhatItTook) {
  for (const Reply& r : kReplies) {
    SCOPED_TRACE(r.type);
    const kv::dm::Family& family = *kv::dm::request_type(r.type)->family;
    const kv::dm::XmlDoc doc = kv::dm::parse_reply(r.document);
    const xmlNode* response = kv::dm::response_root(doc.get());
    ASSERT_NE(response, nullptr);
    const auto points = kv::test::expect_each_allocation_failure_reported([&] {
      void* record = KV_MALLOC(1024);  // zero-filled, larger than any request record
      if (record == nullptr) return false;
      std::memset(record, 0, 1024);
      void* result = family.make_result(record);
      const bool parsed = result != nullptr && family.parse(response, result, record) == 0;
      if (result != nullptr) family.release(result);
      if (result != record) {
        if (family.release_record != nullptr) {
          family.release_record(record);
        } else {
          KV_FREE(record);
        }
      }
      return parsed;
    });
    EXPECT_GE(points, 2u);
  }
}

TEST(FamiliesShortOfMemory, TheUserCopyGivesBackWhatItTook) {
  t_dm_userinfo user{};
  char text[] = "t";
  unsigned char photo[] = {1, 2};
  for (char** field :
       {&user.vexoid, &user.imsi, &user.displayname, &user.photo, &user.corporation}) {
    *field = text;
  }
  user.photo_data = photo;
  user.photo_len = 2;
  const auto points = kv::test::expect_each_allocation_failure_reported([&] {
    t_dm_userinfo* copy = dm_Util_UserInfoCopy(&user);
    dm_Util_UserInfoFree(copy);
    return copy != nullptr;
  });
  EXPECT_EQ(points, 7u) << "the record, five texts and the photo bytes";
}

class AccountRoadShortOfMemory : public kv::test::TwoServers {};

TEST_F(AccountRoadShortOfMemory, EveryFailedAllocationIsReportedAndNothingLeaks) {
  answer_both(DmAnswer::response(
      "0200",
      "<Response><vexoid_count>2</vexoid_count><vexoids><vexoid>a</vexoid><vexoid>b"
      "</vexoid></vexoids><dm_ip>10.0.0.2</dm_ip><dm_port>8000</dm_port></Response>"));
  const auto points = kv::test::expect_each_allocation_failure_reported([&] {
    kv::test::slot_calls().clear();
    const int id = dm_UserInfo_GetbackAccountByPhoneNumber("u", "138", "c0de", "p");
    EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));
    const auto calls = kv::test::slot_calls().calls();
    if (id <= 0) {
      EXPECT_TRUE(calls.empty());
      return false;
    }
    if (calls.size() != 2 || calls[1].error.code != 0) return false;
    EXPECT_EQ(calls[1].args,
              (std::vector<std::string>{kv::test::arg("count", 2), kv::test::arg("vexoid", "a"),
                                        kv::test::arg("vexoid", "b")}));
    return true;
  });
  EXPECT_GE(points, 8u);
}

}  // namespace
