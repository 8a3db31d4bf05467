// Launch at login on Windows: a value of the current user's Run key,
// HKCU\Software\Microsoft\Windows\CurrentVersion\Run, named by the program's display name, whose
// text is the command line that starts the running executable with the launch arguments. The
// entry is in place exactly when that value exists.

#include <windows.h>

#include <string>

#include "velmor/platform/autostart.hpp"
#include "velmor/platform/command_line.hpp"
#include "win32_text.hpp"

namespace velmor::platform {
namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

ClientError registry_error(std::string_view what, LSTATUS status) {
  return ClientError(ErrorSource::io, static_cast<int>(status),
                     std::string(what) + ": " + win32::error_text(static_cast<DWORD>(status)));
}

class RunKeyAutostart final : public Autostart {
 public:
  explicit RunKeyAutostart(AutostartOptions options) : options_(std::move(options)) {}

  Result<bool> is_enabled() override {
    auto name = value_name();
    if (!name) return err(std::move(name).error());
    const LSTATUS status = ::RegGetValueW(HKEY_CURRENT_USER, kRunKey, name->c_str(), RRF_RT_ANY,
                                          nullptr, nullptr, nullptr);
    if (status == ERROR_SUCCESS) return true;
    if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) return false;
    return err(registry_error("inspect the launch-at-login entry", status));
  }

  Status<> enable() override {
    auto name = value_name();
    if (!name) return err(std::move(name).error());
    std::wstring command = command_line_word(options_.executable.native(), true);
    for (const auto& argument : options_.arguments) {
      auto wide = win32::widen(argument);
      if (!wide) return err(ClientError("a launch argument is not valid UTF-8 text"));
      command.push_back(L' ');
      command += command_line_word(*wide, true);
    }
    // One call replaces the value whole (the registry writes a value atomically).
    const LSTATUS status =
        ::RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, name->c_str(), REG_SZ, command.c_str(),
                          static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS)
      return err(registry_error("write the launch-at-login entry", status));
    return {};
  }

  Status<> disable() override {
    auto name = value_name();
    if (!name) return err(std::move(name).error());
    const LSTATUS status = ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, name->c_str());
    if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND ||
        status == ERROR_PATH_NOT_FOUND) {
      return {};
    }
    return err(registry_error("remove the launch-at-login entry", status));
  }

 private:
  Result<std::wstring> value_name() const {
    auto name = win32::widen(options_.display_name);
    if (!name || name->empty()) {
      return err(ClientError("the launch-at-login entry has no valid name"));
    }
    return std::move(*name);
  }

  AutostartOptions options_;
};

}  // namespace

std::unique_ptr<Autostart> make_autostart(AutostartOptions options) {
  return std::make_unique<RunKeyAutostart>(std::move(options));
}

}  // namespace velmor::platform
