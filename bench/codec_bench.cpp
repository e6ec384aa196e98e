// Throughput of the message codec on the sizes it meets: SIP datagrams for the
// compressor, data-management bodies for the cipher; LZ4 as the compressor's yardstick.
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <mbedtls/aes.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "foundation/msg_codec.h"
#include "foundation/random.h"

namespace {

// A failing call is reported as the benchmark's error, never measured as throughput.
bool succeeded(benchmark::State& state, bool good, const char* what) {
  if (!good) state.SkipWithError(what);
  return good;
}

// SIP datagrams as the transport sends them: registrations, provisional answers, requests
// and answers with SDP, and presence notifications, whose tags, branches, Call-IDs and
// addresses vary from one message to the next as on the wire.
class SipTexts {
 public:
  std::vector<unsigned char> make(unsigned kind, std::size_t at_least) {
    const std::string call_id = hex(16) + "@" + address();
    const std::string from = "<sip:" + user() + "@poc.example.net>;tag=" + hex(8);
    const std::string to = "<sip:" + user() + "@poc.example.net>";
    const std::string cseq = std::to_string(1 + gen_() % 9000);
    std::string head;
    std::string body;
    std::string content_type;
    std::string (SipTexts::*grow_head)() = &SipTexts::via;
    std::string (SipTexts::*grow_body)() = nullptr;
    switch (kind % 6) {
      case 0:
        head = "REGISTER sip:poc.example.net SIP/2.0\r\n" + via() + "From: " + from +
               "\r\nTo: " + to + "\r\nCall-ID: " + call_id + "\r\nCSeq: " + cseq +
               " REGISTER\r\nContact: <sip:" + user() + "@" + address() +
               ":6096>;expires=3600\r\nAuthorization: Digest username=\"" + user() +
               "\",realm=\"poc.example.net\",nonce=\"" + hex(32) +
               "\",uri=\"sip:poc.example.net\",response=\"" + hex(32) +
               "\",algorithm=MD5\r\nMax-Forwards: 70\r\nUser-Agent: Kestrivox/1.0\r\n";
        break;
      case 1:
      case 2:
        head = std::string(kind % 6 == 1 ? "SIP/2.0 100 Trying\r\n" : "SIP/2.0 180 Ringing\r\n") +
               via() + "From: " + from + "\r\nTo: " + to + ";tag=" + hex(8) +
               "\r\nCall-ID: " + call_id + "\r\nCSeq: " + cseq +
               " INVITE\r\nContact: <sip:" + user() + "@" + address() + ":5060>\r\n";
        grow_head = &SipTexts::record_route;
        break;
      case 3:
      case 4:
        head = std::string(kind % 6 == 3 ? "INVITE sip:" + user() + "@poc.example.net SIP/2.0\r\n"
                                         : "SIP/2.0 200 OK\r\n") +
               via() + "From: " + from + "\r\nTo: " + to + "\r\nCall-ID: " + call_id +
               "\r\nCSeq: " + cseq + " INVITE\r\nContact: <sip:" + user() + "@" + address() +
               ":6096>;+g.poc.talkburst\r\nAllow: INVITE, ACK, CANCEL, BYE, MESSAGE, REFER, "
               "NOTIFY\r\nSupported: timer, 100rel\r\nMax-Forwards: 70\r\n";
        content_type = "application/sdp";
        body = "v=0\r\no=- " + std::to_string(gen_()) + " " + std::to_string(gen_()) + " IN IP4 " +
               address() + "\r\ns=-\r\nc=IN IP4 " + address() + "\r\nt=0 0\r\nm=audio " +
               std::to_string(10000 + gen_() % 50000) +
               " RTP/AVP 97\r\na=rtpmap:97 AMR/8000\r\na=fmtp:97 octet-align=1\r\n";
        grow_body = &SipTexts::sdp_line;
        break;
      default:
        head = "NOTIFY sip:" + user() + "@" + address() + ":6096 SIP/2.0\r\n" + via() +
               "From: " + from + "\r\nTo: " + to + ";tag=" + hex(8) + "\r\nCall-ID: " + call_id +
               "\r\nCSeq: " + cseq +
               " NOTIFY\r\nEvent: presence\r\nSubscription-State: "
               "active;expires=" +
               std::to_string(gen_() % 3600) + "\r\n";
        content_type = "application/pidf+xml";
        body =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<presence "
            "xmlns=\"urn:ietf:params:xml:ns:pidf\" entity=\"sip:" +
            user() + "@poc.example.net\">\r\n";
        grow_body = &SipTexts::tuple;
        break;
    }
    auto size = [&] { return head.size() + body.size() + 40; };
    while (size() < at_least) {
      if (grow_body != nullptr) {
        body += (this->*grow_body)();
      } else {
        head += (this->*grow_head)();
      }
    }
    if (!content_type.empty()) head += "Content-Type: " + content_type + "\r\n";
    const std::string text =
        head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return {text.begin(), text.end()};
  }

