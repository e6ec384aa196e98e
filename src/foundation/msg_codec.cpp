#include "foundation/msg_codec.h"

#include <mbedtls/aes.h>

#include <atomic>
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

kv::MsgCodecSettings locked_settings() {
  const std::lock_guard lock(g_settings_lock);
  return g_settings;
}

// Each thread keeps its own copy and takes the lock only after a change, so a message
// costs no lock.
struct SettingsCopy {
  unsigned generation = 0;
  kv::MsgCodecSettings settings;
};
thread_local SettingsCopy t_settings;

void refresh_settings() {
  const std::lock_guard lock(g_settings_lock);
  t_settings.settings = g_settings;
  t_settings.generation = g_settings_generation.load(std::memory_order_relaxed);
}

inline const kv::MsgCodecSettings& current_settings() {
  if (t_settings.generation != g_settings_generation.load(std::memory_order_acquire))
    refresh_settings();
  return t_settings.settings;
}

static_assert(kVersion >= 0 && kVersion <= 9, "the version is one digit");
constexpr unsigned char kFramePrefix[kv::kMsgCodecPrefixLen] = {'m', 'c', '=', '0' + kVersion, ';'};

void write_prefix(unsigned char* out) { std::memcpy(out, kFramePrefix, kv::kMsgCodecPrefixLen); }

// Checks "mc=", the ";" among the first 8 bytes and version 1; returns the body
// offset, or the frame's negative code (-4 no ";", -5 wrong version).
int read_frame_body_offset(const unsigned char* in, int in_len) {
  const int window = in_len < 8 ? in_len : 8;
  int semi = 0;
  while (semi < window && in[semi] != ';') ++semi;
  if (semi == window) return -4;
  int version = 0;
  int i = 3;
  for (; i < semi && in[i] >= '0' && in[i] <= '9'; ++i) version = version * 10 + (in[i] - '0');
  return version == kVersion ? semi + 1 : -5;
}

// What every writer sends is answered in place; any other spelling is read in full.
inline int frame_body_offset(const unsigned char* in, int in_len) {
  if (in_len >= kv::kMsgCodecPrefixLen &&
      std::memcmp(in, kFramePrefix, kv::kMsgCodecPrefixLen) == 0)
    return kv::kMsgCodecPrefixLen;
  return read_frame_body_offset(in, in_len);
}

bool has_prefix(const unsigned char* in, int in_len) {
  return in_len >= 3 && std::memcmp(in, kPrefix, 3) == 0;
}

int splice_offset(int padded_len) {
  const int blocks = (padded_len + kKeyHeaderLen) / kBlock;
  return (2 * blocks) % 16;
}

// The key header (made when enciphering; a reader takes it from the message), the key
// and the one cipher block of a call that cannot be read or written in place (the
// plaintext's padded last block, or the ciphertext's first block that the header
// splits), in one heap block. It carries the key, so it is wiped when the call ends.
class CipherWork {
 public:
  CipherWork() : block_(static_cast<unsigned char*>(KV_MALLOC(kSize))) {}
  ~CipherWork() {
    if (block_ == nullptr) return;
    // A clear of fixed size, done in place; the barrier keeps the compiler from
    // dropping it before the release.
    std::memset(block_, 0, kSize);
    asm volatile("" : : "r"(block_) : "memory");
    KV_FREE(block_);
  }
  CipherWork(const CipherWork&) = delete;
  CipherWork& operator=(const CipherWork&) = delete;

  static constexpr std::size_t kKeyAt = 16;

  bool allocated() const { return block_ != nullptr; }
  unsigned char* header() { return block_; }
  unsigned char* key() { return block_ + kKeyAt; }
  unsigned char* text_block() { return block_ + 32; }

 private:
  static constexpr std::size_t kSize = 3 * 16;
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

// Fills the key header and the 16-byte key of one message. The key follows the header
// in the work block, so one draw lands the header filler and the 8 variable key bytes,
// in that order, where they belong.
void make_key(const kv::MsgCodecSettings& settings, CipherWork& work) {
  const std::int64_t now = kv::clock::wall_seconds();
  static const bool seeded = [&] {
    kv::random::seed(static_cast<std::uint32_t>(now) + settings.seed_offset);
    return true;
  }();
  (void)seeded;
  unsigned char* header = work.header();
  unsigned char* key = work.key();
  static_assert(CipherWork::kKeyAt == kKeyHeaderLen);
  kv::random::fill(std::span(header, kKeyHeaderLen + 8));
  const auto time_byte = static_cast<unsigned char>(now & 0xFF);
  header[settings.time_position] = time_byte;
  const auto& row = settings.key_positions[time_byte % 8];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) header[row[i]] = key[i];
  std::memcpy(key + 8, settings.fixed_key.data(), 8);
}

