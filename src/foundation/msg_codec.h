// The "mc=" message frame: "mc=", the version digit 1 and ";", then either one
// compressed block (SIP datagrams) or an enciphered body carrying its key header
// (data-management bodies). All four calls take (output, in: capacity / out: bytes
// written, input, input length) and return 0 or a negative code.
#pragma once

#include <array>
#include <cstdint>

int msg_codec_compress(unsigned char* out, int* out_len, const unsigned char* in, int in_len);
int msg_codec_decompress(unsigned char* out, int* out_len, const unsigned char* in, int in_len);
int msg_codec_encrypt(unsigned char* out, int* out_len, const unsigned char* in, int in_len);
int msg_codec_decrypt(unsigned char* out, int* out_len, const unsigned char* in, int in_len);

namespace kv {

// Key material shared with the data-management server: both ends must hold the
// same values. Kept in one record so that a deployment sets them, not the code.
struct MsgCodecSettings {
  std::array<std::uint8_t, 8> fixed_key;  // key bytes 8 to 15
  // Header positions of key bytes 0 to 7, one row per (time byte mod 8); a row's
  // entries are distinct and never the time position.
  std::array<std::array<std::uint8_t, 8>, 8> key_positions;
  std::uint8_t time_position;  // header position of the time byte, 0 to 15
  std::uint32_t seed_offset;   // added to the time when the generator is seeded
};

MsgCodecSettings msg_codec_default_settings();
MsgCodecSettings msg_codec_settings();
// false, and nothing changed, when the record breaks the rules above.
bool msg_codec_set_settings(const MsgCodecSettings& settings);

inline constexpr int kMsgCodecPrefixLen = 5;
inline constexpr int kMsgCodecCompressSlack = 405;  // capacity beyond the input for compress

}  // namespace kv
