#include "test_install.hpp"

#include <fstream>
#include <stdexcept>

#include "velmor/app/updater/active_release.hpp"
#include "velmor/app/updater/release_signature.hpp"
#include "velmor/core/crypto/sha256.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/testing/minisign_fixture.hpp"
#include "velmor/testing/progress_confirmations.hpp"
#include "velmor/testing/release_archive.hpp"
#include "velmor/testing/scoped_env.hpp"
#include "velmor/testing/sign_in_stand_in.hpp"
#include "velmor/testing/updater_manifest.hpp"

namespace velmor::testing {
namespace {

namespace fs = std::filesystem;

// Closing before the check makes a failed flush of the buffered bytes count as an error too. The
// mode is set explicitly at the end, so the umask does not change it.
void write_file(const fs::path& path, const std::string& bytes, fs::perms mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
  fs::permissions(path, mode);
}

// Mode 0755: everyone may read and run the file, only the owner may write it.
constexpr fs::perms kExecutable = fs::perms::owner_all | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read |
                                  fs::perms::others_exec;

}  // namespace

// Creating `resources` also creates `root` and its missing parents, which TestInstall relies on:
// its root lies two folders below the temporary one.
void lay_out_install_tree(const fs::path& root, const fs::path& program) {
  fs::create_directories(root / "resources");
  write_file(root / "velmor-install-root", "", fs::perms::owner_read | fs::perms::owner_write);
  // Without `overwrite_existing` the copy would throw on a root that already holds a program.
  fs::copy_file(program, root / "velmor-app", fs::copy_options::overwrite_existing);
  fs::permissions(root / "velmor-app", kExecutable);
  // Only found and checked here, never started.
  write_file(root / "resources" / "velmor-client", "#!/bin/sh\nexit 0\n", kExecutable);
}

// `parent_` is declared before `root_`, so the temporary folder exists when the root's path is
// built from it; keep the members in that order.
TestInstall::TestInstall(const fs::path& program) : root_(parent_.path() / kInstallFolder) {
  lay_out_install_tree(root_, program);
}

// Resolves symbolic links on the way to the file, and throws when the adapter is missing.
fs::path TestInstall::adapter() const {
  return fs::canonical(root_ / "resources" / "velmor-client");
}

std::string release_archive_of(const fs::path& program) {
  TempDir tree;
  lay_out_install_tree(tree.path(), program);
  const auto bytes = make_tar_gz_of(tree.path());
  return std::string(bytes.begin(), bytes.end());
}

// Size, checksum and updater signature all come from the same `artifact` string that the host
// serves, so they agree with the download.
nlohmann::ordered_json offer_release(ServiceStandIn& service, ReleaseHost& host,
                                     const std::string& artifact, const std::string& version,
                                     const std::string& running, const std::string& path) {
  host.serve(path, ReleaseReply::artifact(artifact));
  auto& keys = app::testing_support::minisign_keys();
  const std::string checksum = sha256_hex(artifact);
  nlohmann::ordered_json record = {{"id", "0b7f3c52-5c1e-4b8a-9d0e-2f6a1c3b4d5e"},
                                   {"version", version},
                                   {"download_url", host.origin() + path},
                                   {"release_notes", "Fixes"},
                                   {"required", false},
                                   {"size_bytes", artifact.size()},
                                   {"checksum_sha256", checksum},
                                   {"updater_signature", keys.sign(artifact)},
                                   {"release_attestation_signature", ""},
                                   {"updater_target", "linux-x86_64"},
                                   {"allow_downgrade", false}};
  // The attestation message is built from the decoded record, so the record has to decode while
  // its attestation signature is still empty. A decode that succeeds but yields no release is
  // refused as well.
  auto decoded = app::decode_active_release(record.dump());
  if (!decoded.ok() || !decoded->has_value()) {
    throw std::runtime_error("the offered release record does not decode");
  }
  // Filled in before the record goes to the service and into the manifest, so both carry the
  // signature.
  record["release_attestation_signature"] =
      keys.sign(app::release_attestation_message(**decoded, artifact.size(), checksum));
  service.set_default("GET", "/api/v1/releases/active", StandInReply::json(200, record));
  // The running version ends the route: with "1.2.6" it is
  // /api/v1/releases/updater/linux/x86_64/1.2.6.
  service.set_default(
      "GET", "/api/v1/releases/updater/linux/x86_64/" + running,
      StandInReply::json(200,
                         updater_manifest_for(record, record["release_notes"].get<std::string>())));
  service.set_default("POST", "/api/v1/releases/progress",
                      StandInReply::json(200, nlohmann::json::object()));
  // Nothing recorded for the release yet.
  service.set_default("GET", "/api/v1/releases/download-status", StandInReply::json(200, nullptr));
  return record;
}

void serve_signed_in_account(ServiceStandIn& service, const std::string& sub,
                             const std::string& vault_id) {
  StandInAccount account;
  account.sub = sub;
  account.vault_id = vault_id;
  serve_account(service, account, "someone@example.test");
}

bool store_signed_in_session(const std::filesystem::path& home, const TestSession& user,
                             ServiceStandIn& service, const std::string& vault_id) {
  ScopedEnv home_env("HOME", home.c_str());
  // An address with no socket behind it keeps a desktop's real session bus out of the storing.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
  StoredCredentials credentials = user.credentials(service.url());
  credentials.vault_passphrase = SecretString("default vault passphrase");
  if (!save_stored_credentials(credentials).ok()) return false;
  serve_signed_in_account(service, user.sub, vault_id);
  return true;
}

std::vector<std::string> update_confirmations(const ServiceStandIn& service) {
  return progress_confirmations(service, "/api/v1/releases/progress");
}

}  // namespace velmor::testing
