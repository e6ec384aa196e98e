#include "dm/dm_frame.h"

#include <cstdlib>
#include <cstring>

#include "foundation/mem.h"
#include "foundation/msg_codec.h"

void dm_Util_DmResponseParse(const unsigned char* frame, int length, int* status, char** document) {
  if (frame == nullptr || length < static_cast<int>(kv::dm::kFrameHeaderLen) || status == nullptr ||
      document == nullptr) {
    return;
  }
  const std::span<const std::uint8_t> bytes(frame, static_cast<std::size_t>(length));
  const std::optional<int> value = kv::dm::reply_status(bytes);
  if (!value) return;
  const auto body = kv::wire::Reader(bytes).tail(kv::dm::kReplyHeader.size);
  auto* copy = static_cast<char*>(KV_MALLOC(body.size() + 1));
  if (copy == nullptr) return;
  std::memcpy(copy, body.data(), body.size());
  copy[body.size()] = '\0';
  *status = *value;
  *document = copy;
}

namespace kv::dm {

std::optional<std::vector<std::uint8_t>> build_frame(std::string_view code,
                                                     std::string_view document) {
  if (code.size() != 4 || document.empty() || document.size() > 64 * 1024 * 1024)
    return std::nullopt;
  const int capacity = static_cast<int>(document.size()) + 48;
  std::vector<std::uint8_t> frame(kFrameHeaderLen + static_cast<std::size_t>(capacity));
  int body_len = capacity;
  if (msg_codec_encrypt(frame.data() + kFrameHeaderLen, &body_len,
                        reinterpret_cast<const unsigned char*>(document.data()),
                        static_cast<int>(document.size())) != 0) {
    return std::nullopt;
  }
  wire::Writer header(frame);
  header.digits(kFrameHeader.field("body_length"), static_cast<std::uint32_t>(body_len));
  header.text(kFrameHeader.field("code"), code);
  if (!header.ok()) return std::nullopt;
  frame.resize(kFrameHeaderLen + static_cast<std::size_t>(body_len));
  return frame;
}

std::optional<int> reply_status(std::span<const std::uint8_t> reply) {
  wire::Reader in(reply);
  const auto value = in.digits(kReplyHeader.field("status"));
  if (!in.ok() || !value) return std::nullopt;
  return static_cast<int>(*value);
}

bool decode_reply(std::span<const std::uint8_t> reply, int* status, char** document) {
  if (reply.size() <= kFrameHeaderLen || status == nullptr || document == nullptr) return false;
  const std::size_t body = reply.size() - kFrameHeaderLen;
  if (body > 0x7FFFFFFF - kFrameHeaderLen) return false;
  // The received header stays in front so the status and document come out of one block.
  std::vector<std::uint8_t> plain(kFrameHeaderLen + body + 1);
  std::memcpy(plain.data(), reply.data(), kFrameHeaderLen);
  int plain_len = static_cast<int>(body);
  if (msg_codec_decrypt(plain.data() + kFrameHeaderLen, &plain_len, reply.data() + kFrameHeaderLen,
                        static_cast<int>(body)) != 0) {
    return false;
  }
  int found_status = 0;
  char* found_document = nullptr;
  dm_Util_DmResponseParse(plain.data(), static_cast<int>(kFrameHeaderLen) + plain_len,
                          &found_status, &found_document);
  if (found_document == nullptr) return false;
  *status = found_status;
  *document = found_document;
  return true;
}

}  // namespace kv::dm
