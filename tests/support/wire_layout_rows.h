// Compares a layout table with rows a test writes from the format's own description.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "foundation/wire_buffer.h"

namespace kv::test {

struct LayoutRow {
  std::string_view name;
  std::size_t offset;
  std::size_t width;
  kv::wire::Kind kind;
};

inline void expect_layout(const kv::wire::Layout& layout, std::size_t size,
                          std::initializer_list<LayoutRow> rows) {
  SCOPED_TRACE(std::string(layout.name));
  EXPECT_EQ(layout.size, size);
  ASSERT_EQ(layout.fields.size(), rows.size());
  std::size_t i = 0;
  for (const LayoutRow& row : rows) {
    const kv::wire::Field& f = layout.fields[i++];
    SCOPED_TRACE(std::string(row.name));
    EXPECT_EQ(f.name, row.name);
    EXPECT_EQ(f.offset, row.offset);
    EXPECT_EQ(f.width, row.width);
    EXPECT_EQ(f.kind, row.kind);
  }
}

}  // namespace kv::test
