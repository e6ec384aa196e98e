#include "platform/fre/fre_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

namespace {

using kv::fre::Host;
using kv::fre::ValuePtr;

const std::uint8_t* u8(const char* s) { return reinterpret_cast<const std::uint8_t*>(s); }

constexpr const char* kPackage = "org.example.ane.mappings";

std::string cls(const char* name) { return std::string(kPackage) + "." + name; }

class HostTest : public ::testing::Test {
 protected:
  HostTest() { host_.register_mapping_classes(kPackage); }
  Host host_;
};

FREObject new_int(int32_t v) {
  FREObject o = nullptr;
  EXPECT_EQ(FRENewObjectFromInt32(v, &o), FRE_STATUS_OK);
  return o;
}

FREObject new_text(const char* s) {
  FREObject o = nullptr;
  EXPECT_EQ(FRENewObjectFromUTF8(static_cast<uint32_t>(std::strlen(s)), u8(s), &o), FRE_STATUS_OK);
  return o;
}

TEST_F(HostTest, NumbersTextsAndBooleansConvertAsTheirKindAllows) {
  Host::Scope scope(host_);
  int32_t i = 0;
  uint32_t u = 0;
  const struct {
    const char* name;
    ValuePtr value;
    fre_status as_int;
    int32_t int_value;
    fre_status as_uint;
    uint32_t uint_value;
  } cases[] = {
      {"small int", kv::fre::number(-7), FRE_STATUS_OK, -7, FRE_STATUS_WRONG_KIND, 0},
      {"int32 max", kv::fre::number(2147483647.0), FRE_STATUS_OK, 2147483647, FRE_STATUS_OK,
       2147483647u},
      {"uint32 max", kv::fre::number(4294967295.0), FRE_STATUS_WRONG_KIND, 0, FRE_STATUS_OK,
       4294967295u},
      {"257", kv::fre::number(257), FRE_STATUS_OK, 257, FRE_STATUS_OK, 257},
      {"fraction", kv::fre::number(1.5), FRE_STATUS_WRONG_KIND, 0, FRE_STATUS_WRONG_KIND, 0},
      {"text", kv::fre::string("12"), FRE_STATUS_WRONG_KIND, 0, FRE_STATUS_WRONG_KIND, 0},
      {"boolean", kv::fre::boolean(true), FRE_STATUS_WRONG_KIND, 0, FRE_STATUS_WRONG_KIND, 0},
      {"null", nullptr, FRE_STATUS_WRONG_KIND, 0, FRE_STATUS_WRONG_KIND, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FREObject h = scope.handle(c.value);
    EXPECT_EQ(FREGetObjectAsInt32(h, &i), c.as_int);
    if (c.as_int == FRE_STATUS_OK) {
      EXPECT_EQ(i, c.int_value);
    }
    EXPECT_EQ(FREGetObjectAsUint32(h, &u), c.as_uint);
    if (c.as_uint == FRE_STATUS_OK) {
      EXPECT_EQ(u, c.uint_value);
    }
  }

  FREObject o = nullptr;
  ASSERT_EQ(FRENewObjectFromUint32(4294967295u, &o), FRE_STATUS_OK);
  EXPECT_TRUE(kv::fre::is_int(scope.value(o), 4294967295LL));
  ASSERT_EQ(FRENewObjectFromBool(2, &o), FRE_STATUS_OK);
  ASSERT_TRUE(scope.value(o));
  EXPECT_TRUE(scope.value(o)->boolean);

  // The length given is the text; what follows it is not.
  ASSERT_EQ(FRENewObjectFromUTF8(3, u8("abcdef"), &o), FRE_STATUS_OK);
  uint32_t length = 0;
  const uint8_t* text = nullptr;
  ASSERT_EQ(FREGetObjectAsUTF8(o, &length, &text), FRE_STATUS_OK);
  EXPECT_EQ(length, 3u);
  EXPECT_STREQ(reinterpret_cast<const char*>(text), "abc");
  EXPECT_EQ(FREGetObjectAsUTF8(new_int(1), &length, &text), FRE_STATUS_WRONG_KIND);
  EXPECT_EQ(FRENewObjectFromUTF8(2, nullptr, &o), FRE_STATUS_BAD_ARGUMENT);

  fre_kind type;
  ASSERT_EQ(FREGetObjectType(nullptr, &type), FRE_STATUS_OK);
  EXPECT_EQ(type, FRE_KIND_NULL);
  ASSERT_EQ(FREGetObjectType(new_text("x"), &type), FRE_STATUS_OK);
  EXPECT_EQ(type, FRE_KIND_STRING);
  EXPECT_TRUE(host_.faults().empty());
}

TEST_F(HostTest, MappingClassesTakeExactlyTheirArgumentLists) {
  Host::Scope scope(host_);
  FREObject args[7] = {new_int(5), new_text("http://x"), new_text("a.png"), new_int(1),
                       new_int(2), new_int(3),           new_text("sms")};
  FREObject o = nullptr;
  FREObject thrown = reinterpret_cast<FREObject>(1);
  ASSERT_EQ(FRENewObject(u8(cls("t_ui_url").c_str()), 3, args, &o, &thrown), FRE_STATUS_OK);
  EXPECT_EQ(thrown, nullptr);
  const ValuePtr url = scope.value(o);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->class_name, cls("t_ui_url"));
  EXPECT_TRUE(kv::fre::is_int(kv::fre::arg(url, 0), 5));
  EXPECT_TRUE(kv::fre::is_string(kv::fre::prop(url, "file_name"), "a.png"));

  // Read back through the interface, by name.
  FREObject field = nullptr;
  ASSERT_EQ(FREGetObjectProperty(o, u8("url"), &field, nullptr), FRE_STATUS_OK);
  EXPECT_TRUE(kv::fre::is_string(scope.value(field), "http://x"));
  EXPECT_EQ(FREGetObjectProperty(o, u8("nothing"), &field, nullptr), FRE_STATUS_NO_NAME);
  EXPECT_EQ(FRESetObjectProperty(o, u8("nothing"), new_int(1), nullptr), FRE_STATUS_NO_NAME);

  // The account-check class doubles as the server configuration's.
  const std::string vexoid = cls("t_ui_event_param_vexoid");
  ASSERT_EQ(FRENewObject(u8(vexoid.c_str()), 3, args, &o, nullptr), FRE_STATUS_OK);
  EXPECT_TRUE(kv::fre::is_string(kv::fre::prop(scope.value(o), "vexoid"), "http://x"));
  ASSERT_EQ(FRENewObject(u8(vexoid.c_str()), 7, args, &o, nullptr), FRE_STATUS_OK);
  EXPECT_TRUE(kv::fre::is_string(kv::fre::prop(scope.value(o), "smscenter"), "sms"));
  EXPECT_TRUE(host_.faults().empty());

  EXPECT_EQ(FRENewObject(u8(cls("t_ui_url").c_str()), 2, args, &o, nullptr), FRE_STATUS_REFUSED);
  EXPECT_EQ(host_.faults().size(), 1u);
  EXPECT_EQ(FRENewObject(u8(cls("t_ui_nothing").c_str()), 0, nullptr, &o, nullptr),
            FRE_STATUS_NO_NAME);
  EXPECT_EQ(FRENewObject(u8("t_ui_url"), 3, args, &o, nullptr), FRE_STATUS_NO_NAME);

  // Plain objects are open.
  ASSERT_EQ(FRENewObject(u8("Object"), 0, nullptr, &o, nullptr), FRE_STATUS_OK);
  ASSERT_EQ(FRESetObjectProperty(o, u8("any"), new_int(3), nullptr), FRE_STATUS_OK);
  EXPECT_TRUE(kv::fre::is_int(kv::fre::prop(scope.value(o), "any"), 3));
}

TEST_F(HostTest, ArraysGrowAndVectorsKeepTheirTypeAndLength) {
  Host::Scope scope(host_);
  FREObject four = new_int(4);
  FREObject a = nullptr;
  ASSERT_EQ(FRENewObject(u8("Array"), 1, &four, &a, nullptr), FRE_STATUS_OK);
  uint32_t length = 0;
  ASSERT_EQ(FREGetArrayLength(a, &length), FRE_STATUS_OK);
  EXPECT_EQ(length, 4u);
  ASSERT_EQ(FRESetArrayElementAt(a, 6, new_text("x")), FRE_STATUS_OK);
  ASSERT_EQ(FREGetArrayLength(a, &length), FRE_STATUS_OK);
  EXPECT_EQ(length, 7u);
  ASSERT_EQ(FRESetArrayLength(a, 1), FRE_STATUS_OK);
  FREObject e = nullptr;
  EXPECT_EQ(FREGetArrayElementAt(a, 1, &e), FRE_STATUS_BAD_ARGUMENT);
  ASSERT_EQ(FREGetArrayElementAt(a, 0, &e), FRE_STATUS_OK);
  EXPECT_EQ(e, nullptr);

  FREObject vargs[2] = {new_int(2), nullptr};
  ASSERT_EQ(FRENewObjectFromBool(1, &vargs[1]), FRE_STATUS_OK);
  const std::string url_vector = "Vector.<" + cls("t_ui_url") + ">";
  FREObject v = nullptr;
  ASSERT_EQ(FRENewObject(u8(url_vector.c_str()), 2, vargs, &v, nullptr), FRE_STATUS_OK);
  fre_kind type;
  ASSERT_EQ(FREGetObjectType(v, &type), FRE_STATUS_OK);
  EXPECT_EQ(type, FRE_KIND_VECTOR);
  FREObject count = nullptr;
  ASSERT_EQ(FREGetObjectProperty(v, u8("length"), &count, nullptr), FRE_STATUS_OK);
  EXPECT_TRUE(kv::fre::is_int(scope.value(count), 2));

  FREObject uargs[3] = {new_int(1), new_text("u"), new_text("f")};
  FREObject url = nullptr;
  ASSERT_EQ(FRENewObject(u8(cls("t_ui_url").c_str()), 3, uargs, &url, nullptr), FRE_STATUS_OK);
  FREObject remark = nullptr;
  ASSERT_EQ(FRENewObject(u8(cls("t_ui_remark").c_str()), 2, uargs + 1, &remark, nullptr),
            FRE_STATUS_OK);
  const struct {
    const char* name;
    uint32_t index;
    FREObject element;
    fre_status expected;
  } sets[] = {
      {"element of the class", 0, url, FRE_STATUS_OK},
      {"null", 1, nullptr, FRE_STATUS_OK},
      {"another class", 1, remark, FRE_STATUS_WRONG_KIND},
      {"a text", 1, new_text("t"), FRE_STATUS_WRONG_KIND},
      {"past the fixed length", 2, url, FRE_STATUS_BAD_ARGUMENT},
  };
  for (const auto& s : sets) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(FRESetArrayElementAt(v, s.index, s.element), s.expected);
  }
  EXPECT_EQ(FRESetArrayLength(v, 3), FRE_STATUS_FIXED_LENGTH);
  EXPECT_EQ(FRESetObjectProperty(v, u8("length"), new_int(3), nullptr), FRE_STATUS_FIXED_LENGTH);
  EXPECT_EQ(scope.value(v)->elements[0], scope.value(url));

