#pragma once
// The program installed as a user would find it: a temporary install root holding the marker
// `velmor-install-root`, a copy of the program as `velmor-app`, and a stand-in adapter
// `resources/velmor-client`. The root's path holds a space, a double quote and a backslash, so
// that every text built from it (the adapter path in assistant configurations, the staging
// folder of an update) shows how it treats them.
//
// Also the release of another build of the program: its tree packed as the release archive,
// signed with the development release key, and offered by the service stand-in and the loopback
// HTTPS release host.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "velmor/testing/release_host.hpp"
#include "velmor/testing/service_stand_in.hpp"
#include "velmor/testing/temp_home.hpp"
#include "velmor/testing/test_session.hpp"

namespace velmor::testing {

// The part of the root's path below the temporary folder.
inline constexpr const char* kInstallFolder = "Velmor Apps/a\"b\\c";

class TestInstall {
 public:
  explicit TestInstall(const std::filesystem::path& program = VELMOR_APP_PATH);

  // The folder that holds the root (a fresh temporary folder).
  const std::filesystem::path& parent() const { return parent_.path(); }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path executable() const { return root_ / "velmor-app"; }
  // The adapter's canonical path, as the program reports it.
  std::filesystem::path adapter() const;

 private:
  TempDir parent_;
  std::filesystem::path root_;
};

// Makes `root` an install tree: the marker, `program` as `velmor-app` and the stand-in adapter.
void lay_out_install_tree(const std::filesystem::path& root, const std::filesystem::path& program);

// The release archive (gzip tar) of an install tree of `program`.
std::string release_archive_of(const std::filesystem::path& program);

// A release the service offers to the running version `running`: the active-release record and
// the updater manifest of `artifact`, served at `path` of `host`, with a verified answer to every
// progress confirmation and nothing recorded for it yet. Gives the record.
nlohmann::ordered_json offer_release(ServiceStandIn& service, ReleaseHost& host,
                                     const std::string& artifact, const std::string& version,
                                     const std::string& running = "1.2.6",
                                     const std::string& path = "/velmor-release.tar.gz");

// The service's account routes for a stored session of `sub` whose first vault is `vault_id`.
void serve_signed_in_account(ServiceStandIn& service, const std::string& sub,
                             const std::string& vault_id);

// Signs `user` in for a program whose HOME is `home`: the session stored as the program reads it
// (keys in files, no credential store), with the vault's passphrase so that the bridge serves it,
// and the service's account routes for it. False when the session could not be stored.
bool store_signed_in_session(const std::filesystem::path& home, const TestSession& user,
                             ServiceStandIn& service, const std::string& vault_id);

// The progress confirmations the service received, as "percent status[ error_code]".
std::vector<std::string> update_confirmations(const ServiceStandIn& service);

}  // namespace velmor::testing
