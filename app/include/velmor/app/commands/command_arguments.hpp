#pragma once
// Reading a page command's arguments from the call's argument object. Each reader takes the
// member's exact camelCase key; a required member that is missing, or a member whose JSON type
// does not fit, gives the argument error `invalid argument "KEY" for command NAME`, and the
// wrapper answers it without running the body. Members nobody reads are ignored.
//
// Kinds: text (a string, present), text or null (a string, null or absent; the last two mean
// none), bool (true or false, present), list of texts (an array of strings, present), map of
// texts (an object whose member values are strings, present), object (present).

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"

namespace velmor::app {

template <class T>
using ArgumentResult = Result<T, std::string>;

// `invalid argument "KEY" for command NAME`.
std::string argument_error_text(std::string_view command, std::string_view key);

class CommandArguments {
 public:
  // An argument object that is not a JSON object counts as one without members.
  CommandArguments(std::string_view command, const nlohmann::json& arguments)
      : command_(command), arguments_(arguments) {}

  ArgumentResult<std::string> text(std::string_view key) const;
  // For passwords, passphrases and PINs: the copy lives in wiped memory.
  ArgumentResult<SecretString> secret_text(std::string_view key) const;
  ArgumentResult<std::optional<std::string>> text_or_null(std::string_view key) const;
  ArgumentResult<std::optional<SecretString>> secret_text_or_null(std::string_view key) const;
  ArgumentResult<bool> boolean(std::string_view key) const;
  ArgumentResult<std::vector<std::string>> texts(std::string_view key) const;
  ArgumentResult<std::map<std::string, SecretString>> secret_text_map(std::string_view key) const;
  // The member as it came, for records with readers of their own (which report a misfit
  // member with `error(key)`).
  ArgumentResult<nlohmann::json> object(std::string_view key) const;

  // The member itself, or null when absent, for readers of records with their own rules.
  const nlohmann::json* member_or_null(std::string_view key) const { return member(key); }

  // The argument error for `key`.
  std::string error(std::string_view key) const { return argument_error_text(command_, key); }

 private:
  // The member, or null when absent.
  const nlohmann::json* member(std::string_view key) const;

  std::string_view command_;
  const nlohmann::json& arguments_;
};

}  // namespace velmor::app