  FREObject sv = nullptr;
  ASSERT_EQ(FRENewObject(u8("Vector.<String>"), 2, vargs, &sv, nullptr), FRE_STATUS_OK);
  EXPECT_EQ(FRESetArrayElementAt(sv, 0, new_text("s")), FRE_STATUS_OK);
  EXPECT_EQ(FRESetArrayElementAt(sv, 1, url), FRE_STATUS_WRONG_KIND);
  EXPECT_EQ(FRENewObject(u8("Vector.<no.such.Class>"), 2, vargs, &sv, nullptr), FRE_STATUS_NO_NAME);
  EXPECT_EQ(FREGetArrayLength(new_text("x"), &length), FRE_STATUS_WRONG_KIND);
}

TEST_F(HostTest, ByteArraysAreAcquiredAndReleasedInPairs) {
  Host::Scope scope(host_);
  FREObject b = nullptr;
  ASSERT_EQ(FRENewObject(u8("flash.utils.ByteArray"), 0, nullptr, &b, nullptr), FRE_STATUS_OK);
  ASSERT_EQ(FRESetObjectProperty(b, u8("length"), new_int(5), nullptr), FRE_STATUS_OK);
  FREObject other = new_int(1);
  fre_byte_view bytes{};
  ASSERT_EQ(FREAcquireByteArray(b, &bytes), FRE_STATUS_OK);
  ASSERT_EQ(bytes.size, 5u);
  for (uint32_t i = 0; i < bytes.size; ++i) EXPECT_EQ(bytes.data[i], 0);
  std::memcpy(bytes.data, "hello", 5);
  // Nothing but the release while the bytes are out.
  fre_byte_view again{};
  EXPECT_EQ(FREAcquireByteArray(b, &again), FRE_STATUS_ACQUIRED);
  int32_t i = 0;
  EXPECT_EQ(FREGetObjectAsInt32(other, &i), FRE_STATUS_ACQUIRED);
  ASSERT_EQ(FREReleaseByteArray(b), FRE_STATUS_OK);
  EXPECT_EQ(FREReleaseByteArray(b), FRE_STATUS_ACQUIRED);
  const ValuePtr v = scope.value(b);
  EXPECT_EQ(std::string(v->bytes.begin(), v->bytes.end()), "hello");
  FREObject length = nullptr;
  ASSERT_EQ(FREGetObjectProperty(b, u8("length"), &length, nullptr), FRE_STATUS_OK);
  EXPECT_TRUE(kv::fre::is_int(scope.value(length), 5));
  EXPECT_EQ(FREAcquireByteArray(other, &bytes), FRE_STATUS_WRONG_KIND);
  // The second acquire, the call while acquired and the unpaired release.
  EXPECT_EQ(host_.faults().size(), 3u);
}

