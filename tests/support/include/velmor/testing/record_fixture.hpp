/*
 * Gives a record test an isolated setting and known input. The fixture points HOME at a fresh
 * folder and swaps the credential store for as long as the test lives, and paths resolve under
 * that HOME's program folder. The free helpers put raw bytes on disk or build a filled-in session
 * whose tokens derive from one subject.
 */
#pragma once
// A temporary HOME with the in-memory credential store in place of the system's, and helpers
// for the record tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "velmor/base/base64.hpp"
#include "velmor/core/records/stored_credentials.hpp"
#include "velmor/testing/file_contents.hpp"
#include "velmor/testing/memory_credential_store.hpp"
#include "velmor/testing/temp_home.hpp"

namespace velmor::testing {

class RecordTest : public ::testing::Test {
 protected:
  std::filesystem::path dir() const { return home_.program_dir(); }
  std::filesystem::path file(const std::string& name) const { return dir() / name; }

  TempHome home_;
  // Must stay above store_override_, which is built from this pointer. Members are destroyed in
  // reverse order, so the override ends before the temporary HOME goes.
  std::shared_ptr<MemoryCredentialStore> store_ = std::make_shared<MemoryCredentialStore>();
  platform::ScopedCredentialStoreOverride store_override_{store_};
};

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  // The program folder does not exist in a fresh TempHome, and opening a stream does not create
  // folders.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// An unsigned token whose payload carries `sub` (the client reads claims, never signatures).
inline std::string make_token(const std::string& sub) {
  // An empty sub leaves the claim out altogether. Any other is pasted in unescaped, so it must
  // hold no quotes or backslashes.
  const std::string payload =
      sub.empty() ? R"({"sid":"ins_family"})" : R"({"sub":")" + sub + R"(","sid":"ins_family"})";
  return "eyJhbGciOiJub25lIn0." + base64_encode_string(Base64Form::url_safe, payload) + ".sig";
}

inline StoredCredentials sample_session(const std::string& sub = "acct-1") {
  StoredCredentials s;
  s.email = SecretString("user@example.com");
  s.gateway_url = SecretString("https://gateway.example");
  s.access_token = SecretString(make_token(sub));
  s.refresh_token = SecretString(make_token(sub));
  s.account_auth_secret = SecretString("auth-secret");
  s.install_id = SecretString("ins_" + std::string(64, 'a'));
  s.install_private_key = SecretString("seed-b64url");
  s.vault_id = SecretString("vlt_11111111-1111-4111-8111-111111111111");
  s.vault_passphrase = SecretString("vault-pass");
  s.vault_passphrases.emplace(SecretString("vlt_22222222-2222-4222-8222-222222222222"),
                              SecretString("second-pass"));
  return s;
}

}  // namespace velmor::testing
