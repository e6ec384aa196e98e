// Fixed binary formats described as layout tables and read or written through one
// bounds-checked reader and writer over std::span. A reader or writer fails at its first
// access outside its bytes and stays failed: every later access yields zero or nothing,
// so a caller runs all its accesses and checks ok() once at the end.
//
// A format adds one table beside the code that speaks it, one row per field in wire
// order, and checks it at compile time:
//
//   inline constexpr kv::wire::Field kThingFields[] = {
//       {"code", 0, 4, kv::wire::Kind::digits},
//       {"ssrc", 4, 4, kv::wire::Kind::uint},
//   };
//   inline constexpr kv::wire::Layout kThing{"thing", 8, kThingFields};
//   static_assert(kThing.valid());
//
// and reads a field by name: reader.uint(kThing.field("ssrc")). A name the table does not
// hold fails to compile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kv::wire {

enum class Kind {
  uint,    // big-endian unsigned integer of 1, 2 or 4 bytes
  bytes,   // a fixed run of bytes
  text,    // text padded with NUL bytes to the field's width, unterminated when it fills it
  digits,  // decimal digits filling the field, leading zeros included ("%08d")
};

struct Field {
  std::string_view name;
  std::size_t offset = 0;
  std::size_t width = 0;
  Kind kind = Kind::bytes;

  constexpr std::size_t end() const { return offset + width; }
};

// A format's fixed part: `size` bytes holding `fields`; a variable tail, when the format
// has one, begins at `size`.
struct Layout {
  std::string_view name;
  std::size_t size = 0;
  std::span<const Field> fields;

  consteval const Field& field(std::string_view wanted) const {
    for (const Field& f : fields) {
      if (f.name == wanted) return f;
    }
    throw "no field of that name in the layout";
  }

  // Rows in wire order without overlap, inside the fixed part, widths fitting their kind,
  // names distinct.
  constexpr bool valid() const {
    std::size_t at = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const Field& f = fields[i];
      if (f.name.empty() || f.width == 0 || f.offset < at || f.end() > size) return false;
      if (f.kind == Kind::uint && f.width != 1 && f.width != 2 && f.width != 4) return false;
      if (f.kind == Kind::digits && f.width > 9) return false;
      for (std::size_t j = 0; j < i; ++j) {
        if (fields[j].name == f.name) return false;
      }
      at = f.end();
    }
    return true;
  }
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool ok() const { return ok_; }
  std::size_t size() const { return bytes_.size(); }

  // A uint field's value.
  std::uint32_t uint(const Field& f);
  // A bytes field's bytes (empty once failed).
  std::span<const std::uint8_t> bytes(const Field& f);
  // A text field's text up to its first NUL or the field's end.
  std::string text(const Field& f);
  // A digits field's value; nothing when a byte is not a digit (not a bounds failure).
  std::optional<std::uint32_t> digits(const Field& f);
  // Every byte from `offset` on (a format's variable tail).
  std::span<const std::uint8_t> tail(std::size_t offset);

 private:
  std::span<const std::uint8_t> take(const Field& f, Kind kind);

  std::span<const std::uint8_t> bytes_;
  bool ok_ = true;
};

class Writer {
 public:
  explicit Writer(std::span<std::uint8_t> bytes) : bytes_(bytes) {}

  bool ok() const { return ok_; }

  // A value that does not fit the field fails the writer as an access outside it does.
  void uint(const Field& f, std::uint32_t value);
  // Exactly the field's width of bytes.
  void bytes(const Field& f, std::span<const std::uint8_t> value);
  // At most the field's width of the text, the rest of the field NUL bytes.
  void text(const Field& f, std::string_view value);
  void digits(const Field& f, std::uint32_t value);
  // `value` at `offset` (a format's variable tail).
  void tail(std::size_t offset, std::span<const std::uint8_t> value);

 private:
  std::span<std::uint8_t> take(const Field& f, Kind kind);

  std::span<std::uint8_t> bytes_;
  bool ok_ = true;
};

}  // namespace kv::wire
