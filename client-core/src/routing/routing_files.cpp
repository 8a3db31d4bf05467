/*
 * Stores the routing state as one sealed file per signed-in account, named after a digest of the
 * gateway URL and token subject. Callers take the routing lock first and pass its guard to load
 * and save, which get the file path from it. Loading falls back to defaults only when the file is
 * absent; one that cannot be examined, read or opened is an error, so a later save cannot replace
 * it with defaults. The same steps serve the first-time import of legacy files and the rerouting
 * after a vault is deleted.
 */
#include "velmor/core/routing/routing_files.hpp"

#include <algorithm>

#include "velmor/base/text_bytes.hpp"
#include "velmor/core/crypto/local_state_envelope.hpp"
#include "velmor/core/net/account_identity.hpp"
#include "velmor/core/records/atomic_write.hpp"
#include "velmor/core/records/program_paths.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/core/routing/vault_id.hpp"
#include "velmor/core/session/session_token_claims.hpp"
#include "velmor/platform/secret_file.hpp"

namespace velmor {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAccountFilePrefix = "client_routing.account.";
constexpr std::string_view kAccountFileSuffix = ".enc";

const AtomicWriteTexts kRoutingWriteTexts = {
    "local MCP routing path has no parent",    "create local MCP routing folder",
    "create local MCP routing temporary file", "write local MCP routing state",
    "flush local MCP routing state",           "replace local MCP routing state",
};

// Being a function-local static, the mutex is created on first use, even when several threads
// arrive together, and is shared by the whole process. It does not hold off other processes.
BreakableMutex& routing_mutex() {
  static BreakableMutex m;
  return m;
}

// Whether `path` exists. Only "no such file" counts as absent: when the metadata cannot be read
// for any other reason the caller must not fall back to defaults.
Result<bool> file_exists(const fs::path& path, std::string_view what) {
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link counts as existing and the
  // later read fails instead of giving defaults. A missing file may be reported through the type
  // or through ec; both lead to false.
  const fs::file_status st = fs::symlink_status(path, ec);
  if (!ec) return st.type() != fs::file_type::not_found;
  if (ec == std::errc::no_such_file_or_directory) return false;
  return err(ClientError::io("examine " + std::string(what), ec));
}

// The whole file, read with read(2): a read that fails (a folder in the file's place, an I/O
// error) is an error value like any other, never an exception while the routing lock is held.
// A file that vanished since it was examined reads as a failure too, not as defaults.
Result<SecretString> read_whole_file(const fs::path& path, std::string_view what) {
  auto read = platform::read_secret_file(path);
  if (!read) return err(ClientError::io("read " + std::string(what), read.error().code));
  if (!*read) {
    return err(ClientError::io("read " + std::string(what),
                               std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  return std::move(**read);
}

// Enforces the exact length that key_of relies on, so a wrong-sized secret ends here as an error
// and not as a read past its end.
Result<SecretBytes> load_secret(const SwitchboardSecretSource& source) {
  if (!source) return err(ClientError("no switchboard secret source"));
  auto secret = source();
  if (!secret) return err(std::move(secret).error());
  if (secret->size() != 32) return err(ClientError("switchboard secret has the wrong length"));
  return std::move(*secret);
}

// A view into the secret, not a copy: the secret must outlive it and hold at least 32 bytes, which
// is not checked here.
std::span<const std::uint8_t, 32> key_of(const SecretBytes& secret) {
  return std::span<const std::uint8_t, 32>(secret.data(), 32);
}

// Reads, unseals and parses in that order, and stops at the first failure. It serves both the
// account file and the sealed legacy file; `what` only words the read errors.
Result<RoutingState> open_sealed_state(const fs::path& path, const SecretBytes& secret,
                                       std::string_view what) {
  auto bytes = read_whole_file(path, what);
  if (!bytes) return err(std::move(bytes).error());
  auto plain = open_local_state(
      key_of(secret), {reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
  if (!plain) return err(std::move(plain).error());
  return routing_state_from_json(
      std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
}

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return find_same_vault(ids, id) != nullptr;
}

}  // namespace

Result<RoutingLockGuard> lock_routing_state() {
  auto held = routing_mutex().lock();
  if (!held) return err(ClientError(std::string(kRoutingLockPoisonedText)));
  return RoutingLockGuard(std::move(*held));
}

// The path is worked out on the first call and kept in the guard, so a load and a save under the
// same hold use one file even if the sign-in changes in between. A failure is not kept, so the
// next call tries again.
Result<fs::path> RoutingLockGuard::account_file() const {
  if (!account_file_) {
    auto named = account_routing_path();
    if (!named) return err(std::move(named).error());
    account_file_ = std::move(*named);
  }
  return *account_file_;
}

// Reads the stored credentials afresh on each call and needs someone signed in. Both the account
// file name and the provider route ids build on this value, so a change to its inputs changes them
// together. It does not take the routing lock, which lets it run with or without the lock held.
Result<std::string> signed_in_account_digest() {
  auto stored = load_stored_credentials();
  if (!stored) return err(std::move(stored).error());
  if (!stored->has_value()) return err(ClientError("Sign in first"));
  const StoredCredentials& creds = **stored;
  auto subject = token_subject(creds.access_token.view());
  if (!subject) return err(std::move(subject).error());
  return account_identity_digest(creds.gateway_url.view(), *subject);
}

Result<fs::path> account_routing_path_for(std::string_view account_digest) {
  auto home = velmor_home_dir();
  if (!home) return err(std::move(home).error());
  // A digest of "ab12" gives client_routing.account.ab12.enc in the home folder.
  return *home / (std::string(kAccountFilePrefix) + std::string(account_digest) +
                  std::string(kAccountFileSuffix));
}

Result<fs::path> account_routing_path() {
  auto digest = signed_in_account_digest();
  if (!digest) return err(std::move(digest).error());
  return account_routing_path_for(*digest);
}

// Taking the guard as a parameter makes callers hold the lock. Defaults for an absent file exist
// only in memory until someone saves them.
Result<RoutingState> load_routing_state(const RoutingLockGuard& held,
                                        std::string_view account_vault_id,
                                        const SwitchboardSecretSource& secret_source) {
  auto path = held.account_file();
  if (!path) return err(std::move(path).error());
  // Fetched before the file is looked for, so a missing or wrong-sized secret is an error even
  // when the defaults would need no unsealing.
  auto secret = load_secret(secret_source);
  if (!secret) return err(std::move(secret).error());
  auto exists = file_exists(*path, "local MCP routing state");
  if (!exists) return err(std::move(exists).error());
  RoutingState state;
  if (*exists) {
    auto opened = open_sealed_state(*path, *secret, "local MCP routing state");
    if (!opened) return err(std::move(opened).error());
    state = std::move(*opened);
  } else {
    state = default_routing_state(account_vault_id);
  }
  // Runs for stored and default states alike, so callers start from the normalized form in both
  // cases.
  normalize_routing_state(state, account_vault_id);
  return state;
}

// Writes the state as given, without normalizing it; a caller that needs that must do it
// beforehand. The file is replaced only after sealing has succeeded, so a failure up to then
// leaves the previous one in place.
Status<> save_routing_state(const RoutingLockGuard& held, const RoutingState& state,
                            const SwitchboardSecretSource& secret_source) {
  auto path = held.account_file();
  if (!path) return err(std::move(path).error());
  auto secret = load_secret(secret_source);
  if (!secret) return err(std::move(secret).error());
  const std::string text = routing_state_to_json(state);
  auto sealed = seal_local_state(key_of(*secret), text_bytes(text));
  if (!sealed) return err(std::move(sealed).error());
  return write_file_atomically(*path, *sealed, kRoutingWriteTexts);
}

// Creates the account's file once, from the first source found: the sealed legacy file, the plain
// legacy file, or defaults. The legacy files are only read and stay where they are.
Status<> ensure_routing_file(std::string_view account_vault_id,
                             const std::vector<std::string>& owned_vault_ids,
                             const SwitchboardSecretSource& secret_source) {
  auto held = lock_routing_state();
  if (!held) return err(std::move(held).error());
  auto path = held->account_file();
  if (!path) return err(std::move(path).error());
  auto exists = file_exists(*path, "local MCP routing state");
  if (!exists) return err(std::move(exists).error());
  // An existing file ends the work without being opened, so repeated calls are cheap and later
  // changes are not overwritten by a second import.
  if (*exists) return {};

  auto secret = load_secret(secret_source);
  if (!secret) return err(std::move(secret).error());
  const fs::path folder = path->parent_path();
  const fs::path sealed_legacy = folder / kLegacySealedRoutingFileName;
  const fs::path plain_legacy = folder / kLegacyPlainRoutingFileName;

  RoutingState state;
  auto sealed_exists = file_exists(sealed_legacy, "legacy local MCP routing state");
  if (!sealed_exists) return err(std::move(sealed_exists).error());
  // A sealed legacy file that exists but does not open is an error; the plain one is not tried in
  // its place.
  if (*sealed_exists) {
    auto opened = open_sealed_state(sealed_legacy, *secret, "legacy local MCP routing state");
    if (!opened) return err(std::move(opened).error());
    state = std::move(*opened);
  } else {
    auto plain_exists = file_exists(plain_legacy, "legacy local MCP routing file");
    if (!plain_exists) return err(std::move(plain_exists).error());
    if (*plain_exists) {
      auto bytes = read_whole_file(plain_legacy, "legacy local MCP routing file");
      if (!bytes) return err(std::move(bytes).error());
      auto parsed = routing_state_from_json(bytes->view());
      if (!parsed) return err(std::move(parsed).error());
      state = std::move(*parsed);
    } else {
      state = default_routing_state(account_vault_id);
    }
  }

  // The legacy names carry no account digest, so their contents may refer to vaults this account
  // does not own. Such bindings are removed, not moved: with A and B owned, an app bound to C has
  // to register again.
  std::erase_if(state.app_bindings, [&](const AppBinding& b) {
    return !contains(owned_vault_ids, b.assigned_vault_id);
  });
  std::erase_if(state.active_vault_ids,
                [&](const std::string& id) { return !contains(owned_vault_ids, id); });
  // Set whatever the source held, since an imported default may be a vault that the account does
  // not own.
  state.default_vault_id = std::string(account_vault_id);
  normalize_routing_state(state, account_vault_id);
  return save_routing_state(*held, state, secret_source);
}

// Moves apps, and the default if needed, from the deleted vault to the replacement, and returns
// the state that was saved. Lock, load and save share one hold, so no request can be routed by a
// half-finished change.
Result<RoutingState> reroute_after_vault_deletion(std::string_view replacement_vault_id,
                                                  std::string_view deleted_vault_id,
                                                  const SwitchboardSecretSource& secret_source) {
  auto held = lock_routing_state();
  if (!held) return err(std::move(held).error());
  auto loaded = load_routing_state(*held, replacement_vault_id, secret_source);
  if (!loaded) return err(std::move(loaded).error());
  RoutingState state = std::move(*loaded);
  // Checked before the first edit, so a refused pair leaves the file as it was.
  if (!is_valid_vault_id(replacement_vault_id) || !is_valid_vault_id(deleted_vault_id) ||
      same_vault_id(replacement_vault_id, deleted_vault_id)) {
    return err(ClientError("confirmed deletion needs a different owned replacement vault"));
  }
  // The ids are compared as vaults: the service may spell one vault otherwise than this file.
  std::erase_if(state.active_vault_ids,
                [&](const std::string& id) { return same_vault_id(id, deleted_vault_id); });
  // Worked out before the bindings are rewritten, since afterwards none would match. The
  // replacement is opened only if an app needs it: with A and D open, deleting D in favour of B
  // leaves A and B open if an app used D, and only A otherwise.
  const bool moved = std::any_of(
      state.app_bindings.begin(), state.app_bindings.end(),
      [&](const AppBinding& b) { return same_vault_id(b.assigned_vault_id, deleted_vault_id); });
  if (moved) {
    if (!contains(state.active_vault_ids, replacement_vault_id)) {
      state.active_vault_ids.emplace_back(replacement_vault_id);
    }
    for (auto& b : state.app_bindings) {
      if (same_vault_id(b.assigned_vault_id, deleted_vault_id)) {
        // Only the assignment changes; the app keeps its name, timestamps and request count.
        b.assigned_vault_id = replacement_vault_id;
      }
    }
  }
  // Handled apart from the bindings, because the default may be the deleted vault even when no app
  // uses it, and new routes would then be assigned to it.
  if (same_vault_id(state.default_vault_id, deleted_vault_id)) {
    state.default_vault_id = std::string(replacement_vault_id);
  }
  auto saved = save_routing_state(*held, state, secret_source);
  if (!saved) return err(std::move(saved).error());
  return state;
}

}  // namespace velmor
