// Every converter against the script side's own constructor lists: each argument is
// found by the parameter name the mapping class gives it and compared with the record
// field of that name, so a value in the wrong position or from the wrong field fails.
#include "ane/ane_convert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "ane/ane_mappings.h"
#include "ane/ane_record_fill.h"
#include "platform/fre/fre_host.h"

namespace {

using kv::fre::ValuePtr;
using kv::test::Filled;
using kv::ui::FieldDesc;
using kv::ui::FieldKind;
using kv::ui::record_desc;
using kv::ui::RecordDesc;

// A record is expected in the mapping class of its own name, except the server configuration,
// which travels in the class of t_ui_event_param_vexoid.
std::string class_for(const RecordDesc& desc) {
  return kv::ane::mapping_class(
      std::string_view(desc.name) == "t_ui_server_cfg" ? "t_ui_event_param_vexoid" : desc.name);
}

// Copies the field out byte by byte because its place is known just as an offset at run time. T
// must have exactly the field's stored type, since sizeof(T) bytes are read whatever the
// description says.
template <class T>
T value_at(const void* record, const FieldDesc& f) {
  T out;
  std::memcpy(&out, kv::ui::field_at(record, f), sizeof out);
  return out;
}

// The length is passed separately because a character array in a record may have no terminator.
// Null and zero-length text share one expected result, null.
void expect_text(const ValuePtr& v, const char* text, std::size_t length,
                 const std::string& where) {
  if (text == nullptr || length == 0) {
    EXPECT_EQ(v, nullptr) << where;
  } else {
    EXPECT_TRUE(kv::fre::is_string(v, std::string_view(text, length))) << where;
  }
}

// Declared ahead because objects and vectors check each other in turn: a record may hold an array
// of records that hold arrays themselves.
void expect_object(const RecordDesc& desc, const void* record, const ValuePtr& object,
                   const std::string& where);

// Expects null for a missing array or a count below one, and otherwise a fixed vector whose
// elements are compared one by one with the records they came from.
void expect_vector(const RecordDesc& desc, const void* records, std::int64_t count,
                   const ValuePtr& v, const std::string& where) {
  if (records == nullptr || count < 1) {
    EXPECT_EQ(v, nullptr) << where;
    return;
  }
  // The fatal checks leave this helper alone, not the whole test; they are here because the lines
  // after them dereference v and index its elements.
  ASSERT_TRUE(v) << where;
  ASSERT_EQ(v->kind, kv::fre::Kind::vector) << where;
  EXPECT_EQ(v->class_name, class_for(desc)) << where;
  EXPECT_TRUE(v->fixed) << where;
  ASSERT_EQ(v->elements.size(), static_cast<std::size_t>(count)) << where;
  for (std::int64_t i = 0; i < count; ++i) {
    // The element type is unknown at compile time, so the step is made in bytes: record i starts i
    // * desc.size bytes into the block.
    expect_object(desc, static_cast<const unsigned char*>(records) + i * desc.size, v->elements[i],
                  where + "[" + std::to_string(i) + "]");
  }
}

// The argument named `name` against the record's field of that name.
void expect_argument(const RecordDesc& desc, const void* record, const std::string& name,
                     const ValuePtr& v, const std::string& where) {
  // The path grows with the depth, as in "caller.photo.buf", so a failure deep in a nested record
  // names the exact argument.
  const std::string at = where + "." + name;
  // This may find nothing. The two arguments handled next return before the result is required,
  // because their values are not plain copies of a field.
  const FieldDesc* f = desc.field(name);
  // The replies argument is expected to be an empty Object whatever the record holds, so the
  // record is not consulted.
  if (std::string_view(desc.name) == "t_ui_note" && name == "replies") {
    ASSERT_TRUE(v) << at;
    EXPECT_EQ(v->class_name, "Object") << at;
    EXPECT_TRUE(v->properties.empty()) << at;
    return;
  }
  // A derived argument: for type 4 with a text it is the text's first byte taken as signed, so
  // 0xC8 gives -56; otherwise it is -1. The null check comes before the byte is read.
  if (std::string_view(desc.name) == "t_chat_room_msg" && name == "first_char") {
    const auto* m = static_cast<const t_chat_room_msg*>(record);
    EXPECT_TRUE(kv::fre::is_int(
        v, m->type == 4 && m->text != nullptr ? static_cast<std::int8_t>(m->text[0]) : -1))
        << at;
    return;
  }
  ASSERT_NE(f, nullptr) << at << ": the class has an argument the record lacks";
  switch (f->kind) {
    case FieldKind::text: {
      const char* text = value_at<const char*>(record, *f);
      expect_text(v, text, text == nullptr ? 0 : std::strlen(text), at);
      break;
    }
    case FieldKind::chars: {
      const char* chars = static_cast<const char*>(kv::ui::field_at(record, *f));
      // A full array has no terminator, so the search stops at the field's size.
      expect_text(v, chars, strnlen(chars, f->size), at);
      break;
    }
    case FieldKind::i32:
      EXPECT_TRUE(kv::fre::is_int(v, value_at<std::int32_t>(record, *f))) << at;
      break;
    case FieldKind::i8:
      EXPECT_TRUE(kv::fre::is_int(v, value_at<std::int8_t>(record, *f))) << at;
      break;
    case FieldKind::u16:
      // Read as unsigned: a stored 40000 must arrive as 40000, not as -25536.
      EXPECT_TRUE(kv::fre::is_int(v, value_at<std::uint16_t>(record, *f))) << at;
      break;
    case FieldKind::bytes: {
      const auto* data = value_at<const unsigned char*>(record, *f);
      // The length is taken from the record through the field's description. A null pointer and a
      // length below one both call for null, even when the other of the two looks usable.
      const std::int64_t length = kv::ui::field_count(record, *f);
      if (data == nullptr || length < 1) {
        EXPECT_EQ(v, nullptr) << at;
      } else {
        ASSERT_TRUE(v) << at;
        EXPECT_EQ(v->kind, kv::fre::Kind::bytearray) << at;
        EXPECT_EQ(v->bytes, std::vector<std::uint8_t>(data, data + length)) << at;
      }
      break;
    }
    case FieldKind::record:
      // An embedded record has an address of its own and cannot be absent, so an object is
      // required even when its fields are all zero. The pointer case below differs: there null is
      // a valid value.
      expect_object(f->element(), kv::ui::field_at(record, *f), v, at);
      break;
    case FieldKind::record_ptr: {
      const void* one = value_at<const void*>(record, *f);
      if (one == nullptr) {
        EXPECT_EQ(v, nullptr) << at;
      } else {
        expect_object(f->element(), one, v, at);
      }
      break;
    }
    case FieldKind::record_array:
      expect_vector(f->element(), value_at<const void*>(record, *f),
                    kv::ui::field_count(record, *f), v, at);
      break;
    case FieldKind::text_array: {
      char* const* texts = value_at<char* const*>(record, *f);
      const std::int64_t count = kv::ui::field_count(record, *f);
      if (texts == nullptr || count < 1) {
        EXPECT_EQ(v, nullptr) << at;
        break;
      }
      ASSERT_TRUE(v) << at;
      EXPECT_EQ(v->class_name, "String") << at;
      ASSERT_EQ(v->elements.size(), static_cast<std::size_t>(count)) << at;
      for (std::int64_t i = 0; i < count; ++i) {
        // An entry that is null or empty must leave a null element in its place, so the vector
        // keeps the array's length and positions.
        expect_text(v->elements[i], texts[i], texts[i] == nullptr ? 0 : std::strlen(texts[i]), at);
      }
      break;
    }
  }
}

// Walks the object's properties, not the record's fields. An argument without a matching field
// therefore fails, while a record field that the class takes no argument for goes unreported.
void expect_object(const RecordDesc& desc, const void* record, const ValuePtr& object,
                   const std::string& where) {
  ASSERT_TRUE(object) << where;
  EXPECT_EQ(object->class_name, class_for(desc)) << where;
  // Each constructor argument must have become a property of its own. If two shared a name or one
  // had none, the walk below would pass over it silently.
  EXPECT_EQ(object->properties.size(), object->args.size()) << where;
  for (const auto& [name, v] : object->properties) expect_argument(desc, record, name, v, where);
}

class ConvertTest : public ::testing::Test {
 protected:
  // The checks find arguments by parameter name, and those names come from the mapping classes
  // registered here.
  ConvertTest() { host_.register_mapping_classes(kv::ane::kMappingsPackage); }
  // The streamed message is evaluated on failure alone, so front() is not called on an empty list.
  void TearDown() override { EXPECT_TRUE(host_.faults().empty()) << host_.faults().front(); }

