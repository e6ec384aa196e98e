#include "foundation/msg_codec.h"

#include <mbedtls/aes.h>
#include <mbedtls/platform_util.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <span>

#include "foundation/clock.h"
#include "foundation/mem.h"
#include "foundation/quicklz.h"
#include "foundation/random.h"

namespace {

constexpr char kPrefix[] = "mc=";
constexpr int kVersion = 1;
constexpr int kKeyHeaderLen = 16;
constexpr int kBlock = 16;

std::mutex g_settings_lock;
kv::MsgCodecSettings g_settings = kv::msg_codec_default_settings();
// Raised under the lock with every change of the settings.
std::atomic<unsigned> g_settings_generation{1};
std::once_flag g_seeded;

kv::MsgCodecSettings locked_settings() {
  const std::lock_guard lock(g_settings_lock);
  return g_settings;
}

// Each thread keeps its own copy and takes the lock only after a change, so a message
// costs no lock.
const kv::MsgCodecSettings& current_settings() {
  struct Copy {
    unsigned generation = 0;
    kv::MsgCodecSettings settings;
  };
  thread_local Copy copy;
  if (copy.generation != g_settings_generation.load(std::memory_order_acquire)) {
    const std::lock_guard lock(g_settings_lock);
    copy.settings = g_settings;
    copy.generation = g_settings_generation.load(std::memory_order_relaxed);
  }
  return copy.settings;
}

static_assert(kVersion >= 0 && kVersion <= 9, "the version is one digit");
constexpr unsigned char kFramePrefix[kv::kMsgCodecPrefixLen] = {'m', 'c', '=', '0' + kVersion, ';'};

void write_prefix(unsigned char* out) { std::memcpy(out, kFramePrefix, kv::kMsgCodecPrefixLen); }

// Checks "mc=", the ";" among the first 8 bytes and version 1; returns the body
// offset, or the frame's negative code (-4 no ";", -5 wrong version).
int frame_body_offset(const unsigned char* in, int in_len) {
  const int window = in_len < 8 ? in_len : 8;
  const void* semicolon = std::memchr(in, ';', static_cast<std::size_t>(window));
  if (semicolon == nullptr) return -4;
  const int semi = static_cast<int>(static_cast<const unsigned char*>(semicolon) - in);
  int version = 0;
  int i = 3;
  for (; i < semi && in[i] >= '0' && in[i] <= '9'; ++i) version = version * 10 + (in[i] - '0');
  return version == kVersion ? semi + 1 : -5;
}

bool has_prefix(const unsigned char* in, int in_len) {
  return in_len >= 3 && std::memcmp(in, kPrefix, 3) == 0;
}

int splice_offset(int padded_len) {
  const int blocks = (padded_len + kKeyHeaderLen) / kBlock;
  return (2 * blocks) % 16;
}

// The key header, the key and the text of one call, in one heap block. The header
// carries the variable key bytes and the text may be plaintext, so the whole block is
// wiped when the call ends. Only the text's padding is zeroed up front: the rest is
// written before it is read.
class CipherWork {
 public:
  explicit CipherWork(int text_len)
      : size_(static_cast<std::size_t>(text_len) + 32),
        block_(static_cast<unsigned char*>(KV_MALLOC(size_))) {}
  ~CipherWork() {
    if (block_ == nullptr) return;
    mbedtls_platform_zeroize(block_, size_);
    KV_FREE(block_);
  }
  CipherWork(const CipherWork&) = delete;
  CipherWork& operator=(const CipherWork&) = delete;

  bool allocated() const { return block_ != nullptr; }
  unsigned char* header() { return block_; }
  unsigned char* key() { return block_ + 16; }
  unsigned char* text() { return block_ + 32; }

