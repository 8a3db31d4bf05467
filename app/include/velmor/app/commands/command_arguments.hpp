#pragma once
// Reading a page command's arguments from the call's argument object. Each reader takes the
// member's exact camelCase key; a required member that is missing, or a member whose JSON type
// does not fit, gives the argument error `invalid argument "KEY" for command NAME`, and the
// wrapper answers it without running the body. Members nobody reads are ignored.
//
// Kinds: text (a string, present), text or null (a string, null or absent; the last two mean
// none), bool (true or false, present), list of texts (an array of strings, present), map of
// texts (an object whose member values are strings, present), object (present).
//
// Where the call brings the JSON text it was parsed from (`ArgumentText`), the secret readers
// and `strict_member` read their member from that text with the strict reader: the member given
// twice, or a key repeated inside its value (both silently dropped by the parsed tree), is the
// member's argument error, and the value lives only in wiped memory.

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmor/base/json_member_texts.hpp"
#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"
#include "velmor/base/strict_json.hpp"

namespace velmor::app {

template <class T>
using ArgumentResult = Result<T, std::string>;

// `invalid argument "KEY" for command NAME`.
std::string argument_error_text(std::string_view command, std::string_view key);

// The JSON text a call's arguments were parsed from. `member` names the member of `text` that
// holds the argument object (the page's message keeps them under "args"); empty when `text` is
// the argument object itself.
struct ArgumentText {
  SecretString text;
  std::string member;
};

class CommandArguments {
 public:
  // An argument object that is not a JSON object counts as one without members. `arguments`
  // and `text`, when given, must outlive this reader.
  CommandArguments(std::string_view command, const SecretJson& arguments,
                   const ArgumentText* text = nullptr)
      : command_(command), arguments_(arguments), text_(text) {}
  // Arguments in an ordinary tree would have to be copied into a temporary the reader outlives.
  CommandArguments(std::string_view, const nlohmann::json&, const ArgumentText* = nullptr) = delete;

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
  // The member read strictly (see above), none when absent or null, for records with readers
  // of their own.
  ArgumentResult<std::optional<SecretJson>> strict_member(std::string_view key) const;

  // The member itself, or null when absent, for readers of records with their own rules.
  const SecretJson* member_or_null(std::string_view key) const { return member(key); }

  // The argument error for `key`.
  std::string error(std::string_view key) const { return argument_error_text(command_, key); }

 private:
  // The member, or null when absent.
  const SecretJson* member(std::string_view key) const;
  // `key` read strictly from the text (there must be one): none when absent, an error when the
  // text does not read.
  Result<std::optional<SecretJson>, std::monostate> strict_value(std::string_view key) const;

  std::string_view command_;
  const SecretJson& arguments_;
  const ArgumentText* text_;
  // The argument object's members in the text, split on first use; none when it does not split.
  mutable bool split_ = false;
  mutable std::optional<std::vector<JsonMemberText>> members_;
};

}  // namespace velmor::app