  // Converts inside a call and gives the value behind the result.
  ValuePtr convert(const std::function<FREObject()>& converter) {
    // The converter builds its runtime objects inside this scope, and the ValuePtr is taken from
    // the handle before the scope closes, so the caller can inspect it afterwards.
    kv::fre::Host::Scope scope(host_);
    return scope.value(converter());
  }

  kv::fre::Host host_;
};

using Converter = FREObject (*)(const void*);
// Makes one table row of a record's description and its converter. The lambda captures nothing and
// hides the record type behind const void*, so converters of different types fit a single function
// pointer type. The trailing comma lets the generated list run straight into a further row.
#define KV_TEST_CONVERTER(type) \
  {&record_desc<type>(), [](const void* r) { return c2a_##type(static_cast<const type*>(r)); }},
// The same for array converters, whose second parameter is the number of records.
#define KV_TEST_VECTOR_CONVERTER(type)                         \
  {&record_desc<type>(), [](const void* r, std::int64_t n) {   \
     return c2a_vector_##type(static_cast<const type*>(r), n); \
   }},

TEST_F(ConvertTest, EveryRecordConverterPassesEveryFieldInItsPlace) {
  // The rows come from the list macro, so a converter added there is checked here without further
  // change. The server configuration is written out by hand because its converter's name does not
  // follow the c2a_ plus record type pattern that the macro builds.
  const struct {
    const RecordDesc* desc;
    Converter convert;
  } converters[] = {KV_ANE_C2A_RECORDS(KV_TEST_CONVERTER){
      &record_desc<t_ui_server_cfg>(),
      [](const void* r) { return c2a_server_cfg(static_cast<const t_ui_server_cfg*>(r)); }}};
  for (const auto& c : converters) {
    SCOPED_TRACE(c.desc->name);
    // The fill gives the fields distinct values, so two arguments that changed places cannot match
    // by chance.
    const Filled record(*c.desc);
    expect_object(*c.desc, record.get(), convert([&] { return c.convert(record.get()); }),
                  c.desc->name);
    EXPECT_EQ(convert([&] { return c.convert(nullptr); }), nullptr);
  }
}

TEST_F(ConvertTest, EveryArrayConverterMakesAFixedVectorOfItsClass) {
  const struct {
    const RecordDesc* desc;
    FREObject (*convert)(const void*, std::int64_t);
  } converters[] = {KV_ANE_C2A_VECTORS(KV_TEST_VECTOR_CONVERTER)};
  for (const auto& c : converters) {
    SCOPED_TRACE(c.desc->name);
    kv::test::RecordFill fill;
    // A plain block of two records, so it has to be given back by hand at the end of the pass. Two
    // is enough to show a wrong step between elements.
    void* records = kv::test::fill_array(*c.desc, 2, fill, 0);
    expect_vector(*c.desc, records, 2, convert([&] { return c.convert(records, 2); }),
                  c.desc->name);
    EXPECT_EQ(convert([&] { return c.convert(records, 0); }), nullptr);
    // A negative count must be refused before it is turned into a vector length, where it would
    // become a huge unsigned number.
    EXPECT_EQ(convert([&] { return c.convert(records, -1); }), nullptr);
    EXPECT_EQ(convert([&] { return c.convert(nullptr, 2); }), nullptr);
    kv::ui::release_array(*c.desc, records, 2, kv::test::free_block);
  }
}

TEST_F(ConvertTest, SpecialCases) {
  // A user for an incoming call: only id and name.
  t_ui_user caller{};
  // The cast is needed because the record's texts are char*. They point at literals here, so this
  // record must not be handed to a release function.
  caller.vexoid = const_cast<char*>("10001");
  caller.name = const_cast<char*>("Ann");
  caller.tag = const_cast<char*>("");  // empty text gives null, not an empty String
  caller.sex = -3;
  // The byte 0x80 read as signed is 128 - 256 = -128, which the check further down expects.
  caller.usertype = static_cast<std::int8_t>(0x80);
  const ValuePtr user = convert([&] { return c2a_t_ui_user(&caller); });
  ASSERT_TRUE(user);
  // The argument count does not depend on how much of the record is filled in.
  ASSERT_EQ(user->args.size(), 37u);
  expect_object(record_desc<t_ui_user>(), &caller, user, "caller");
  EXPECT_TRUE(kv::fre::is_int(kv::fre::prop(user, "sex"), -3));
  EXPECT_TRUE(kv::fre::is_int(kv::fre::prop(user, "usertype"), -128));
  EXPECT_EQ(kv::fre::prop(user, "tag"), nullptr);
  EXPECT_EQ(kv::fre::prop(user, "gifts"), nullptr);
  EXPECT_EQ(kv::fre::prop(user, "images"), nullptr);
  const ValuePtr photo = kv::fre::prop(user, "photo");  // always an object, here an empty one
  ASSERT_TRUE(photo);
  EXPECT_EQ(kv::fre::prop(photo, "buf"), nullptr);  // a picture of 0 bytes gives no ByteArray

  // Lists with no entries give null, not an empty vector.
  t_ui_tags tags{};
  char* items[1] = {const_cast<char*>("x")};
  tags.items = items;
  t_ui_gifts gifts{};
  // A real block, so that the null expected for the list can come from the count of -2 and not
  // from a missing pointer.
  gifts.gifts = static_cast<t_ui_gift*>(std::calloc(1, sizeof(t_ui_gift)));
  gifts.count = -2;
  for (const std::int32_t count : {0, -1}) {
    SCOPED_TRACE(count);
    // The items pointer stays valid for both counts; the count alone has to give the null.
    tags.count = count;
    EXPECT_EQ(kv::fre::arg(convert([&] { return c2a_t_ui_tags(&tags); }), 0), nullptr);
  }
  EXPECT_EQ(kv::fre::prop(convert([&] { return c2a_t_ui_gifts(&gifts); }), "gifts"), nullptr);
  std::free(gifts.gifts);

  // The server configuration in the account-check class, with its seven arguments.
  t_ui_server_cfg cfg{};
  cfg.sip_ip = const_cast<char*>("10.0.0.1");
  cfg.sip_port = 6096;
  const ValuePtr server = convert([&] { return c2a_server_cfg(&cfg); });
  ASSERT_TRUE(server);
  EXPECT_EQ(server->class_name, kv::ane::mapping_class("t_ui_event_param_vexoid"));
  // Seven arguments go to the class here, though it takes three when it is made from the record it
  // is named after.
  ASSERT_EQ(server->args.size(), 7u);
  EXPECT_TRUE(kv::fre::is_string(server->args[0], "10.0.0.1"));
  // The port is the fourth argument, so index 3.
  EXPECT_TRUE(kv::fre::is_int(server->args[3], 6096));

  // A room control message's fourth argument.
  const struct {
    const char* name;
    std::int32_t type;
    const char* text;
    // The value expected as the fourth argument: byte 0xC8 is 200, and 200 - 256 = -56, while "A"
    // is 65. In the first row the escape ends at the r because that is no hex digit; a text going
    // on with a to f would be read into the escape.
    std::int32_t fourth;
  } messages[] = {{"mode byte above 127", 4, "\xC8rest", -56},
                  {"mode byte", 4, "A", 65},
                  {"mode without text", 4, nullptr, -1},
                  {"another kind", 5, "A", -1}};
  for (const auto& m : messages) {
    SCOPED_TRACE(m.name);
    t_chat_room_msg message{};
    std::strcpy(message.vexoid, "20002");
    message.text = const_cast<char*>(m.text);
    message.type = m.type;
    const ValuePtr object = convert([&] { return c2a_t_chat_room_msg(&message); });
    ASSERT_TRUE(object);
    ASSERT_EQ(object->args.size(), 4u);
    EXPECT_TRUE(kv::fre::is_int(object->args[3], m.fourth));
  }

  // A private room passes its id, version, type and members, nothing else.
  const Filled room(record_desc<t_ui_chatroom_member_info>());
  const ValuePtr room_object =
      convert([&] { return c2a_t_ui_chatroom_member_info(room.as<t_ui_chatroom_member_info>()); });
  ASSERT_TRUE(room_object);
  ASSERT_EQ(room_object->args.size(), 4u);
  EXPECT_TRUE(
      kv::fre::is_string(room_object->args[0], room.as<t_ui_chatroom_member_info>()->room_id));

  // Strings for texts, null for NULL and empty ones.
  char* texts[3] = {const_cast<char*>("a"), nullptr, const_cast<char*>("")};
  // This converter takes the count first and the array second, the reverse of the record array
  // converters.
  const ValuePtr list = convert([&] { return c2a_vector_string(3, texts); });
  ASSERT_TRUE(list);
  EXPECT_EQ(list->class_name, "String");
  // Null and empty entries keep their places, so the length stays three and "a" stays at index 0.
  ASSERT_EQ(list->elements.size(), 3u);
  EXPECT_TRUE(kv::fre::is_string(list->elements[0], "a"));
  EXPECT_EQ(list->elements[1], nullptr);
  EXPECT_EQ(list->elements[2], nullptr);
  EXPECT_EQ(convert([&] { return c2a_string(""); }), nullptr);
  const unsigned char data[2] = {1, 2};
  // A valid pointer with no bytes and a null pointer with a length must both give null, so neither
  // condition may stand in for the other.
  EXPECT_EQ(convert([&] { return c2a_bytearray(data, 0); }), nullptr);
  EXPECT_EQ(convert([&] { return c2a_bytearray(nullptr, 2); }), nullptr);
}

}  // namespace