 private:
  std::size_t size_;
  unsigned char* block_;
};

// One cipher context per thread: every message sets its own key schedule into it, and
// the thread's exit wipes it.
struct AesContext {
  mbedtls_aes_context ctx;
  AesContext() { mbedtls_aes_init(&ctx); }
  ~AesContext() { mbedtls_aes_free(&ctx); }
  AesContext(const AesContext&) = delete;
  AesContext& operator=(const AesContext&) = delete;
};

mbedtls_aes_context* thread_aes() {
  thread_local AesContext aes;
  return &aes.ctx;
}

// Fills the key header and the 16-byte key of one message.
void make_key(const kv::MsgCodecSettings& settings, unsigned char header[16],
              unsigned char key[16]) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(kv::clock::wall_now().time_since_epoch())
          .count();
  std::call_once(g_seeded,
                 [&] { kv::random::seed(static_cast<std::uint32_t>(now) + settings.seed_offset); });
  // One draw for the header filler and the 8 variable key bytes, in that order.
  std::uint8_t draw[kKeyHeaderLen + 8];
  kv::random::fill(draw);
  std::memcpy(header, draw, kKeyHeaderLen);
  const auto time_byte = static_cast<unsigned char>(now & 0xFF);
  header[settings.time_position] = time_byte;
  std::memcpy(key, draw + kKeyHeaderLen, 8);
  mbedtls_platform_zeroize(draw, sizeof draw);
  const auto& row = settings.key_positions[time_byte % 8];
  for (int i = 0; i < 8; ++i) header[row[i]] = key[i];
  std::memcpy(key + 8, settings.fixed_key.data(), 8);
}

void recover_key(const kv::MsgCodecSettings& settings, const unsigned char header[16],
                 unsigned char key[16]) {
  const auto& row = settings.key_positions[header[settings.time_position] % 8];
  for (int i = 0; i < 8; ++i) key[i] = header[row[i]];
  std::memcpy(key + 8, settings.fixed_key.data(), 8);
}

}  // namespace

namespace kv {

MsgCodecSettings msg_codec_default_settings() {
  return {
      .fixed_key = {0x4B, 0x76, 0x9E, 0x31, 0xD4, 0x5A, 0x0C, 0xE7},
      .key_positions = {{{3, 14, 0, 9, 6, 12, 1, 15},
                         {7, 2, 13, 5, 10, 0, 8, 4},
                         {15, 6, 1, 12, 3, 9, 14, 2},
                         {10, 4, 8, 0, 13, 7, 5, 1},
                         {2, 12, 15, 6, 0, 14, 10, 9},
                         {9, 0, 5, 13, 4, 1, 12, 7},
                         {14, 8, 3, 10, 15, 2, 6, 0},
                         {5, 13, 7, 1, 12, 3, 4, 10}}},
      .time_position = 11,
      .seed_offset = 0x4B56,
  };
}

MsgCodecSettings msg_codec_settings() { return locked_settings(); }

bool msg_codec_set_settings(const MsgCodecSettings& settings) {
  if (settings.time_position > 15) return false;
  for (const auto& row : settings.key_positions) {
    unsigned seen = 1U << settings.time_position;
    for (const std::uint8_t position : row) {
      if (position > 15 || (seen & (1U << position)) != 0) return false;
      seen |= 1U << position;
    }
  }
  const std::lock_guard lock(g_settings_lock);
  g_settings = settings;
  g_settings_generation.fetch_add(1, std::memory_order_release);
  return true;
}

}  // namespace kv

int msg_codec_compress(unsigned char* out, int* out_len, const unsigned char* in, int in_len) {
  if (out == nullptr || out_len == nullptr || in == nullptr || in_len <= 0) return -1;
  if (static_cast<long long>(*out_len) <
      static_cast<long long>(in_len) + kv::kMsgCodecCompressSlack)
    return -2;
  const auto capacity = static_cast<std::size_t>(*out_len);
  std::memset(out, 0, capacity);
  write_prefix(out);
  const std::size_t block =
      kv::qlz::compress(std::span(in, static_cast<std::size_t>(in_len)),
                        std::span(out + kv::kMsgCodecPrefixLen, capacity - kv::kMsgCodecPrefixLen));
  if (block == 0) return -2;
  *out_len = kv::kMsgCodecPrefixLen + static_cast<int>(block);
  return 0;
}

int msg_codec_decompress(unsigned char* out, int* out_len, const unsigned char* in, int in_len) {
  if (out == nullptr || out_len == nullptr || in == nullptr || in_len <= 0) return -1;
  if (in_len < 8) return -2;
  if (!has_prefix(in, in_len)) {
    if (*out_len < in_len) return -3;
    std::memset(out, 0, static_cast<std::size_t>(*out_len));
    std::memcpy(out, in, static_cast<std::size_t>(in_len));
    *out_len = in_len;
    return 0;
  }
  const int body = frame_body_offset(in, in_len);
  if (body < 0) return body;
  const auto block = std::span(in + body, static_cast<std::size_t>(in_len - body));
  const kv::qlz::Header header = kv::qlz::read_header(block);
  if (!header.valid || header.block_size != block.size()) return -6;
  if (*out_len < 0 || header.raw_size > static_cast<std::size_t>(*out_len)) return -7;
  const auto capacity = static_cast<std::size_t>(*out_len);
  std::memset(out, 0, capacity);
  const long written = kv::qlz::decompress(block, std::span(out, capacity));
  if (written < 0 || static_cast<std::size_t>(written) != header.raw_size) return -100;
  *out_len = static_cast<int>(written);
  return 0;
}

