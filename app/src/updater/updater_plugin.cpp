/*
 * Asks one endpoint for a release manifest and turns a newer version into an update object that
 * can be installed later. The builder collects settings in a plugin object and hands it over from
 * build, which requires a key and an endpoint. check then sends one request and answers an update,
 * an empty optional or an error. A found update carries its own copies of the headers and the exit
 * step. Installing works on an archive descriptor supplied by the caller.
 */
#include "velmor/app/updater/updater_plugin.hpp"

#include <algorithm>

#include "velmor/app/updater/release_install.hpp"
#include "velmor/base/strict_json.hpp"

namespace velmor::app {
namespace {

// A manifest is a few kilobytes; anything far larger is not one.
constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

const HttpClient& plugin_http_client() {
  // One client is built on the first call and shared by later ones; C++ runs this initialization
  // once even with concurrent callers. The body limit bounds each manifest reply.
  static const HttpClient client([] {
    HttpClientOptions options;
    options.max_idle_connections = 0;
    options.max_body_bytes = kMaxManifestBytes;
    return options;
  }());
  return client;
}

// A missing field and a null one are treated alike: an error if required, otherwise empty text. A
// value of another type is an error even for an optional field, so numeric notes fail the check.
Result<std::string> manifest_text(const nlohmann::json& manifest, std::string_view name,
                                  bool required) {
  auto it = manifest.find(name);
  if (it == manifest.end() || it->is_null()) {
    if (required) return err("the update manifest has no " + std::string(name));
    return std::string();
  }
  if (!it->is_string()) return err("the update manifest's " + std::string(name) + " is not text");
  return it->get<std::string>();
}

}  // namespace

Status<> PluginUpdate::install(int archive_fd, const std::filesystem::path& install_root) const {
  ReleaseInstallOptions options;
  options.before_exit = before_exit_;
  return install_release_archive_file(archive_fd, install_root, options);
}

Result<std::optional<PluginUpdate>> UpdaterPlugin::check(std::string_view running_version) const {
  HttpRequest request;
  request.method = "GET";
  request.url = endpoint_;
  for (const auto& header : headers_) request.add_header(header.name, header.value.view());
  // Connecting may not take longer than the whole request. A timeout of 5 seconds would lower a
  // connect limit of 10 to 5, while a timeout of 30 would leave it at 10.
  request.connect_timeout = std::min<std::chrono::milliseconds>(timeout_, request.connect_timeout);
  request.total_timeout = timeout_;
  request.redirects.follow = false;
  // The hook runs after the fields are filled, so it can override any of them, the redirect
  // setting included.
  if (configure_client_) configure_client_(request);

  auto reply = plugin_http_client().send(request);
  if (!reply) return err(reply.error().message());
  // A 204 reply means there is no update. With redirects off, a 3xx reply falls to the next line
  // and is reported as an HTTP error.
  if (reply->status == 204) return std::optional<PluginUpdate>();
  if (reply->status != 200) return err("HTTP " + std::to_string(reply->status));

  auto manifest = parse_strict_json(reply->body.view(), "read the update manifest");
  if (!manifest) return err(std::move(manifest).error());
  if (!manifest->is_object()) return err(std::string("the update manifest is not a JSON object"));
  VELMOR_ASSIGN_OR_RETURN(std::string version, manifest_text(*manifest, "version", true));
  VELMOR_ASSIGN_OR_RETURN(std::string url_text, manifest_text(*manifest, "url", true));
  VELMOR_ASSIGN_OR_RETURN(std::string signature, manifest_text(*manifest, "signature", true));
  VELMOR_ASSIGN_OR_RETURN(std::string notes, manifest_text(*manifest, "notes", false));
  VELMOR_ASSIGN_OR_RETURN(std::string pub_date, manifest_text(*manifest, "pub_date", false));
  auto url = parse_whatwg_url(url_text);
  if (!url) return err("the update manifest's url is invalid: " + url.error().message());

  // The comparator decides what counts as newer, and with none set no update is offered. It runs
  // after the manifest is checked, so a malformed manifest is an error even when its version is
  // old.
  if (!comparator_ || !comparator_(running_version, version)) {
    return std::optional<PluginUpdate>();
  }
  PluginUpdate update;
  update.version_ = std::move(version);
  update.download_url_ = std::move(*url);
  update.signature_ = std::move(signature);
  update.raw_manifest_ = std::move(*manifest);
  for (const auto& header : headers_) {
    update.request_headers_.push_back(HttpHeader{header.name, SecretString(header.value.view())});
  }
  update.before_exit_ = before_exit_;
  return std::optional<PluginUpdate>(std::move(update));
}

Status<> UpdaterPluginBuilder::public_key(std::string text) {
  if (text.empty()) return err(std::string("the public key is empty"));
  plugin_.public_key_ = std::move(text);
  return {};
}

void UpdaterPluginBuilder::version_comparator(VersionComparator comparator) {
  plugin_.comparator_ = std::move(comparator);
}

Status<> UpdaterPluginBuilder::endpoints(const std::vector<WhatwgUrl>& urls) {
  if (urls.size() != 1) return err(std::string("exactly one endpoint is taken"));
  const WhatwgUrl& url = urls.front();
  if (url.scheme != "https" && url.scheme != "http") {
    return err(std::string("the endpoint must be an http or https URL"));
  }
  if (!url.username.empty() || !url.password.empty()) {
    return err(std::string("the endpoint must not carry credentials"));
  }
  plugin_.endpoint_ = url.serialize();
  has_endpoint_ = true;
  return {};
}

void UpdaterPluginBuilder::timeout(std::chrono::milliseconds timeout) {
  plugin_.timeout_ = timeout;
}

void UpdaterPluginBuilder::configure_client(std::function<void(HttpRequest&)> configure) {
  plugin_.configure_client_ = std::move(configure);
}

Status<> UpdaterPluginBuilder::header(std::string name, std::string_view value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) {
    return err(std::string("invalid header name"));
  }
  // A line break in a value would end the header early. The explicit length of 3 keeps the NUL in
  // the set; without it the view would stop after the newline.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return err("invalid value for header " + name);
  }
  plugin_.headers_.push_back(HttpHeader{std::move(name), SecretString(value)});
  return {};
}

void UpdaterPluginBuilder::before_exit(std::function<void()> step) {
  plugin_.before_exit_ = std::move(step);
}

Result<UpdaterPlugin> UpdaterPluginBuilder::build() {
  if (plugin_.public_key_.empty()) return err(std::string("no public key was set"));
  if (!has_endpoint_) return err(std::string("no endpoint was set"));
  // The plugin is moved out, so the builder is spent after a successful call.
  return std::move(plugin_);
}

}  // namespace velmor::app
