#pragma once
// The download and install of the update the last check verified: the installer is fetched from
// its signed URL within its signed size, its SHA-256 and its updater signature are checked as
// the bytes arrive, the outcome is confirmed to the service, an install record goes to the
// recovery journal, the bridge and the adapters are quieted, and the verified archive is
// installed. Nothing is installed when the active release changed at any point.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "velmor/app/updater/download_sink.hpp"
#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"

namespace velmor::app {

class EventSink;
class BridgeManager;
struct SecureUpdaterState;

// What the download needs of the running program.
struct UpdateDownloadContext {
  // Declared so that the type is no aggregate (g++ 12 and coroutine parameters, see runtime.hpp).
  UpdateDownloadContext() {}

  std::shared_ptr<EventSink> events;
  // None: there is no bridge to quiet.
  std::shared_ptr<BridgeManager> bridge;
  std::filesystem::path install_root;
  // Hides (false) or shows and focuses (true) the window `main`; empty: there is none.
  std::function<void(bool visible)> main_window_visible;
};

// Nothing after a successful install (the state's `restart_ready` is then set); else the text.
asio::awaitable<Status<>> client_download_update(std::shared_ptr<SecureUpdaterState> state,
                                                 UpdateDownloadContext context);

}  // namespace velmor::app
