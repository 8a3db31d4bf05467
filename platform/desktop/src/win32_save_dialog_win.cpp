// The export's save dialog on Windows: the system's IFileSaveDialog, shown on the calling thread
// with COM initialised apartment-threaded for the call alone, owned by no window (the program has
// none). Whatever fails, from COM's start to the chosen item's path, gives no file; a name that
// exists is replaced only after the dialog's own confirmation (FOS_OVERWRITEPROMPT, a save
// dialog's default).

#include <string>

#include "velmor/platform/desktop/system_desktop.hpp"
#include "win32_save_dialog.hpp"
#include "win32_text.hpp"

namespace velmor::platform::desktop {
namespace {

template <class T>
struct Released {
  T* p = nullptr;
  ~Released() {
    if (p != nullptr) p->Release();
  }
};

class ComApartment {
 public:
  ComApartment() : result_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComApartment() {
    if (SUCCEEDED(result_)) ::CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  bool ready() const { return SUCCEEDED(result_); }

 private:
  HRESULT result_;
};

class Win32SaveDialog final : public SaveDialog {
 public:
  std::optional<std::filesystem::path> choose(const SaveDialogOptions& options) override {
    const ComApartment com;
    if (!com.ready()) return std::nullopt;
    Released<IFileSaveDialog> dialog;
    if (FAILED(::CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_PPV_ARGS(&dialog.p))) ||
        FAILED(configure_save_dialog(*dialog.p, options)) || FAILED(dialog.p->Show(nullptr))) {
      return std::nullopt;  // cancelled, or the dialog could not be made
    }
    Released<IShellItem> item;
    if (FAILED(dialog.p->GetResult(&item.p))) return std::nullopt;
    wchar_t* path = nullptr;
    if (FAILED(item.p->GetDisplayName(SIGDN_FILESYSPATH, &path))) return std::nullopt;
    std::filesystem::path chosen(path);
    ::CoTaskMemFree(path);
    return chosen;
  }
};

}  // namespace

HRESULT configure_save_dialog(IFileSaveDialog& dialog, const SaveDialogOptions& options) {
  const std::wstring title = win32::widen(options.title).value_or(std::wstring());
  const std::wstring type = win32::widen(options.filter_name).value_or(std::wstring());
  const std::wstring pattern = win32::widen(options.filter_pattern).value_or(std::wstring());
  const std::wstring name = win32::widen(options.default_name).value_or(std::wstring());
  // "*.json" gives "json".
  const auto dot = pattern.rfind(L'.');
  const std::wstring extension =
      dot == std::wstring::npos ? std::wstring() : pattern.substr(dot + 1);
  const COMDLG_FILTERSPEC types[] = {{type.c_str(), pattern.c_str()}};
  HRESULT result = dialog.SetFileTypes(1, types);
  if (SUCCEEDED(result)) result = dialog.SetFileTypeIndex(1);
  if (SUCCEEDED(result) && !extension.empty())
    result = dialog.SetDefaultExtension(extension.c_str());
  if (SUCCEEDED(result)) result = dialog.SetFileName(name.c_str());
  if (SUCCEEDED(result)) result = dialog.SetTitle(title.c_str());
  if (SUCCEEDED(result) && !options.folder.empty()) {
    Released<IShellItem> folder;
    result =
        ::SHCreateItemFromParsingName(options.folder.c_str(), nullptr, IID_PPV_ARGS(&folder.p));
    if (SUCCEEDED(result)) result = dialog.SetFolder(folder.p);
  }
  return result;
}

std::unique_ptr<SaveDialog> make_system_save_dialog() {
  return std::make_unique<Win32SaveDialog>();
}

}  // namespace velmor::platform::desktop
