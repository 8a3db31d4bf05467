#include "velmor/ipc/switchboard_secret.hpp"

#include <fstream>
#include <mutex>
#include <optional>

#include "velmor/base/base64.hpp"
#include "velmor/base/hex.hpp"
#include "velmor/base/random.hpp"
#include "velmor/core/constants.hpp"
#include "velmor/core/crypto/sha256.hpp"
#include "velmor/core/records/atomic_write.hpp"
#include "velmor/core/records/program_paths.hpp"
#include "velmor/platform/credential_store.hpp"

namespace velmor::ipc {
namespace {

constexpr const char* kReadContext = "read Velmor local IPC identity";
constexpr const char* kSaveContext = "save Velmor local IPC identity";

// Unpadded standard base64 of exactly 32 bytes; anything else is refused, never repaired.
Result<SwitchboardSecret> decode_secret_text(std::string_view text) {
  auto bytes = base64_decode_secret(Base64Form::standard_no_padding, text);
  if (!bytes) {
    return err(ClientError("invalid base64")
                   .context("decode Velmor local IPC identity")
                   .context(kReadContext));
  }
  auto secret = SwitchboardSecret::from_bytes(bytes->span());
  if (!secret) {
    return err(ClientError("Velmor local IPC identity has the wrong length").context(kReadContext));
  }
  return std::move(*secret);
}

std::string_view trim(std::string_view s) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

Result<std::filesystem::path> fallback_file_path() {
  auto dir = velmor_home_dir();
  if (!dir) return err(std::move(dir).error());
  return *dir / kSwitchboardSecretFileName;
}

// The fallback file's text, none when there is no file.
Result<std::optional<SecretString>> read_fallback_text() {
  auto path = fallback_file_path();
  if (!path) return err(std::move(path).error().context(kReadContext));
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec)) return std::optional<SecretString>();
  std::ifstream in(*path, std::ios::binary);
  if (!in) return err(ClientError::io("open switchboard secret file", errno).context(kReadContext));
  // The text form is 43 characters; a larger file is not a secret file.
  SecretString text;
  text.resize(256);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) {
    return err(ClientError::io("read switchboard secret file", errno).context(kReadContext));
  }
  text.resize(static_cast<std::size_t>(in.gcount()));
  return std::optional<SecretString>(SecretString(trim(text.view())));
}

Status<> write_fallback_text(std::string_view text) {
  auto path = fallback_file_path();
  if (!path) return err(std::move(path).error());
  return write_file_atomically(*path, text, kKeyWriteTexts);
}

// The secret from the fallback file when there is one.
Result<std::optional<SwitchboardSecret>> secret_from_fallback() {
  auto text = read_fallback_text();
  if (!text) return err(std::move(text).error());
  if (!*text) return std::optional<SwitchboardSecret>();
  auto secret = decode_secret_text((*text)->view());
  if (!secret) return err(std::move(secret).error());
  return std::optional<SwitchboardSecret>(std::move(*secret));
}

// Creates a secret and stores it in the store (when there is one) and in the fallback file, then
// returns what reading back yields, so that the caller holds the stored value.
Result<SwitchboardSecret> create_secret(platform::CredentialStore* store) {
  const SecretBytes fresh = random_secret(SwitchboardSecret::kSize);
  const SecretString text = base64_encode_secret(Base64Form::standard_no_padding, fresh.span());
  const auto service = constants::kSwitchboardService;
  const auto entry = constants::kSwitchboardSecretEntry;

  bool in_store = false;
  std::string store_error;
  if (store != nullptr) {
    auto written = store->write(service, entry, text.view());
    in_store = written.ok();
    if (!written) store_error = written.error().message;
  }
  auto file_written = write_fallback_text(text.view());
  if (!in_store && !file_written) {
    std::string why = std::move(file_written).error().message();
    if (!store_error.empty()) why = store_error + " (file fallback also failed: " + why + ")";
    return err(ClientError(why).context(kSaveContext));
  }

  if (in_store) {
    auto back = store->read(service, entry);
    if (!back) return err(ClientError(back.error().message).context(kReadContext));
    return decode_secret_text(back->view());
  }
  auto back = secret_from_fallback();
  if (!back) return err(std::move(back).error());
  if (!*back) return err(ClientError("switchboard secret file vanished").context(kReadContext));
  return std::move(**back);
}

std::mutex& creation_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::optional<SwitchboardSecret> SwitchboardSecret::from_bytes(
    std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kSize) return std::nullopt;
  return SwitchboardSecret(SecretBytes(bytes));
}

Result<SwitchboardSecret> load_or_create_switchboard_secret() {
  std::lock_guard<std::mutex> lock(creation_mutex());
  const std::shared_ptr<platform::CredentialStore> store = platform::system_credential_store();
  if (!store) {
    auto from_file = secret_from_fallback();
    if (!from_file) return err(std::move(from_file).error());
    if (*from_file) return std::move(**from_file);
    return create_secret(nullptr);
  }

  auto stored = store->read(constants::kSwitchboardService, constants::kSwitchboardSecretEntry);
  if (stored) return decode_secret_text(stored->view());

  // No usable entry: a secret that was created while the store could not be used lives on in
  // the fallback file, and replacing it would orphan everything keyed by it.
  auto from_file = secret_from_fallback();
  if (!from_file) return err(std::move(from_file).error());
  if (*from_file) return std::move(**from_file);
  if (stored.error().kind == platform::CredentialStoreFailure::missing) {
    return create_secret(store.get());
  }
  return err(ClientError(stored.error().message).context(kReadContext));
}

std::string switchboard_pipe_name(const SwitchboardSecret& secret) {
  const Sha256Digest mac = hmac_sha256(secret.key(), constants::kPipeNameLabel);
  return "velmor-kvx-" + hex_lower(std::span<const std::uint8_t>(mac.data(), 16));
}

}  // namespace velmor::ipc
