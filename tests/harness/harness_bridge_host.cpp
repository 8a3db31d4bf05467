/*
 * Turns command-line options into a running bridge setup: environment variables first, then the
 * manager with its timeouts, then a command context that shares that manager, the updater state
 * and the caller's event sink. The context is filled through a local mutable pointer and kept as a
 * pointer to const, so commands get it complete. Teardown still needs the run time, because
 * stopping the listener is work that runs on it.
 */
#include "harness_bridge_host.hpp"

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>

namespace velmor::harness {
namespace {

// The save dialog of `command --save-as PATH` and `--save-cancel`: the same answer every time.
class AnsweredSaveDialog final : public platform::SaveDialog {
 public:
  explicit AnsweredSaveDialog(std::optional<std::filesystem::path> answer)
      : answer_(std::move(answer)) {}
  std::optional<std::filesystem::path> choose(const platform::SaveDialogOptions&) override {
    return answer_;
  }

 private:
  std::optional<std::filesystem::path> answer_;
};

}  // namespace

BridgeHost::BridgeHost(const Args& args, std::shared_ptr<app::EventSink> events,
                       std::function<void()> restart)
    : runtime_(std::make_unique<Runtime>()), updater_(std::make_shared<app::SecureUpdaterState>()) {
  // These go in before the manager is built, so code that reads them from here on sees the
  // option's value. An option left out keeps the inherited variable.
  if (auto dir = args.get("runtime-dir")) set_environment("XDG_RUNTIME_DIR", *dir);
  if (auto origins = args.get("origins")) set_environment("VELMOR_TEST_UPDATER_ORIGINS", *origins);
  if (auto key = args.get("public-key")) set_environment("VELMOR_TEST_UPDATER_PUBLIC_KEY", *key);
  if (auto ca = args.get("ca-file")) set_environment("VELMOR_TEST_CA_FILE", *ca);
  app::BridgeManagerOptions options;
  if (auto ms = args.get("request-timeout-ms")) {
    options.listener.request_timeout = std::chrono::milliseconds(std::stoll(*ms));
  }
  if (auto ms = args.get("http-timeout-ms")) {
    options.http_request_timeout = std::chrono::milliseconds(std::stoll(*ms));
  }
  manager_ = app::new_bridge_manager(std::move(options));
  auto context = std::make_shared<app::CommandContext>();
  context->bridge = manager_;
  context->events = std::move(events);
  if (auto gateway = args.get("default-gateway")) {
    context->environment.default_gateway_url = *gateway;
  }
  // The cancel flag wins when both options are given; with neither, the context keeps its default
  // dialog.
  if (args.flag("save-cancel")) {
    context->save_dialog.dialog = std::make_shared<AnsweredSaveDialog>(std::nullopt);
  } else if (auto path = args.get("save-as")) {
    context->save_dialog.dialog =
        std::make_shared<AnsweredSaveDialog>(std::filesystem::path(*path));
  }
  context->updater = updater_;
  context->restart_for_update = std::move(restart);
  if (auto root = args.get("install-root")) context->install_root = *root;
  context_ = std::move(context);
}

BridgeHost::~BridgeHost() {
  runtime_->block_on(app::stop_bridge_listener(manager_));
  // Ending the run time drops the connections and commands still running, and with them
  // their references to the manager.
  runtime_.reset();
  // The context holds its own reference to the manager, so it is released before the host's.
  context_.reset();
  manager_.reset();
}

}  // namespace velmor::harness
