// The data-management frame headers, pinned row by row from the frame's description.
#include <gtest/gtest.h>

#include "dm/dm_frame.h"
#include "support/wire_layout_rows.h"

namespace {

using kv::wire::Kind;

TEST(DmFrameLayout, RequestAndReplyHeaders) {
  kv::test::expect_layout(kv::dm::kFrameHeader, 12,
                          {{"body_length", 0, 8, Kind::digits}, {"code", 8, 4, Kind::text}});
  kv::test::expect_layout(kv::dm::kReplyHeader, 12,
                          {{"length", 0, 8, Kind::bytes}, {"status", 8, 4, Kind::digits}});
}

}  // namespace
