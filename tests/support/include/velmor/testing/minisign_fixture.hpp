#pragma once
// Signatures made in the test run by the minisign tool (velmor/testing/minisign_tool.hpp): with
// the development release key (whose secret-key file is written to a temporary file) or with a
// throwaway pair made once per run.
// A signature comes back as the record carries it: the standard Base64 of the signature file.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/base64.hpp"
#include "velmor/testing/file_contents.hpp"
#include "velmor/testing/minisign_tool.hpp"
#include "velmor/testing/temp_home.hpp"

namespace velmor::app::testing_support {

// The development release key's public half, as the build setting holds it.
inline constexpr std::string_view kDevelopmentPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNDYxMTFGNDg5RDExODE4MwpSV1NEZ1JHZFNCOF"
    "JSc0hZUWl2MkZ1Umtwc2xIMjBaZVpIV29KYzFkczlBS2RzYXYxMENuSGFrRQo=";

inline constexpr std::string_view kDevelopmentSecretKeyFile =
    "untrusted comment: minisign encrypted secret key\n"
    "RWQAAEIyAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAg4ERnUgfEUYQw5F11O/"
    "z9gi4"
    "fdSHO1iPMSvnuxROd+B6SoXNtCgtYcHYQiv2FuRkpslH20ZeZHWoJc1ds9AKdsav10CnHakEAAAAAAAAAAAAAAAAAAAAAA"
    "AAAAAAAAAAAAAAAAAAAAA=\n";

using velmor::testing::read_file;

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string base64_of(std::string_view bytes) {
  return base64_encode_string(Base64Form::standard, bytes);
}

class MinisignKeys {
 public:
  MinisignKeys() {
    write_file(dir_.path() / "dev.key", kDevelopmentSecretKeyFile);
    const std::string made =
        minisign_generate(dir_.path() / "other.pub", dir_.path() / "other.key");
    EXPECT_EQ(made, "");
    other_public_key_ = base64_of(read_file(dir_.path() / "other.pub"));
  }

  // The Base64 signature file of `message` under the development key (or the throwaway one);
  // `legacy` asks for minisign's non-prehashed kind.
  std::string sign(std::string_view message, bool legacy = false, bool other_key = false) {
    const auto message_file = dir_.path() / ("message" + std::to_string(++count_));
    const auto signature_file = dir_.path() / ("signature" + std::to_string(count_));
    write_file(message_file, message);
    const std::string signed_out = minisign_sign(
        dir_.path() / (other_key ? "other.key" : "dev.key"), message_file, signature_file, legacy);
    EXPECT_EQ(signed_out, "");
    return base64_of(read_file(signature_file));
  }

  const std::string& other_public_key() const { return other_public_key_; }

 private:
  velmor::testing::TempDir dir_;
  std::string other_public_key_;
  int count_ = 0;
};

// One set of keys for the whole test binary, made on first use.
inline MinisignKeys& minisign_keys() {
  static MinisignKeys keys;
  return keys;
}

// The signature file inside a Base64 field.
inline std::string signature_file_of(std::string_view field) {
  auto bytes = base64_decode_vec(Base64Form::standard, field);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

}  // namespace velmor::app::testing_support