 private:
  std::string hex(int digits) {
    std::string out;
    for (int i = 0; i < digits; ++i) out += "0123456789abcdef"[gen_() % 16];
    return out;
  }
  std::string user() { return "86139" + std::to_string(10000000 + gen_() % 89999999); }
  std::string address() {
    return "10." + std::to_string(gen_() % 256) + "." + std::to_string(gen_() % 256) + "." +
           std::to_string(1 + gen_() % 254);
  }
  std::string via() {
    return "Via: SIP/2.0/UDP " + address() + ":" + std::to_string(5060 + gen_() % 2000) +
           ";branch=z9hG4bK" + hex(10) + ";rport\r\n";
  }
  std::string record_route() { return "Record-Route: <sip:" + address() + ";lr>\r\n"; }
  std::string sdp_line() {
    return "a=candidate:" + std::to_string(gen_() % 9) + " 1 UDP " + std::to_string(gen_()) + " " +
           address() + " " + std::to_string(10000 + gen_() % 50000) + " typ host\r\n";
  }
  std::string tuple() {
    return "<tuple id=\"" + hex(6) + "\"><status><basic>" + (gen_() % 2 ? "open" : "closed") +
           "</basic></status><contact>sip:" + user() + "@poc.example.net</contact></tuple>\r\n";
  }

  std::mt19937 gen_{20261227};
};

// The size bands of the yardstick, each a fixed set of texts spread over the band.
struct Band {
  std::size_t from;
  std::size_t to;
};
constexpr Band kBands[] = {{300, 700}, {700, 1500}, {1500, 2500}};
constexpr unsigned kTextsPerBand = 24;

std::size_t band_index(std::size_t from) {
  std::size_t index = 0;
  while (index + 1 < std::size(kBands) && kBands[index].from != from) ++index;
  return index;
}

const std::vector<std::vector<unsigned char>>& band_texts(std::size_t from) {
  static const auto all = [] {
    std::vector<std::vector<std::vector<unsigned char>>> bands;
    SipTexts maker;
    for (const Band& band : kBands) {
      auto& texts = bands.emplace_back();
      // Aim low enough that a text's last growth step stays inside the band.
      const std::size_t span = band.to - band.from - 200;
      for (unsigned i = 0; i < kTextsPerBand; ++i)
        texts.push_back(maker.make(i, band.from + span * i / (kTextsPerBand - 1)));
    }
    return bands;
  }();
  return all[band_index(from)];
}

std::size_t total_bytes(const std::vector<std::vector<unsigned char>>& texts) {
  std::size_t total = 0;
  for (const auto& text : texts) total += text.size();
  return total;
}

// One pass of ours and one of LZ4 over the band per iteration, back to back so both meet
// the same load; the iteration time is ours, and vs_lz4 is our speed over LZ4's.
template <class Ours, class Lz4>
void race_lz4(benchmark::State& state, Ours ours, Lz4 lz4) {
  const auto& texts = band_texts(static_cast<std::size_t>(state.range(0)));
  using Clock = std::chrono::steady_clock;
  Clock::duration ours_total{};
  Clock::duration lz4_total{};
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!succeeded(state, ours(), "our codec failed")) break;
    const auto middle = Clock::now();
    if (!succeeded(state, lz4(), "LZ4 failed")) break;
    const auto end = Clock::now();
    ours_total += middle - start;
    lz4_total += end - middle;
    state.SetIterationTime(std::chrono::duration<double>(middle - start).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes(texts)));
  state.counters["vs_lz4"] =
      ours_total.count() > 0 ? static_cast<double>(lz4_total.count()) / ours_total.count() : 0;
  const auto [shortest, longest] = std::ranges::minmax(
      texts, {}, [](const std::vector<unsigned char>& text) { return text.size(); });
  state.SetLabel(std::to_string(texts.size()) + " texts of " + std::to_string(shortest.size()) +
                 "-" + std::to_string(longest.size()) + " B");
}

