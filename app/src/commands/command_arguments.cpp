#include "velmor/app/commands/command_arguments.hpp"

#include <utility>

namespace velmor::app {

std::string argument_error_text(std::string_view command, std::string_view key) {
  std::string text = "invalid argument \"";
  text += key;
  text += "\" for command ";
  text += command;
  return text;
}

const nlohmann::json* CommandArguments::member(std::string_view key) const {
  if (!arguments_.is_object()) return nullptr;
  auto found = arguments_.find(key);
  return found == arguments_.end() ? nullptr : &*found;
}

ArgumentResult<std::string> CommandArguments::text(std::string_view key) const {
  const nlohmann::json* value = member(key);
  if (value == nullptr || !value->is_string()) return err(error(key));
  return value->get<std::string>();
}

ArgumentResult<SecretString> CommandArguments::secret_text(std::string_view key) const {
  const nlohmann::json* value = member(key);
  if (value == nullptr || !value->is_string()) return err(error(key));
  return SecretString(value->get_ref<const std::string&>());
}

ArgumentResult<std::optional<std::string>> CommandArguments::text_or_null(
    std::string_view key) const {
  const nlohmann::json* value = member(key);
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return err(error(key));
  return std::optional<std::string>(value->get<std::string>());
}

ArgumentResult<std::optional<SecretString>> CommandArguments::secret_text_or_null(
    std::string_view key) const {
  const nlohmann::json* value = member(key);
  if (value == nullptr || value->is_null()) return std::optional<SecretString>();
  if (!value->is_string()) return err(error(key));
  return std::optional<SecretString>(SecretString(value->get_ref<const std::string&>()));
}

ArgumentResult<bool> CommandArguments::boolean(std::string_view key) const {
  const nlohmann::json* value = member(key);
  if (value == nullptr || !value->is_boolean()) return err(error(key));
  return value->get<bool>();
}

ArgumentResult<std::vector<std::string>> CommandArguments::texts(std::string_view key) const {
  const nlohmann::json* value = member(key);
  if (value == nullptr || !value->is_array()) return err(error(key));
  std::vector<std::string> out;
  out.reserve(value->size());
  for (const auto& element : *value) {
    if (!element.is_string()) return err(error(key));
    out.push_back(element.get<std::string>());
  }
  return out;
}

ArgumentResult<std::map<std::string, SecretString>> CommandArguments::secret_text_map(
    std::string_view key) const {
  const nlohmann::json* value = member(key);
  if (value == nullptr || !value->is_object()) return err(error(key));
  std::map<std::string, SecretString> out;
  for (const auto& [name, element] : value->items()) {
    if (!element.is_string()) return err(error(key));
    out.emplace(name, SecretString(element.get_ref<const std::string&>()));
  }
  return out;
}

ArgumentResult<nlohmann::json> CommandArguments::object(std::string_view key) const {
  const nlohmann::json* value = member(key);
  if (value == nullptr || !value->is_object()) return err(error(key));
  return *value;
}

}  // namespace velmor::app
