// The bridge's pieces inside an extension library that the host loads with dlopen.
#include <gtest/gtest.h>

#include "ane/ane_mappings.h"
#include "platform/fre/fre_host.h"

namespace {

TEST(BridgeExtension, LoadedByTheHostItEnciphersReadsAndDeliversRecords) {
  kv::fre::Host host;
  host.register_mapping_classes(kv::ane::kMappingsPackage);
  std::string error;
  ASSERT_TRUE(host.load(KV_ANE_PROBE, &error)) << error;
  FREContext ctx = host.open_context();
  ASSERT_NE(ctx, nullptr);

  const std::vector<std::uint8_t> key(16, 7);
  const std::vector<std::uint8_t> iv(16, 9);
  const std::vector<std::uint8_t> plain = {'k', 'v'};
  // The host returns an optional around a value pointer. An empty optional and a null pointer
  // inside are different failures, so both are ruled out before the value is dereferenced.
  const auto sealed = host.call(ctx, "ane_encrypt_AES_CBC_128",
                                {kv::fre::bytes(plain), kv::fre::bytes(key), kv::fre::bytes(iv)});
  ASSERT_TRUE(sealed && *sealed);
  // Two bytes of plain text take 14 bytes of padding to fill one 16-byte AES block. Exactly 16
  // therefore shows that the padding is there and that nothing else, such as the IV, is put in
  // front of the result.
  EXPECT_EQ((*sealed)->bytes.size(), 16u);
  const auto opened =
      host.call(ctx, "ane_decrypt_AES_CBC_128", {*sealed, kv::fre::bytes(key), kv::fre::bytes(iv)});
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ((*opened)->bytes, plain);

  const auto name =
      host.call(ctx, "read_user_name", {kv::fre::object({{"name", kv::fre::string("Ann")}})});
  ASSERT_TRUE(name);
  EXPECT_TRUE(kv::fre::is_string(*name, "Ann"));

  ASSERT_TRUE(host.call(ctx, "announce"));
  const auto pumped = host.pump(ctx);
  ASSERT_TRUE(pumped);
  EXPECT_EQ(pumped->status.code, "ui_event");
  ASSERT_TRUE(pumped->result);
  EXPECT_EQ(pumped->result->class_name, kv::ane::mapping_class("t_ui_event_version"));
  EXPECT_TRUE(kv::fre::is_string(kv::fre::prop(pumped->result, "version"), "2.0.1"));
  EXPECT_TRUE(kv::fre::is_int(kv::fre::prop(pumped->result, "flag"), 2));
  EXPECT_EQ(kv::fre::prop(pumped->result, "desc"), nullptr);
  host.close_context(ctx);
  // Faults gather in the host over the whole test. Reading them after the context is closed also
  // covers those raised by the closing itself.
  EXPECT_TRUE(host.faults().empty());
}

}  // namespace