TEST_F(HostTest, AByteArrayLeftAcquiredIsAFaultOfItsCall) {
  {
    Host::Scope scope(host_);
    fre_byte_view bytes{};
    ASSERT_EQ(FREAcquireByteArray(scope.handle(kv::fre::bytes({})), &bytes), FRE_STATUS_OK);
  }
  ASSERT_EQ(host_.faults().size(), 1u);
  Host::Scope scope(host_);
  EXPECT_EQ(FREGetObjectType(scope.handle(kv::fre::number(1)), nullptr), FRE_STATUS_BAD_ARGUMENT);
}

TEST_F(HostTest, AHandleUsedAfterItsCallIsRefused) {
  FREObject stale = nullptr;
  {
    Host::Scope scope(host_);
    stale = new_int(9);
    int32_t i = 0;
    ASSERT_EQ(FREGetObjectAsInt32(stale, &i), FRE_STATUS_OK);
  }
  Host::Scope scope(host_);
  int32_t i = 0;
  EXPECT_EQ(FREGetObjectAsInt32(stale, &i), FRE_STATUS_STALE_HANDLE);
  EXPECT_EQ(FREGetObjectAsInt32(reinterpret_cast<FREObject>(0x1234), &i), FRE_STATUS_STALE_HANDLE);
  EXPECT_EQ(host_.faults().size(), 2u);
}

