// Throughput of the message codec on the sizes it meets: SIP datagrams for the
// compressor, data-management bodies for the cipher; LZ4 as the compressor's yardstick.
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <mbedtls/aes.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "foundation/msg_codec.h"
#include "foundation/random.h"

namespace {

// A SIP-like text of about n bytes: headers repeat, values vary.
std::vector<unsigned char> sip_text(std::size_t n) {
  std::string text;
  int seq = 1;
  while (text.size() < n) {
    text += "REGISTER sip:poc.example.net SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0." +
            std::to_string(seq % 250) + ":6096;branch=z9hG4bK" + std::to_string(seq * 7919) +
            ";rport\r\nCSeq: " + std::to_string(seq) + " REGISTER\r\nContent-Length: 0\r\n";
    ++seq;
  }
  text.resize(n);
  return {text.begin(), text.end()};
}

// A failing call is reported as the benchmark's error, never measured as throughput.
bool succeeded(benchmark::State& state, bool good, const char* what) {
  if (!good) state.SkipWithError(what);
  return good;
}

void BM_Compress(benchmark::State& state) {
  const auto in = sip_text(static_cast<std::size_t>(state.range(0)));
  std::vector<unsigned char> out(in.size() + 405);
  for (auto _ : state) {
    int len = static_cast<int>(out.size());
    const int result = msg_codec_compress(out.data(), &len, in.data(), static_cast<int>(in.size()));
    if (!succeeded(state, result == 0, "msg_codec_compress failed")) break;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void BM_Decompress(benchmark::State& state) {
  const auto in = sip_text(static_cast<std::size_t>(state.range(0)));
  std::vector<unsigned char> packed(in.size() + 405);
  int packed_len = static_cast<int>(packed.size());
  const int packed_result =
      msg_codec_compress(packed.data(), &packed_len, in.data(), static_cast<int>(in.size()));
  if (!succeeded(state, packed_result == 0, "msg_codec_compress failed")) return;
  std::vector<unsigned char> out(in.size());
  for (auto _ : state) {
    int len = static_cast<int>(out.size());
    const int result = msg_codec_decompress(out.data(), &len, packed.data(), packed_len);
    if (!succeeded(state, result == 0 && len == static_cast<int>(in.size()),
                   "msg_codec_decompress failed"))
      break;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
  state.counters["ratio"] = static_cast<double>(packed_len) / static_cast<double>(in.size());
}

void BM_Lz4Compress(benchmark::State& state) {
  const auto in = sip_text(static_cast<std::size_t>(state.range(0)));
  std::vector<char> out(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(in.size()))));
  for (auto _ : state) {
    const int packed_len =
        LZ4_compress_default(reinterpret_cast<const char*>(in.data()), out.data(),
                             static_cast<int>(in.size()), static_cast<int>(out.size()));
    if (!succeeded(state, packed_len > 0, "LZ4_compress_default failed")) break;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void BM_Lz4Decompress(benchmark::State& state) {
  const auto in = sip_text(static_cast<std::size_t>(state.range(0)));
  std::vector<char> packed(
      static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(in.size()))));
  const int packed_len =
      LZ4_compress_default(reinterpret_cast<const char*>(in.data()), packed.data(),
                           static_cast<int>(in.size()), static_cast<int>(packed.size()));
  if (!succeeded(state, packed_len > 0, "LZ4_compress_default failed")) return;
  std::vector<char> out(in.size());
  for (auto _ : state) {
    const int len =
        LZ4_decompress_safe(packed.data(), out.data(), packed_len, static_cast<int>(out.size()));
    if (!succeeded(state, len == static_cast<int>(in.size()), "LZ4_decompress_safe failed")) break;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
  state.counters["ratio"] = static_cast<double>(packed_len) / static_cast<double>(in.size());
}

// The cipher against bare Mbed TLS doing what any caller must do for the same
// ciphertext: a key schedule per message (every message has its own key) and CBC over
// the padded text, on a context and buffers made once. What the codec adds for its
// frame (drawing the key bytes, reading the time, the work block, the header splice,
// the prefix, clearing the output) is what the figure shows. Messages run in batches
// timed as a whole, codec and bare in turn, so reading the clock stays out of a
// 200-byte figure. "speed_vs_mbedtls" is the bare time over the codec's time. For
// encrypt, "with_key_draw" also charges the bare side the 24 random bytes a key takes
// (drawn through the same seam), so it shows the frame's work apart from the draw.
struct BareAes {
  mbedtls_aes_context ctx;
  unsigned char key[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                           0x4B, 0x76, 0x9E, 0x31, 0xD4, 0x5A, 0x0C, 0xE7};
  BareAes() { mbedtls_aes_init(&ctx); }
  ~BareAes() { mbedtls_aes_free(&ctx); }
  BareAes(const BareAes&) = delete;
  BareAes& operator=(const BareAes&) = delete;

  // A new key for every message, as the codec has.
  bool crypt(int mode, std::span<const unsigned char> in, unsigned char* out) {
    ++key[0];
    unsigned char iv[16] = {};
    const int set = mode == MBEDTLS_AES_ENCRYPT ? mbedtls_aes_setkey_enc(&ctx, key, 128)
                                                : mbedtls_aes_setkey_dec(&ctx, key, 128);
    return set == 0 && mbedtls_aes_crypt_cbc(&ctx, mode, in.size(), iv, in.data(), out) == 0;
  }
};

std::size_t padded_size(std::size_t n) { return (n + 15) / 16 * 16; }

// Each call of `codec` and of `bare` handles one message of `n` bytes, and `draw` draws
// one key's random bytes; each says whether it succeeded.
template <class Codec, class Bare, class Draw = std::nullptr_t>
void run_against_bare(benchmark::State& state, std::size_t n, Codec codec, Bare bare,
                      Draw draw = nullptr) {
  // Enough messages for a batch to take some tens of microseconds.
  const int batch = static_cast<int>(std::max<std::size_t>(8, 32768 / n));
  const auto timed = [batch](auto& body, bool& good) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < batch; ++i) good &= body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  double codec_time = 0;
  double bare_time = 0;
  double draw_time = 0;
  bool good = true;
  for (auto _ : state) {
    codec_time += timed(codec, good);
    bare_time += timed(bare, good);
    if constexpr (!std::is_null_pointer_v<Draw>) draw_time += timed(draw, good);
    if (!succeeded(state, good, "a call failed")) return;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * batch *
                          static_cast<std::int64_t>(n));
  if (codec_time <= 0) return;
  state.counters["speed_vs_mbedtls"] = bare_time / codec_time;
  if constexpr (!std::is_null_pointer_v<Draw>)
    state.counters["with_key_draw"] = (bare_time + draw_time) / codec_time;
}

void BM_EncryptOverBareMbedtls(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<unsigned char> in(n, 'x');
  std::vector<unsigned char> out(n + 64);
  std::vector<unsigned char> padded(padded_size(n), 0);
  std::copy(in.begin(), in.end(), padded.begin());
  std::vector<unsigned char> bare_out(padded.size());
  BareAes aes;
  run_against_bare(
      state, n,
      [&] {
        int len = static_cast<int>(out.size());
        const int result = msg_codec_encrypt(out.data(), &len, in.data(), static_cast<int>(n));
        benchmark::DoNotOptimize(out.data());
        return result == 0;
      },
      [&] {
        const bool ok = aes.crypt(MBEDTLS_AES_ENCRYPT, padded, bare_out.data());
        benchmark::DoNotOptimize(bare_out.data());
        return ok;
      },
      [&] {
        std::uint8_t key_bytes[24];
        kv::random::fill(key_bytes);
        benchmark::DoNotOptimize(key_bytes);
        return true;
      });
}

void BM_DecryptOverBareMbedtls(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<unsigned char> in(n, 'x');
  std::vector<unsigned char> sealed(n + 64);
  int sealed_len = static_cast<int>(sealed.size());
  const int sealed_result =
      msg_codec_encrypt(sealed.data(), &sealed_len, in.data(), static_cast<int>(n));
  if (!succeeded(state, sealed_result == 0, "msg_codec_encrypt failed")) return;
  std::vector<unsigned char> out(padded_size(n));
  // The same number of cipher blocks, without the frame around them.
  const std::vector<unsigned char> cipher(sealed.begin() + sealed_len - out.size(),
                                          sealed.begin() + sealed_len);
  std::vector<unsigned char> bare_out(cipher.size());
  BareAes aes;
  run_against_bare(
      state, n,
      [&] {
        int len = static_cast<int>(out.size());
        const int result = msg_codec_decrypt(out.data(), &len, sealed.data(), sealed_len);
        benchmark::DoNotOptimize(out.data());
        return result == 0;
      },
      [&] {
        const bool ok = aes.crypt(MBEDTLS_AES_DECRYPT, cipher, bare_out.data());
        benchmark::DoNotOptimize(bare_out.data());
        return ok;
      });
}

}  // namespace

BENCHMARK(BM_Compress)->Arg(300)->Arg(800)->Arg(1500)->Arg(2500);
BENCHMARK(BM_Decompress)->Arg(300)->Arg(800)->Arg(1500)->Arg(2500);
BENCHMARK(BM_Lz4Compress)->Arg(300)->Arg(800)->Arg(1500)->Arg(2500);
BENCHMARK(BM_Lz4Decompress)->Arg(300)->Arg(800)->Arg(1500)->Arg(2500);
BENCHMARK(BM_EncryptOverBareMbedtls)->Arg(200)->Arg(2048)->Arg(16384)->Arg(65536);
BENCHMARK(BM_DecryptOverBareMbedtls)->Arg(200)->Arg(2048)->Arg(16384)->Arg(65536);
