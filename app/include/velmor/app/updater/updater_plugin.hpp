#pragma once
// The program's updater: it asks the service's updater endpoint for a manifest and, when the
// manifest names a version the comparator takes, answers an update object that later installs
// verified bytes. It is configured afresh for every check by a builder whose steps can refuse,
// so that a wrong setting is reported where it was made.
//
// The manifest, at the session's gateway: 204 means there is no update; 200 carries one JSON
// object with `version`, `url`, `signature`, `notes`, `pub_date` and the members the release
// checks compare; any other status is the check error "HTTP N". The object is read strictly: a
// repeated member or a member of the wrong type is an error, not a silent pick.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/core/net/http_client.hpp"
#include "velmor/core/net/whatwg_url.hpp"

namespace velmor::app {

// (running version, offered version): true when the offered version is to be installed.
using VersionComparator = std::function<bool(std::string_view running, std::string_view offered)>;

// An update the endpoint offered, as the check found it.
class PluginUpdate {
 public:
  const std::string& version() const { return version_; }
  const WhatwgUrl& download_url() const { return download_url_; }
  const std::string& signature() const { return signature_; }
  // The manifest as it came, read strictly.
  const nlohmann::json& raw_manifest() const { return raw_manifest_; }
  // The request headers of the check, in the order sent.
  const std::vector<HttpHeader>& request_headers() const { return request_headers_; }
  void clear_request_headers() { request_headers_.clear(); }

  // Installs the release archive in the file `archive_fd` (verified by the caller) over the
  // install tree at `install_root`, running the before-exit step just before the trees are
  // exchanged. The program keeps running; the new version starts at the next restart.
  Status<> install(int archive_fd, const std::filesystem::path& install_root) const;

 private:
  friend class UpdaterPlugin;
  std::string version_;
  WhatwgUrl download_url_;
  std::string signature_;
  nlohmann::json raw_manifest_;
  std::vector<HttpHeader> request_headers_;
  std::function<void()> before_exit_;
};

class UpdaterPlugin {
 public:
  // One GET of the endpoint with the configured headers. None: nothing is offered (204, or the
  // comparator refused the offered version). The error is the plugin's own text.
  Result<std::optional<PluginUpdate>> check(std::string_view running_version) const;

 private:
  friend class UpdaterPluginBuilder;
  UpdaterPlugin() = default;
  std::string public_key_;
  VersionComparator comparator_;
  std::string endpoint_;
  std::chrono::milliseconds timeout_{std::chrono::seconds(30)};
  std::vector<HttpHeader> headers_;
  std::function<void()> before_exit_;
  std::function<void(HttpRequest&)> configure_client_;
};

class UpdaterPluginBuilder {
 public:
  Status<> public_key(std::string text);
  void version_comparator(VersionComparator comparator);
  // Only http and https URLs without credentials are taken; exactly one is used.
  Status<> endpoints(const std::vector<WhatwgUrl>& urls);
  void timeout(std::chrono::milliseconds timeout);
  // Adjusts each request of the check before it is sent (redirects, for one).
  void configure_client(std::function<void(HttpRequest&)> configure);
  // Refuses a name that is not an HTTP token and a value with a line break or a NUL.
  Status<> header(std::string name, std::string_view value);
  void before_exit(std::function<void()> step);
  Result<UpdaterPlugin> build();

 private:
  UpdaterPlugin plugin_;
  bool has_endpoint_ = false;
};

}  // namespace velmor::app
