/*
 * Launch at login is kept as one desktop entry, `<app_id>.desktop`, in the `autostart` folder
 * under the user's configuration folder; it counts as enabled when that file exists. The path is
 * worked out anew for each operation, so the object holds nothing but its options. Enabling writes
 * a complete new entry to a temporary file and then puts it in place. The command line passes two
 * layers of escaping: the words first, the file format last.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "velmor/base/text_bytes.hpp"
#include "velmor/platform/autostart.hpp"
#include "velmor/platform/temp_file.hpp"
#include "velmor/platform/user_config_dir.hpp"

namespace velmor::platform {
namespace {

// Characters that make a word need quotes in an Exec value (Desktop Entry Specification,
// "The Exec key").
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// A `%` is doubled whether or not the word is quoted, while a backslash goes only before the four
// characters still special inside quotes: `a$5%` becomes `"a\$5%%"`.
std::string exec_word(std::string_view word, bool always_quote) {
  // An empty word has to be written as `""`, or the argument would vanish from the line.
  const bool quote = always_quote || word.empty() || word.find_first_of(kReserved) != word.npos;
  std::string out;
  if (quote) out.push_back('"');
  for (const char c : word) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out.push_back('\\');
    if (c == '%') out.push_back('%');  // a single % would start a field code
    out.push_back(c);
  }
  if (quote) out.push_back('"');
  return out;
}

// The string escapes of the file format; readers undo them before the quoting rules.
std::string escape_string_value(std::string_view value) {
  std::string out;
  for (const char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

class XdgAutostart final : public Autostart {
 public:
  explicit XdgAutostart(AutostartOptions options) : options_(std::move(options)) {}

  Result<bool> is_enabled() override {
    auto file = entry_path();
    if (!file) return err(std::move(file).error());
    struct stat st {};
    // stat follows links, so a dangling link counts as no entry; the content is not looked at.
    if (::stat(file->c_str(), &st) == 0) return true;
    // A missing file, or an autostart "folder" that is no folder, both mean no entry.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return err(ClientError::io("inspect the launch-at-login entry " + file->string(), errno));
  }

  Status<> enable() override {
    auto file = entry_path();
    if (!file) return err(std::move(file).error());
    const std::filesystem::path folder = file->parent_path();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return err(ClientError::io("create the autostart folder " + folder.string(), ec));
    const std::string text =
        "[Desktop Entry]\nType=Application\nName=" + escape_string_value(options_.display_name) +
        "\nExec=" + desktop_entry_exec(options_.executable, options_.arguments) + "\n";
    // The temporary file sits in the target folder and gets its text, sync and mode before it
    // takes the final name, so a failure on the way leaves an earlier entry as it was.
    auto temp = TempFile::create_in(folder);
    if (!temp) return err(ClientError::io("create the launch-at-login entry", temp.error()));
    if (auto e = temp->write_all(text_bytes(text)))
      return err(ClientError::io("write the launch-at-login entry", e));
    if (auto e = temp->sync()) return err(ClientError::io("write the launch-at-login entry", e));
    // Other programs of the session read the entry; it holds nothing private.
    if (::chmod(temp->path().c_str(), 0644) != 0) {
      return err(ClientError::io("write the launch-at-login entry", errno));
    }
    if (auto e = temp->persist(*file)) {
      return err(ClientError::io("replace the launch-at-login entry " + file->string(), e));
    }
    return {};
  }

  Status<> disable() override {
    auto file = entry_path();
    if (!file) return err(std::move(file).error());
    // An entry that is already gone counts as success, so disabling twice is fine.
    if (::unlink(file->c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return {};
    return err(ClientError::io("remove the launch-at-login entry " + file->string(), errno));
  }

 private:
  Result<std::filesystem::path> entry_path() const {
    auto config = user_config_dir();
    if (!config) return err(ClientError("the user's configuration folder cannot be determined"));
    return *config / "autostart" / (options_.app_id + ".desktop");
  }

  AutostartOptions options_;
};

}  // namespace

std::string desktop_entry_exec(const std::filesystem::path& executable,
                               const std::vector<std::string>& arguments) {
  std::string value = exec_word(executable.native(), true);
  for (const auto& arg : arguments) {
    value.push_back(' ');
    value += exec_word(arg, false);
  }
  // This runs last, over the whole line, because readers undo it first: a `$` in a word is `\$`
  // after quoting and `\\$` in the file.
  return escape_string_value(value);
}

std::unique_ptr<Autostart> make_autostart(AutostartOptions options) {
  return std::make_unique<XdgAutostart>(std::move(options));
}

}  // namespace velmor::platform
