#include "foundation/wire_buffer.h"

#include <algorithm>

namespace kv::wire {
namespace {

// 10^width: the first value a digits field of that width cannot hold.
std::uint64_t digits_limit(std::size_t width) {
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i < width; ++i) limit *= 10;
  return limit;
}

}  // namespace

std::span<const std::uint8_t> Reader::take(const Field& f, Kind kind) {
  if (!ok_ || f.kind != kind || f.offset > bytes_.size() || f.width > bytes_.size() - f.offset) {
    ok_ = false;
    return {};
  }
  return bytes_.subspan(f.offset, f.width);
}

std::uint32_t Reader::uint(const Field& f) {
  std::uint32_t value = 0;
  for (const std::uint8_t b : take(f, Kind::uint)) value = (value << 8) | b;
  return value;
}

std::span<const std::uint8_t> Reader::bytes(const Field& f) { return take(f, Kind::bytes); }

std::string Reader::text(const Field& f) {
  const auto field = take(f, Kind::text);
  return {field.begin(), std::find(field.begin(), field.end(), 0)};
}

std::optional<std::uint32_t> Reader::digits(const Field& f) {
  const auto field = take(f, Kind::digits);
  if (field.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const std::uint8_t b : field) {
    if (b < '0' || b > '9') return std::nullopt;
    value = value * 10 + (b - '0');
  }
  return value;
}

std::span<const std::uint8_t> Reader::tail(std::size_t offset) {
  if (!ok_ || offset > bytes_.size()) {
    ok_ = false;
    return {};
  }
  return bytes_.subspan(offset);
}

std::span<std::uint8_t> Writer::take(const Field& f, Kind kind) {
  if (!ok_ || f.kind != kind || f.offset > bytes_.size() || f.width > bytes_.size() - f.offset) {
    ok_ = false;
    return {};
  }
  return bytes_.subspan(f.offset, f.width);
}

void Writer::uint(const Field& f, std::uint32_t value) {
  if (f.width < 4 && value >> (8 * f.width) != 0) ok_ = false;
  const auto field = take(f, Kind::uint);
  for (auto it = field.rbegin(); it != field.rend(); ++it) {
    *it = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
}

void Writer::bytes(const Field& f, std::span<const std::uint8_t> value) {
  if (value.size() != f.width) ok_ = false;
  const auto field = take(f, Kind::bytes);
  std::copy(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(field.size()),
            field.begin());
}

void Writer::text(const Field& f, std::string_view value) {
  const auto field = take(f, Kind::text);
  const std::size_t n = std::min(value.size(), field.size());
  std::copy_n(value.begin(), n, field.begin());
  std::fill(field.begin() + static_cast<std::ptrdiff_t>(n), field.end(), 0);
}

void Writer::digits(const Field& f, std::uint32_t value) {
  if (value >= digits_limit(f.width)) ok_ = false;
  const auto field = take(f, Kind::digits);
  for (auto it = field.rbegin(); it != field.rend(); ++it) {
    *it = static_cast<std::uint8_t>('0' + value % 10);
    value /= 10;
  }
}

void Writer::tail(std::size_t offset, std::span<const std::uint8_t> value) {
  if (!ok_ || offset > bytes_.size() || value.size() > bytes_.size() - offset) {
    ok_ = false;
    return;
  }
  std::copy(value.begin(), value.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
}

}  // namespace kv::wire
