// Throughput of the message codec on the sizes it meets: SIP datagrams for the
// compressor, data-management bodies for the cipher; LZ4 as the compressor's yardstick.
#include <benchmark/benchmark.h>
#include <lz4.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/msg_codec.h"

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

void BM_Encrypt(benchmark::State& state) {
  const std::vector<unsigned char> in(static_cast<std::size_t>(state.range(0)), 'x');
  std::vector<unsigned char> out(in.size() + 64);
  for (auto _ : state) {
    int len = static_cast<int>(out.size());
    const int result = msg_codec_encrypt(out.data(), &len, in.data(), static_cast<int>(in.size()));
    if (!succeeded(state, result == 0, "msg_codec_encrypt failed")) break;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void BM_Decrypt(benchmark::State& state) {
  const std::vector<unsigned char> in(static_cast<std::size_t>(state.range(0)), 'x');
  std::vector<unsigned char> sealed(in.size() + 64);
  int sealed_len = static_cast<int>(sealed.size());
  const int sealed_result =
      msg_codec_encrypt(sealed.data(), &sealed_len, in.data(), static_cast<int>(in.size()));
  if (!succeeded(state, sealed_result == 0, "msg_codec_encrypt failed")) return;
  std::vector<unsigned char> out(in.size() + 16);
  for (auto _ : state) {
    int len = static_cast<int>(out.size());
    const int result = msg_codec_decrypt(out.data(), &len, sealed.data(), sealed_len);
    if (!succeeded(state, result == 0, "msg_codec_decrypt failed")) break;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

}  // namespace

BENCHMARK(BM_Compress)->Arg(300)->Arg(800)->Arg(1500)->Arg(2500);
BENCHMARK(BM_Decompress)->Arg(300)->Arg(800)->Arg(1500)->Arg(2500);
BENCHMARK(BM_Lz4Compress)->Arg(300)->Arg(800)->Arg(1500)->Arg(2500);
BENCHMARK(BM_Lz4Decompress)->Arg(300)->Arg(800)->Arg(1500)->Arg(2500);
BENCHMARK(BM_Encrypt)->Arg(200)->Arg(2048)->Arg(16384)->Arg(65536);
BENCHMARK(BM_Decrypt)->Arg(200)->Arg(2048)->Arg(16384)->Arg(65536);