TEST_F(HostTest, HandlesBeyondTheLimitOfACallAreRefused) {
  host_.set_handle_limit(3);
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    Host::Scope scope(host_);
    const FREObject kept[] = {scope.handle(kv::fre::number(1)), new_int(2), new_text("three")};
    FREObject refused = &refused;
    EXPECT_EQ(FRENewObjectFromInt32(4, &refused), FRE_STATUS_NO_MEMORY);
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(scope.handle(kv::fre::number(5)), nullptr);
    EXPECT_EQ(scope.handle_count(), 3u);
    // The handles given before the limit still lead to their own values.
    EXPECT_TRUE(kv::fre::is_int(scope.value(kept[0]), 1));
    EXPECT_TRUE(kv::fre::is_int(scope.value(kept[1]), 2));
    EXPECT_TRUE(kv::fre::is_string(scope.value(kept[2]), "three"));
    EXPECT_EQ(host_.faults().size(), 2u);
    host_.clear_faults();
  }
}

TEST_F(HostTest, OnlyStatusEventsMayComeFromOtherThreads) {
  FREContext ctx = host_.new_context();
  FREContext other = host_.new_context();
  Host::Scope scope(host_);
  fre_status off_thread = FRE_STATUS_OK;
  fre_status dispatched = FRE_STATUS_WRONG_THREAD;
  std::thread worker([&] {
    FREObject o = nullptr;
    off_thread = FRENewObjectFromInt32(1, &o);
    dispatched = FREDispatchStatusEventAsync(ctx, u8("ui_event"), u8("info"));
  });
  worker.join();
  EXPECT_EQ(off_thread, FRE_STATUS_WRONG_THREAD);
  EXPECT_EQ(dispatched, FRE_STATUS_OK);
  ASSERT_EQ(FREDispatchStatusEventAsync(other, u8("hotkey_event"), u8("info")), FRE_STATUS_OK);
  EXPECT_EQ(
      FREDispatchStatusEventAsync(reinterpret_cast<FREContext>(&dispatched), u8("x"), u8("y")),
      FRE_STATUS_BAD_ARGUMENT);
  const auto events = host_.take_status(ctx);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, "ui_event");
  EXPECT_EQ(events[0].level, "info");
  const auto others = host_.take_status(other);
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0].code, "hotkey_event");
  EXPECT_EQ(host_.faults().size(), 1u);
}