// Compressed forms of a band's texts, ours behind the frame and LZ4's bare.
struct Packed {
  std::vector<std::vector<unsigned char>> ours;
  std::vector<std::vector<char>> lz4;
};

Packed pack(const std::vector<std::vector<unsigned char>>& texts) {
  Packed packed;
  for (const auto& text : texts) {
    auto& ours = packed.ours.emplace_back(text.size() + 405);
    int len = static_cast<int>(ours.size());
    if (msg_codec_compress(ours.data(), &len, text.data(), static_cast<int>(text.size())) != 0)
      len = 0;
    ours.resize(static_cast<std::size_t>(len));
    auto& lz4 = packed.lz4.emplace_back(
        static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(text.size()))));
    const int lz4_len =
        LZ4_compress_default(reinterpret_cast<const char*>(text.data()), lz4.data(),
                             static_cast<int>(text.size()), static_cast<int>(lz4.size()));
    lz4.resize(static_cast<std::size_t>(std::max(lz4_len, 0)));
  }
  return packed;
}

void BM_QuickLzCompress(benchmark::State& state) {
  const auto& texts = band_texts(static_cast<std::size_t>(state.range(0)));
  std::vector<unsigned char> out(kBands[std::size(kBands) - 1].to + 405);
  std::vector<char> lz4_out(
      static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(out.size()))));
  race_lz4(
      state,
      [&] {
        for (const auto& text : texts) {
          int len = static_cast<int>(text.size() + 405);
          if (msg_codec_compress(out.data(), &len, text.data(), static_cast<int>(text.size())) != 0)
            return false;
        }
        return true;
      },
      [&] {
        for (const auto& text : texts) {
          const int len =
              LZ4_compress_default(reinterpret_cast<const char*>(text.data()), lz4_out.data(),
                                   static_cast<int>(text.size()), static_cast<int>(lz4_out.size()));
          if (len <= 0) return false;
        }
        return true;
      });
  // Compressed size over input size, ours with its frame.
  const Packed packed = pack(texts);
  std::size_t ours_bytes = 0;
  std::size_t lz4_bytes = 0;
  for (const auto& block : packed.ours) ours_bytes += block.size();
  for (const auto& block : packed.lz4) lz4_bytes += block.size();
  state.counters["size"] =
      static_cast<double>(ours_bytes) / static_cast<double>(total_bytes(texts));
  state.counters["lz4_size"] =
      static_cast<double>(lz4_bytes) / static_cast<double>(total_bytes(texts));
}

void BM_QuickLzDecompress(benchmark::State& state) {
  const auto& texts = band_texts(static_cast<std::size_t>(state.range(0)));
  const Packed packed = pack(texts);
  std::vector<unsigned char> out(kBands[std::size(kBands) - 1].to);
  std::vector<char> lz4_out(out.size());
  race_lz4(
      state,
      [&] {
        for (std::size_t i = 0; i < texts.size(); ++i) {
          int len = static_cast<int>(texts[i].size());
          if (msg_codec_decompress(out.data(), &len, packed.ours[i].data(),
                                   static_cast<int>(packed.ours[i].size())) != 0 ||
              len != static_cast<int>(texts[i].size()))
            return false;
        }
        return true;
      },
      [&] {
        for (std::size_t i = 0; i < texts.size(); ++i) {
          const int len = LZ4_decompress_safe(packed.lz4[i].data(), lz4_out.data(),
                                              static_cast<int>(packed.lz4[i].size()),
                                              static_cast<int>(texts[i].size()));
          if (len != static_cast<int>(texts[i].size())) return false;
        }
        return true;
      });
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

// The argument is the band's lower bound in bytes.
BENCHMARK(BM_QuickLzCompress)->Arg(300)->Arg(700)->Arg(1500)->UseManualTime();
BENCHMARK(BM_QuickLzDecompress)->Arg(300)->Arg(700)->Arg(1500)->UseManualTime();
BENCHMARK(BM_EncryptOverBareMbedtls)->Arg(200)->Arg(2048)->Arg(16384)->Arg(65536);
BENCHMARK(BM_DecryptOverBareMbedtls)->Arg(200)->Arg(2048)->Arg(16384)->Arg(65536);