int msg_codec_encrypt(unsigned char* out, int* out_len, const unsigned char* in, int in_len) {
  if (out == nullptr || out_len == nullptr || in == nullptr || in_len <= 0) return -1;
  if (in_len > 0x7FFFFFFF - 64) return -2;
  const int padded = (in_len + kBlock - 1) / kBlock * kBlock;
  if (*out_len < padded + 24) return -2;
  CipherWork work(padded);
  if (!work.allocated()) return -3;
  unsigned char* header = work.header();
  unsigned char* key = work.key();
  unsigned char* text = work.text();
  std::memcpy(text, in, static_cast<std::size_t>(in_len));
  std::memset(text + in_len, 0, static_cast<std::size_t>(padded - in_len));

  make_key(current_settings(), header, key);
  // The text is enciphered straight to where the frame holds the bytes after the
  // splice; the first `splice` bytes then move down in front of the header.
  unsigned char* body = out + kv::kMsgCodecPrefixLen;
  unsigned char* after_header = body + kKeyHeaderLen;
  mbedtls_aes_context* aes = thread_aes();
  unsigned char iv[16] = {};
  if (mbedtls_aes_setkey_enc(aes, key, 128) != 0 ||
      mbedtls_aes_crypt_cbc(aes, MBEDTLS_AES_ENCRYPT, static_cast<std::size_t>(padded), iv, text,
                            after_header) != 0) {
    return -4;
  }

  const int splice = splice_offset(padded);
  write_prefix(out);
  std::memcpy(body, after_header, static_cast<std::size_t>(splice));
  std::memcpy(body + splice, header, kKeyHeaderLen);
  const int written = kv::kMsgCodecPrefixLen + padded + kKeyHeaderLen;
  std::memset(out + written, 0, static_cast<std::size_t>(*out_len - written));
  *out_len = written;
  return 0;
}

int msg_codec_decrypt(unsigned char* out, int* out_len, const unsigned char* in, int in_len) {
  if (out == nullptr || out_len == nullptr || in == nullptr || in_len <= 0) return -1;
  if (in_len < 8) return -2;
  if (!has_prefix(in, in_len)) return -3;
  const int body_at = frame_body_offset(in, in_len);
  if (body_at < 0) return body_at;
  const int body_len = in_len - body_at;
  const int text_len = body_len - kKeyHeaderLen;
  // At least one cipher block after the header: the header's place is computed from
  // the length, and a shorter body would put it past the end.
  if (text_len < kBlock || text_len % kBlock != 0) return -6;
  if (*out_len < text_len) return -7;
  const auto capacity = static_cast<std::size_t>(*out_len);
  // The deciphered text covers the first text_len bytes; a failure clears them too.
  std::memset(out + text_len, 0, capacity - static_cast<std::size_t>(text_len));
  CipherWork work(text_len);
  if (!work.allocated()) {
    std::memset(out, 0, static_cast<std::size_t>(text_len));
    return -8;
  }
  unsigned char* header = work.header();
  unsigned char* key = work.key();
  unsigned char* text = work.text();
  const unsigned char* body = in + body_at;
  const int splice = splice_offset(text_len);
  std::memcpy(text, body, static_cast<std::size_t>(splice));
  std::memcpy(header, body + splice, kKeyHeaderLen);
  std::memcpy(text + splice, body + splice + kKeyHeaderLen,
              static_cast<std::size_t>(text_len - splice));

  recover_key(current_settings(), header, key);
  mbedtls_aes_context* aes = thread_aes();
  unsigned char iv[16] = {};
  const bool ok = mbedtls_aes_setkey_dec(aes, key, 128) == 0 &&
                  mbedtls_aes_crypt_cbc(aes, MBEDTLS_AES_DECRYPT,
                                        static_cast<std::size_t>(text_len), iv, text, out) == 0;
  if (!ok) {
    std::memset(out, 0, static_cast<std::size_t>(text_len));
    return -9;
  }
  *out_len = text_len;
  return 0;
}