void recover_key(const kv::MsgCodecSettings& settings, const unsigned char header[16],
                 unsigned char key[16]) {
  const auto& row = settings.key_positions[header[settings.time_position] % 8];
#pragma GCC unroll 8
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

// For both cipher calls the output must not overlap the input: whole blocks go
// straight from one to the other.
int msg_codec_encrypt(unsigned char* out, int* out_len, const unsigned char* in, int in_len) {
  if (out == nullptr || out_len == nullptr || in == nullptr || in_len <= 0) return -1;
  if (in_len > 0x7FFFFFFF - 64) return -2;
  const int padded = (in_len + kBlock - 1) / kBlock * kBlock;
  if (*out_len < padded + 24) return -2;
  CipherWork work;
  if (!work.allocated()) return -3;
  make_key(current_settings(), work);
  unsigned char* header = work.header();
  unsigned char* key = work.key();

  // The text is enciphered straight to where the frame holds the bytes after the
  // splice; the first `splice` bytes then move down in front of the header. Only a
  // partial last block is padded in the work block.
  const int whole = in_len / kBlock * kBlock;
  const int tail = in_len - whole;
  unsigned char* body = out + kv::kMsgCodecPrefixLen;
  unsigned char* after_header = body + kKeyHeaderLen;
  mbedtls_aes_context* aes = thread_aes();
  unsigned char iv[16] = {};
  bool ok = mbedtls_aes_setkey_enc(aes, key, 128) == 0 &&
            (whole == 0 ||
             mbedtls_aes_crypt_cbc(aes, MBEDTLS_AES_ENCRYPT, static_cast<std::size_t>(whole), iv,
                                   in, after_header) == 0);
  if (ok && tail > 0) {
    unsigned char* last = work.text_block();
    std::memset(last, 0, kBlock);
    std::memcpy(last, in + whole, static_cast<std::size_t>(tail));
    ok = mbedtls_aes_crypt_cbc(aes, MBEDTLS_AES_ENCRYPT, kBlock, iv, last, after_header + whole) ==
         0;
  }
  if (!ok) return -4;

  const int splice = splice_offset(padded);
  write_prefix(out);
  // Cipher bytes 0 to 15 are copied in front; the header then covers the copies of
  // bytes s to 15, whose originals stay where they are, after it.
  std::memcpy(body, after_header, kBlock);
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
  if (capacity > static_cast<std::size_t>(text_len))
    std::memset(out + text_len, 0, capacity - static_cast<std::size_t>(text_len));
  CipherWork work;
  if (!work.allocated()) {
    std::memset(out, 0, static_cast<std::size_t>(text_len));
    return -8;
  }
  // The splice lies inside the first cipher block, so only that block is split by the
  // header: it is joined in the work block, and the rest is deciphered where it lies.
  const unsigned char* body = in + body_at;
  const int splice = splice_offset(text_len);
  const unsigned char* header = body + splice;
  unsigned char* key = work.key();
  unsigned char* first = work.text_block();
  static_assert(kKeyHeaderLen == kBlock);
  std::memcpy(first, body + kKeyHeaderLen, kBlock);  // right from byte s on
  std::memcpy(first, body, static_cast<std::size_t>(splice));

  recover_key(current_settings(), header, key);
  // Under a zero vector the first block deciphers on its own; it is then the vector of
  // the rest.
  mbedtls_aes_context* aes = thread_aes();
  const bool ok =
      mbedtls_aes_setkey_dec(aes, key, 128) == 0 &&
      mbedtls_aes_crypt_ecb(aes, MBEDTLS_AES_DECRYPT, first, out) == 0 &&
      (text_len == kBlock ||
       mbedtls_aes_crypt_cbc(aes, MBEDTLS_AES_DECRYPT, static_cast<std::size_t>(text_len - kBlock),
                             first, body + kKeyHeaderLen + kBlock, out + kBlock) == 0);
  if (!ok) {
    std::memset(out, 0, static_cast<std::size_t>(text_len));
    return -9;
  }
  *out_len = text_len;
  return 0;
}