TEST_F(HostTest, LoadsAnExtensionAndCallsItsFunctionsByName) {
  std::string error;
  ASSERT_FALSE(host_.load("/nonexistent/libnothing.so", &error));
  EXPECT_FALSE(error.empty());
  ASSERT_TRUE(host_.load(KV_FRE_PROBE, &error, "ProbeInit", "ProbeFin")) << error;
  FREContext ctx = host_.open_context("main");
  ASSERT_NE(ctx, nullptr);
  const auto table = host_.functions(ctx);
  ASSERT_EQ(table.size(), 7u);
  EXPECT_STREQ(reinterpret_cast<const char*>(table[0].name), "echo");

  auto echoed = host_.call(ctx, "echo", {kv::fre::string("round trip")});
  ASSERT_TRUE(echoed);
  EXPECT_TRUE(kv::fre::is_string(*echoed, "round trip"));
  EXPECT_FALSE(host_.call(ctx, "no_such_function"));
  EXPECT_TRUE(kv::fre::is_int(*host_.call(ctx, "function_data"), 42));
  EXPECT_TRUE(kv::fre::is_int(*host_.call(ctx, "open_contexts"), 1));

  // A handle the extension kept from an earlier call is refused in the next.
  ASSERT_TRUE(host_.call(ctx, "keep", {kv::fre::number(3)}));
  EXPECT_TRUE(kv::fre::is_int(*host_.call(ctx, "use_kept"), FRE_STATUS_STALE_HANDLE));
  EXPECT_EQ(host_.faults().size(), 1u);

  // Status events raised on the extension's thread are pumped in order.
  ASSERT_TRUE(host_.call(ctx, "emit", {kv::fre::number(3)}));
  for (int pull = 1; pull <= 3; ++pull) {
    SCOPED_TRACE(pull);
    const auto pumped = host_.pump(ctx);
    ASSERT_TRUE(pumped);
    EXPECT_EQ(pumped->status.code, "ui_event");
    EXPECT_TRUE(kv::fre::is_int(pumped->result, pull));
  }
  EXPECT_TRUE(host_.take_status(ctx).empty());

  FREContext second = host_.open_context();
  EXPECT_TRUE(kv::fre::is_int(*host_.call(second, "open_contexts"), 2));
  host_.close_context(ctx);
  EXPECT_TRUE(kv::fre::is_int(*host_.call(second, "open_contexts"), 1));
  EXPECT_FALSE(host_.call(ctx, "echo"));
}

}  // namespace
