// The families' result slots as one log: each handler records its slot number, the
// error record and every argument as "name=value" (NULL texts as "name=<null>"), so a
// test compares the order of slots and each field of what they received.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "dm/dm_chatroom_thread.h"
#include "dm/dm_contact.h"
#include "dm/dm_contact_prefer.h"
#include "dm/dm_gift.h"
#include "dm/dm_message.h"
#include "dm/dm_notice.h"
#include "dm/dm_resource.h"
#include "dm/dm_userinfo.h"
#include "dm/dm_version.h"
#include "dm_fixture.h"

namespace kv::test {

struct SlotCall {
  int slot = -1;
  ErrorSeen error;
  std::vector<std::string> args;
};

inline SlotLog<SlotCall>& slot_calls() {
  static SlotLog<SlotCall> log;
  return log;
}

inline std::string arg(const char* name, const char* text) {
  return std::string(name) + "=" + (text != nullptr ? text : "<null>");
}
inline std::string arg(const char* name, int value) {
  return std::string(name) + "=" + std::to_string(value);
}

inline void record_call(int slot, const t_dm_error_code& error, std::vector<std::string> args) {
  slot_calls().push({slot, seen(error), std::move(args)});
}

inline std::vector<std::string> version_args(const t_dm_version* v) {
  if (v == nullptr) return {"version=<null>"};
  return {arg("vexoid", v->vexoid),   arg("platform", v->platform), arg("type", v->type),
          arg("version", v->version), arg("url", v->url),           arg("flag", v->flag),
          arg("desc", v->desc)};
}

inline std::vector<std::string> user_args(const t_dm_userinfo* u) {
  if (u == nullptr) return {"user=<null>"};
  std::string photo = "photo_data=";
  for (int i = 0; u->photo_data != nullptr && i < u->photo_len; ++i) {
    photo += std::to_string(u->photo_data[i]) + ",";
  }
  return {arg("vexoid", u->vexoid),
          arg("imsi", u->imsi),
          arg("username", u->username),
          arg("password", u->password),
          arg("displayname", u->displayname),
          arg("tag", u->tag),
          arg("info_phoneid", u->info_phoneid),
          arg("info_email", u->info_email),
          arg("info_qq", u->info_qq),
          arg("info_msn", u->info_msn),
          arg("birthday", u->birthday),
          arg("address", u->address),
          arg("sex", u->sex),
          arg("usertype", u->usertype),
          photo,
          arg("photo_len", u->photo_len),
          arg("photo", u->photo),
          arg("smscenter", u->smscenter),
          arg("marketcode", u->marketcode),
          arg("version", u->version),
          arg("referrer", u->referrer),
          arg("hobbys", u->hobbys),
          arg("trade", u->trade),
          arg("university", u->university),
          arg("corporation", u->corporation),
          arg("DND", u->DND),
          arg("integral", u->integral),
          arg("mbill", u->mbill),
          arg("mcoin", u->mcoin)};
}

inline std::vector<std::string> texts_args(const char* name, char** items, int count) {
  std::vector<std::string> out{arg("count", count)};
  if (items == nullptr) {
    out.push_back(arg(name, static_cast<const char*>(nullptr)));
    return out;
  }
  for (int i = 0; i < count; ++i) out.push_back(arg(name, items[i]));
  return out;
}

// Every family slot records into slot_calls(); slot 57 also into server_cfg_log().
// Contacts as their slots see them.
using Args = std::vector<std::string>;

inline Args contact_args(const t_dm_contact* c) {
  Args out{arg("vexoid", c->vexoid),
           arg("displayname", c->displayname),
           arg("tag", c->tag),
           arg("info_phoneid", c->info_phoneid),
           arg("info_email", c->info_email),
           arg("info_qq", c->info_qq),
           arg("info_msn", c->info_msn),
           arg("birthday", c->birthday),
           arg("address", c->address),
           arg("sex", c->sex),
           arg("usertype", c->usertype),
           arg("index", c->index),
           arg("photoid", c->photoid),
           arg("photo_count", c->photo_count),
           arg("version", c->version),
           arg("remark", c->remark),
           arg("ref_type", c->ref_type),
           arg("hobbys", c->hobbys),
           arg("trade", c->trade),
           arg("university", c->university),
           arg("corporation", c->corporation),
           arg("giftCount", c->giftCount),
           arg("resCount", c->resCount)};
  for (int i = 0; c->gifts != nullptr && i < c->giftCount; ++i) {
    const t_dm_gift& g = c->gifts[i];
    out.push_back("gift=" + std::to_string(g.giftid) + "x" + std::to_string(g.giftCount) + "k" +
                  std::to_string(g.kind));
  }
  for (int i = 0; c->resources != nullptr && i < c->resCount; ++i) {
    const t_dm_resource& r = c->resources[i];
    out.insert(out.end(), {arg("resid", r.res_id), arg("commentnum", r.count_comment),
                           arg("score", r.count_score)});
  }
  return out;
}

// A contact that holds only its id.
inline Args only_named(const char* id) {
  t_dm_contact c{};
  c.vexoid = const_cast<char*>(id);
  return contact_args(&c);
}

// Only what a list entry of the test's replies can carry, so cases stay readable.
inline Args entry_args(const t_dm_contact* c) {
  return {arg("vexoid", c->vexoid), arg("displayname", c->displayname), arg("sex", c->sex),
          arg("usertype", c->usertype), arg("index", c->index)};
}

inline Args list_args(const t_dm_contact* list, int count) {
  Args out{arg("count", count)};
  if (list == nullptr) out.push_back("list=<null>");
  for (int i = 0; list != nullptr && i < count; ++i) {
    const Args one = entry_args(&list[i]);
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

inline Args phonebook_args(const t_dm_contact* list, int count) {
  Args out{arg("count", count)};
  for (int i = 0; list != nullptr && i < count; ++i) {
    out.push_back(arg("phone", list[i].info_phoneid));
    out.push_back(arg("name", list[i].displayname));
  }
  return out;
}

inline Args prefer_args(const t_dm_prefer_list* lists, int count) {
  Args out{arg("lists", count)};
  if (lists == nullptr) out.push_back("lists=<null>");
  for (int i = 0; lists != nullptr && i < count; ++i) {
    const t_dm_prefer_list& l = lists[i];
    out.insert(out.end(), {arg("title", l.title), arg("count", l.count)});
    for (int j = 0; l.contacts != nullptr && j < l.count; ++j) {
      const t_dm_contact& c = l.contacts[j];
      out.insert(out.end(),
                 {arg("vexoid", c.vexoid), arg("displayname", c.displayname), arg("tag", c.tag),
                  arg("birthday", c.birthday), arg("photoid", c.photoid), arg("sex", c.sex),
                  arg("giftCount", c.giftCount), c.gifts == nullptr ? "gifts=<null>" : "gifts"});
    }
  }
  return out;
}

inline void add_contact_callbacks(t_dm_callbacks& t) {
  using E = t_dm_error_code;
  t.On_UserIntegral = [](E e, const char* v, int integral, int mbill, int mcoin) {
    record_call(
        12, e,
        {arg("vexoid", v), arg("integral", integral), arg("mbill", mbill), arg("mcoin", mcoin)});
  };
  t.On_ContactGet = [](E e, t_dm_contact* l, int n, const char* version) {
    Args args = list_args(l, n);
    args.push_back(arg("version", version));
    record_call(30, e, args);
  };
  t.On_ContactInfo = [](E e, t_dm_contact* c) {
    record_call(31, e, c != nullptr ? contact_args(c) : Args{"contact=<null>"});
  };
  t.On_ContactAdd = [](E e, const char* v, const char* d, const char* m, const char* p) {
    record_call(32, e, {arg("vexoid", v), arg("display", d), arg("message", m), arg("photo", p)});
  };
  t.On_ContactAddConfirm = [](E e) { record_call(33, e, {}); };
  t.On_ContactPreferTree = [](E e, t_dm_prefer_list* l, int n) {
    record_call(40, e, prefer_args(l, n));
  };
  t.On_ContactDelete = [](E e, const char* v) { record_call(34, e, {arg("vexoid", v)}); };
  t.On_ContactSearch = [](E e, t_dm_contact* l, int n, int max) {
    Args args = list_args(l, n);
    args.push_back(arg("max", max));
    record_call(35, e, args);
  };
  t.On_ContactSync = [](E e, t_dm_contact* l, int n) { record_call(36, e, list_args(l, n)); };
  t.On_ContactPhonebookSynced = [](t_dm_contact* l, int n) {
    record_call(37, E{}, phonebook_args(l, n));
  };
  t.On_ContactRemark = [](E e, const char* v, const char* r) {
    record_call(38, e, {arg("vexoid", v), arg("remark", r)});
  };
  t.On_ContactPhotoidGet = [](E e, const char* v, const char* p) {
    record_call(39, e, {arg("vexoid", v), arg("photo", p)});
  };
}

inline t_dm_callbacks family_callbacks() {
  t_dm_callbacks table{};
  table.On_ServerCfgGet = [](t_dm_error_code error, t_dm_server_cfg* cfg, int from_login) {
    record_server_cfg(error, cfg, from_login);
    std::vector<std::string> args{arg("from_login", from_login)};
    if (cfg != nullptr) {
      args.insert(args.end(), {arg("sip_ip", cfg->sip_ip), arg("dm_ip", cfg->dm_ip),
                               arg("mdsc_ip", cfg->mdsc_ip), arg("sip_port", cfg->sip_port),
                               arg("dm_port", cfg->dm_port), arg("mdsc_port", cfg->mdsc_port),
                               arg("smscenter", cfg->smscenter), arg("dm_web", cfg->dm_web)});
    }
    record_call(57, error, std::move(args));
  };
  table.On_VersionCheck = [](t_dm_error_code error, t_dm_version* version) {
    record_call(42, error, version_args(version));
  };
  using E = t_dm_error_code;
  table.On_UserInfoRegister = [](E e, t_dm_userinfo* u) { record_call(0, e, user_args(u)); };
  table.On_UserInfoUnregister = [](E e) { record_call(1, e, {}); };
  table.On_UserInfoGet = [](E e, t_dm_userinfo* u) { record_call(2, e, user_args(u)); };
  table.On_UserInfoSetting = [](E e, int dnd) { record_call(3, e, {arg("DND", dnd)}); };
  table.On_UserInfoUpdate = [](E e, t_dm_userinfo* u) { record_call(4, e, user_args(u)); };
  table.On_UserInfoGetVexoid = [](E e, const char* v) { record_call(5, e, {arg("vexoid", v)}); };
  table.On_UserInfoAccountCheck = [](E e, const char* v, int flag) {
    record_call(6, e, {arg("vexoid", v), arg("flag", flag)});
  };
  table.On_UserInfoGenerateTempCode = [](E e) { record_call(7, e, {}); };
  table.On_UserInfoBindPhoneNumTempCode = [](E e) { record_call(8, e, {}); };
  table.On_UserInfoRegisterByPhoneNumber = [](E e, const char* v) {
    record_call(9, e, {arg("vexoid", v)});
  };
  table.On_UserInfoGetbackAccount = [](E e, t_dm_vexoid_list* list) {
    record_call(10, e,
                list != nullptr ? texts_args("vexoid", list->vexoids, list->count)
                                : std::vector<std::string>{"list=<null>"});
  };
  table.On_UserInfoSetPassword = [](E e, const char* p) {
    record_call(11, e, {arg("new_password", p)});
  };
  table.On_UserInfoUpdatePhoneNum = [](E e) { record_call(13, e, {}); };
  table.On_NoticeGet = [](E e, t_dm_notice_list* list) {
    std::vector<std::string> args{list != nullptr ? arg("count", list->count) : "list=<null>"};
    if (list != nullptr && list->notices == nullptr) args.push_back("notices=<null>");
    for (int i = 0; list != nullptr && list->notices != nullptr && i < list->count; ++i) {
      args.push_back(arg("content", list->notices[i].content));
      args.push_back(arg("cdate", list->notices[i].cdate));
    }
    record_call(43, e, std::move(args));
  };
  table.On_MessageGet = [](E e, t_dm_message* messages, int count) {
    std::vector<std::string> args{arg("count", count)};
    if (messages == nullptr) args.push_back("messages=<null>");
    for (int i = 0; messages != nullptr && i < count; ++i) {
      const t_dm_message& m = messages[i];
      args.insert(args.end(),
                  {arg("vexoid", m.vexoid), arg("displayname", m.displayname),
                   arg("photo", m.photo), arg("type", m.type), arg("sessioncode", m.sessioncode),
                   arg("content", m.content), arg("date", m.date)});
    }
    record_call(44, e, std::move(args));
  };
  table.On_LocationReport = [](E e, int period) { record_call(67, e, {arg("period", period)}); };
  table.On_ChatRoomThreadGet = [](E e, const char* room, t_dm_chatroom_thread* notices, int count,
                                  int version) {
    std::vector<std::string> args{arg("room", room), arg("count", count), arg("version", version)};
    if (notices == nullptr) args.push_back("notices=<null>");
    for (int i = 0; notices != nullptr && i < count; ++i) {
      const t_dm_chatroom_thread& n = notices[i];
      args.insert(
          args.end(),
          {arg("owner_vexoid", n.owner_vexoid), arg("owner_displayname", n.owner_displayname),
           arg("datetime", n.datetime), arg("content", n.content), arg("type", n.type)});
    }
    record_call(59, e, std::move(args));
  };
  table.On_ChatRoomThreadPut = [](E e, const char* room) {
    record_call(60, e, {arg("room", room)});
  };
  table.On_UserInfoTags = [](E e, t_dm_tags* tags) {
    std::vector<std::string> args{arg("kind", tags->kind), arg("loaded", tags->loaded)};
    const auto items = texts_args("item", tags->items, tags->count);
    args.insert(args.end(), items.begin(), items.end());
    record_call(14, e, std::move(args));
  };
  add_contact_callbacks(table);
  return table;
}

// The slot numbers of `calls`, in order.
inline std::vector<int> slots_of(const std::vector<SlotCall>& calls) {
  std::vector<int> out;
  for (const SlotCall& c : calls) out.push_back(c.slot);
  return out;
}

struct MatrixAnswer;

// A reply and what the last slot call of its request receives.
struct ReplyCase {
  const char* name;
  std::string children;  // of the "Response", answered with status 200
  std::vector<std::string> args;
};

// A centre (the fixture's server_) and a data-management server, both fake; results
// land in slot_calls().
class TwoServers : public DmService {
 protected:
  void SetUp() override {
    DmService::SetUp();
    restart();
  }
  // dm_init again (the centre's port), the family slots, the account, the server.
  void restart() { restart(server_.port(), dm_server_.port()); }
  void restart(int centre_port, int server_port) {
    start(centre_port);
    dm_register_callbacks(family_callbacks());
    dm_set_server("127.0.0.1", server_port);
    slot_calls().clear();
  }
  void answer_both(const DmAnswer& answer) {
    server_.set_script([answer](const DmRequest&) { return answer; });
    dm_server_.set_script([answer](const DmRequest&) { return answer; });
  }
  // Waits for n slot calls and for the request threads to finish.
  std::vector<SlotCall> calls(std::size_t n) {
    EXPECT_TRUE(slot_calls().wait(n));
    EXPECT_TRUE(dm::runners_wait_idle(std::chrono::seconds(20)));
    return slot_calls().calls();
  }
  // One row of a status matrix: the service restarted with `answer` from both servers
  // (or with the type's destination refusing), `submit` run, the n slot calls awaited.
  template <class Submit>
  std::vector<SlotCall> answer_and_submit(const MatrixAnswer& answer, bool to_centre, std::size_t n,
                                          Submit submit);
  // For each case: the service restarted, the reply from both servers, `submit` run, and
  // the slots in order, the last with code 0 and the case's arguments.
  template <class Submit>
  void expect_replies(std::span<const ReplyCase> cases, const std::vector<int>& slots,
                      Submit submit) {
    for (const ReplyCase& c : cases) {
      SCOPED_TRACE(c.name);
      restart();
      answer_both(DmAnswer::response("0200", "<Response>" + c.children + "</Response>"));
      EXPECT_GT(submit(), 0);
      const std::vector<SlotCall> got = calls(slots.size());
      ASSERT_EQ(slots_of(got), slots);
      EXPECT_EQ(got.back().error.code, 0);
      EXPECT_EQ(got.back().args, c.args);
    }
  }
  std::vector<DmRequest> all_requests() const {
    std::vector<DmRequest> out = server_.requests();
    const std::vector<DmRequest> more = dm_server_.requests();
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }

  DmFakeServer dm_server_;
};

// The answers of a status matrix, as the rows name them.
struct MatrixAnswer {
  const char* name;
  DmAnswer answer;
  bool refused = false;  // the destination refuses the connection
};
template <class Submit>
std::vector<SlotCall> TwoServers::answer_and_submit(const MatrixAnswer& answer, bool to_centre,
                                                    std::size_t n, Submit submit) {
  RefusedPort refused;
  restart(answer.refused && to_centre ? refused.port() : server_.port(),
          answer.refused && !to_centre ? refused.port() : dm_server_.port());
  answer_both(answer.answer);
  EXPECT_GT(submit(), 0);
  return calls(n);
}

inline std::vector<MatrixAnswer> matrix_answers(const std::string& full_reply) {
  const std::string cut = full_reply.substr(0, full_reply.size() / 2);
  return {
      {"200", DmAnswer::response("0200", full_reply)},
      {"431", DmAnswer::response("0431", full_reply)},
      {"0000", DmAnswer::response("0000", full_reply)},
      {"12-byte reply",
       DmAnswer::bytes(Bytes{'0', '0', '0', '0', '0', '0', '0', '0', '0', '2', '0', '0'})},
      {"cut-off document", DmAnswer::response("0200", cut)},
      {"refused port", DmAnswer{}, true},
  };
}

}  // namespace kv::test
