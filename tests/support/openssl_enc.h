// The openssl command line's "enc" as a reference cipher: input and output pass
// through files in a scratch folder of the test's own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/mc_cipher.h"

namespace kv::test {

class OpensslEnc {
 public:
  OpensslEnc();
  ~OpensslEnc();
  OpensslEnc(const OpensslEnc&) = delete;
  OpensslEnc& operator=(const OpensslEnc&) = delete;

  // Runs `openssl enc <options> -K <key> -iv <iv>` over `data`; nullopt when it fails.
  std::optional<Bytes> run(const std::string& options, const Bytes& key, const Bytes& iv,
                           const Bytes& data);

 private:
  std::filesystem::path dir_;
};

}  // namespace kv::test
