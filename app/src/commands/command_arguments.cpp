/*
 * Reads named command arguments from one of two sources: a parsed JSON tree, or the raw message
 * text when text_ is set. The plain getters look only in the tree, through member(). The getters
 * for secrets, and strict_member, use strict_value when text_ is set and turn to the tree only
 * when it is not. The first strict read splits the text into members and keeps them in members_,
 * so later reads only parse the value they ask for. A missing or wrongly typed argument ends as
 * error(key), except where a getter accepts absence or null.
 */
#include "velmor/app/commands/command_arguments.hpp"

#include <utility>

namespace velmor::app {
namespace {

template <class Json>
SecretString secret_of(const Json& value) {
  // The string is borrowed by reference, so the only copy made here is the one inside the
  // SecretString. get_ref throws for a value that is not a string, so callers test is_string()
  // first.
  const auto& text = value.template get_ref<const typename Json::string_t&>();
  return SecretString(text.data(), text.size());
}

}  // namespace

// Key "vaultId" with command "client_export_vault" gives: invalid argument "vaultId" for command
// client_export_vault. The text names the key and never the value, so a mistyped secret does not
// end up in an error message.
std::string argument_error_text(std::string_view command, std::string_view key) {
  std::string text = "invalid argument \"";
  text += key;
  text += "\" for command ";
  text += command;
  return text;
}

const SecretJson* CommandArguments::member(std::string_view key) const {
  // With a tree that is not an object, such as null, every key reads as absent; get_ref would
  // throw on it.
  if (!arguments_.is_object()) return nullptr;
  const auto& members = arguments_.get_ref<const SecretJson::object_t&>();
  auto found = members.find(key);
  return found == members.end() ? nullptr : &found->second;
}

ArgumentResult<std::string> CommandArguments::text(std::string_view key) const {
  const SecretJson* value = member(key);
  if (value == nullptr || !value->is_string()) return err(error(key));
  const auto& text = value->get_ref<const SecretJson::string_t&>();
  return std::string(text.data(), text.size());
}

// There are three outcomes: an error when the text cannot be split, the key is repeated or its
// value does not parse; an empty optional when the key is absent; otherwise the parsed value. A
// JSON null is not turned into absence here, so callers test for it themselves.
Result<std::optional<SecretJson>, std::monostate> CommandArguments::strict_value(
    std::string_view key) const {
  constexpr std::string_view kStep = "read command arguments";
  if (!split_) {
    // Set before the work, so a failed split is not tried again: members_ stays unset and later
    // calls fail at the check below.
    split_ = true;
    auto outer = json_object_member_texts(text_->text.view(), kStep);
    if (outer && text_->member.empty()) {
      members_ = std::move(*outer);
    } else if (outer) {
      // The arguments are one member of the message: absent or null means none.
      const JsonMemberText* holder = nullptr;
      bool repeated = false;
      for (const auto& m : *outer) {
        if (m.name != text_->member) continue;
        repeated = holder != nullptr;
        holder = &m;
      }
      if (holder == nullptr || holder->value == "null") {
        // An engaged but empty list makes each key read as absent, whereas an unset members_ makes
        // each key fail.
        members_.emplace();
      } else if (!repeated) {
        // The holder's value is itself the text of an object and is split the same way. If that
        // fails, members_ stays unset and the read is an error, not an absent argument.
        auto inner = json_object_member_texts(holder->value, kStep);
        if (inner) members_ = std::move(*inner);
      }
    }
  }
  if (!members_) return err(std::monostate{});
  const JsonMemberText* found = nullptr;
  for (const auto& m : *members_) {
    if (m.name != key) continue;
    // The scan goes on past the first match to catch this: {"passphrase":"a","passphrase":"b"} is
    // refused rather than settled by picking one. Only the requested key is checked.
    if (found != nullptr) return err(std::monostate{});
    found = &m;
  }
  if (found == nullptr) return std::optional<SecretJson>();
  auto parsed = parse_strict_secret_json(found->value, kStep);
  if (!parsed) return err(std::monostate{});
  return std::optional<SecretJson>(std::move(*parsed));
}

// When text_ is set its result is final: a repeated or malformed member fails here even if the
// tree holds a usable string under that key.
ArgumentResult<SecretString> CommandArguments::secret_text(std::string_view key) const {
  if (text_ != nullptr) {
    auto value = strict_value(key);
    if (!value || !value->has_value() || !(*value)->is_string()) return err(error(key));
    return secret_of(**value);
  }
  const SecretJson* value = member(key);
  if (value == nullptr || !value->is_string()) return err(error(key));
  return secret_of(*value);
}

ArgumentResult<std::optional<std::string>> CommandArguments::text_or_null(
    std::string_view key) const {
  const SecretJson* value = member(key);
  // Absent and null both give an empty optional; a value of another type, such as 5, is still an
  // error.
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return err(error(key));
  const auto& text = value->get_ref<const SecretJson::string_t&>();
  return std::optional<std::string>(std::string(text.data(), text.size()));
}

ArgumentResult<std::optional<SecretString>> CommandArguments::secret_text_or_null(
    std::string_view key) const {
  // Taking a pointer lets both sources share the same rules, with nullptr standing for an absent
  // key.
  auto read = [&](const auto* value) -> ArgumentResult<std::optional<SecretString>> {
    if (value == nullptr || value->is_null()) return std::optional<SecretString>();
    if (!value->is_string()) return err(error(key));
    return std::optional<SecretString>(secret_of(*value));
  };
  if (text_ == nullptr) return read(member(key));
  auto value = strict_value(key);
  if (!value) return err(error(key));
  // The pointer refers into the local value, which lives until read() has made its own copy.
  return read(value->has_value() ? &**value : nullptr);
}

ArgumentResult<bool> CommandArguments::boolean(std::string_view key) const {
  const SecretJson* value = member(key);
  if (value == nullptr || !value->is_boolean()) return err(error(key));
  return value->get<bool>();
}

ArgumentResult<std::vector<std::string>> CommandArguments::texts(std::string_view key) const {
  const SecretJson* value = member(key);
  if (value == nullptr || !value->is_array()) return err(error(key));
  std::vector<std::string> out;
  out.reserve(value->size());
  for (const auto& element : *value) {
    // One element that is not a string rejects the whole array, while an empty array gives an
    // empty vector.
    if (!element.is_string()) return err(error(key));
    const auto& text = element.get_ref<const SecretJson::string_t&>();
    out.emplace_back(text.data(), text.size());
  }
  return out;
}

ArgumentResult<std::map<std::string, SecretString>> CommandArguments::secret_text_map(
    std::string_view key) const {
  auto read = [&](const auto* value) -> ArgumentResult<std::map<std::string, SecretString>> {
    if (value == nullptr || !value->is_object()) return err(error(key));
    std::map<std::string, SecretString> out;
    for (const auto& [name, element] : value->items()) {
      if (!element.is_string()) return err(error(key));
      // Only the values become SecretString; the names are copied into ordinary strings.
      out.emplace(std::string(name.data(), name.size()), secret_of(element));
    }
    return out;
  };
  if (text_ == nullptr) return read(member(key));
  auto value = strict_value(key);
  if (!value) return err(error(key));
  return read(value->has_value() ? &**value : nullptr);
}

ArgumentResult<nlohmann::json> CommandArguments::object(std::string_view key) const {
  const SecretJson* value = member(key);
  if (value == nullptr || !value->is_object()) return err(error(key));
  // The result is a plain nlohmann::json copy, so its contents no longer sit in SecretJson's
  // storage.
  return nlohmann::json(*value);
}

ArgumentResult<std::optional<SecretJson>> CommandArguments::strict_member(
    std::string_view key) const {
  if (text_ != nullptr) {
    auto value = strict_value(key);
    if (!value) return err(error(key));
    // Callers cannot tell null from absent: both come back as an empty optional, and just a failed
    // strict read is an error.
    if (!value->has_value() || (*value)->is_null()) return std::optional<SecretJson>();
    return std::move(*value);
  }
  // A call built from a tree: the tree is already in wiped memory.
  const SecretJson* value = member(key);
  if (value == nullptr || value->is_null()) return std::optional<SecretJson>();
  return std::optional<SecretJson>(*value);
}

}  // namespace velmor::app
