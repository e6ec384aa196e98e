// The extension library itself, loaded by the host as the runtime loads it.
#include <gtest/gtest.h>

#include <string>

#include "platform/fre/fre_host.h"

namespace {

TEST(BridgeLibrary, ItsContextHandsOverAHundredAndFifteenFunctions) {
  kv::fre::Host host;
  std::string error;
  ASSERT_TRUE(host.load(KV_ANE_LIBRARY, &error)) << error;
  FREContext ctx = host.open_context();
  ASSERT_NE(ctx, nullptr);
  const std::vector<FRENamedFunction> table = host.functions(ctx);
  ASSERT_EQ(table.size(), 115u);
  EXPECT_STREQ(reinterpret_cast<const char*>(table[12].name), "ane_ui_callback");
  for (const FRENamedFunction& row : table) EXPECT_EQ(row.data, nullptr);
  host.close_context(ctx);
}

}  // namespace
