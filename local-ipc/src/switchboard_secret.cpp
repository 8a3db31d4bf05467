#include "velmor/ipc/switchboard_secret.hpp"

#include <cerrno>
#include <mutex>
#include <optional>

#include "velmor/base/base64.hpp"
#include "velmor/base/hex.hpp"
#include "velmor/base/random.hpp"
#include "velmor/core/constants.hpp"
#include "velmor/core/crypto/sha256.hpp"
#include "velmor/core/records/atomic_write.hpp"
#include "velmor/core/records/fallback_credential_entry.hpp"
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

// The store's entry and the fallback file in the program's folder.
Result<FallbackCredentialEntry> secret_entry(std::shared_ptr<platform::CredentialStore> store) {
  auto dir = velmor_home_dir();
  if (!dir) return err(std::move(dir).error());
  return FallbackCredentialEntry(std::move(store), std::string(constants::kSwitchboardService),
                                 std::string(constants::kSwitchboardSecretEntry),
                                 *dir / kSwitchboardSecretFileName);
}

// The secret from the fallback file when there is one.
Result<std::optional<SwitchboardSecret>> secret_from_fallback(
    const FallbackCredentialEntry& entry) {
  // The text form is 43 characters; a larger file is not a secret file.
  auto text = entry.read_file({.max_bytes = 256});
  // A program folder that is not a folder holds no file either.
  if (!text && text.error().step == platform::SecretFileError::Step::open &&
      text.error().code.value() == ENOTDIR) {
    return std::optional<SwitchboardSecret>();
  }
  if (!text) {
    const bool opening = text.error().step == platform::SecretFileError::Step::open;
    return err(
        ClientError::io(opening ? "open switchboard secret file" : "read switchboard secret file",
                        text.error().code.value())
            .context(kReadContext));
  }
  if (!*text) return std::optional<SwitchboardSecret>();
  auto secret = decode_secret_text(trim((*text)->view()));
  if (!secret) return err(std::move(secret).error());
  return std::optional<SwitchboardSecret>(std::move(*secret));
}

SecretString text_of(const SwitchboardSecret& secret) {
  return base64_encode_secret(Base64Form::standard_no_padding, secret.key());
}

// The store's secret copied to a fallback file that is missing or holds another text, so that a
// later start with a locked or silent store still finds it. Best effort: the store holds it.
void mirror_to_file(const FallbackCredentialEntry& entry, std::string_view text) {
  auto on_file = entry.read_file({.max_bytes = 256});
  if (on_file && *on_file && trim((*on_file)->view()) == text) return;
  if (!on_file && on_file.error().step == platform::SecretFileError::Step::open &&
      on_file.error().code.value() == ENOTDIR) {
    return;
  }
  (void)entry.write_file(text, kKeyWriteTexts);
}

// Creates a secret and stores it in the store (when `use_store`) and in the fallback file, then
// returns what reading back yields, so that the caller holds the stored value.
Result<SwitchboardSecret> create_secret(const FallbackCredentialEntry& entry, bool use_store) {
  const SecretBytes fresh = random_secret(SwitchboardSecret::kSize);
  const SecretString text = base64_encode_secret(Base64Form::standard_no_padding, fresh.span());

  bool in_store = false;
  std::string store_error;
  if (use_store) {
    auto written = entry.write_entry(text.view());
    in_store = written.ok();
    if (!written) store_error = written.error().message;
  }
  auto file_written = entry.write_file(text.view(), kKeyWriteTexts);
  if (!in_store && !file_written) {
    std::string why = std::move(file_written).error().message();
    if (!store_error.empty()) why = store_error + " (file fallback also failed: " + why + ")";
    return err(ClientError(why).context(kSaveContext));
  }

  if (in_store) {
    auto back = entry.read_entry();
    if (!back) return err(ClientError(back.error().message).context(kReadContext));
    return decode_secret_text(back->view());
  }
  auto back = secret_from_fallback(entry);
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
  std::shared_ptr<platform::CredentialStore> store = platform::system_credential_store();
  std::optional<Result<SecretString, platform::CredentialStoreError>> stored;
  if (store) {
    stored = store->read(constants::kSwitchboardService, constants::kSwitchboardSecretEntry);
  }
  auto entry = secret_entry(store);
  if (stored && *stored) {
    auto secret = decode_secret_text((*stored)->view());
    if (secret && entry) mirror_to_file(*entry, (*stored)->view());
    return secret;
  }
  if (!entry) return err(std::move(entry).error().context(kReadContext));

  // No usable entry: a secret that was created while the store could not be used lives on in
  // the fallback file, and replacing it would orphan everything keyed by it.
  auto from_file = secret_from_fallback(*entry);
  if (!from_file) return err(std::move(from_file).error());
  const bool store_missing =
      stored && stored->error().kind == platform::CredentialStoreFailure::missing;
  if (*from_file) {
    // A store that answers again gets the secret the file kept meanwhile, so that the file is a
    // mirror once more. A store that still cannot take it is asked at the next call.
    if (store_missing) (void)entry->write_entry(text_of(**from_file).view());
    return std::move(**from_file);
  }
  // Neither holds one: a locked, slow or absent store leaves the new secret in the file alone,
  // as the storage keys do; the next call that finds the store answering copies it there.
  return create_secret(*entry, /*use_store=*/store_missing);
}

std::string switchboard_pipe_name(const SwitchboardSecret& secret) {
  const Sha256Digest mac = hmac_sha256(secret.key(), constants::kPipeNameLabel);
  return "velmor-kvx-" + hex_lower(std::span<const std::uint8_t>(mac.data(), 16));
}

}  // namespace velmor::ipc
