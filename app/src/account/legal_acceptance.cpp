/*
 * Reads an optional legal acceptance from JSON that may be an object or a three-element array, and
 * keeps a missing value apart from a malformed one.
 */
#include "velmor/app/account/legal_acceptance.hpp"

namespace velmor::app {
namespace {

template <class Json>
Result<std::optional<LegalAcceptance>, std::monostate> read(const Json* value) {
  // Missing and null both succeed with an empty optional; the error is kept for values of the
  // wrong form.
  if (value == nullptr || value->is_null()) return std::optional<LegalAcceptance>();
  const Json* version = nullptr;
  const Json* accepted = nullptr;
  const Json* adult = nullptr;
  // The array form goes by position: ["2", true, false] gives version "2", accepted, not attested.
  // Any other length leaves the pointers null and fails below.
  if (value->is_object()) {
    auto find = [&](const char* key) -> const Json* {
      auto it = value->find(key);
      return it == value->end() ? nullptr : &*it;
    };
    version = find("terms_version");
    accepted = find("terms_accepted");
    adult = find("adult_attested");
  } else if (value->is_array() && value->size() == 3) {
    version = &(*value)[0];
    accepted = &(*value)[1];
    adult = &(*value)[2];
  }
  // Only the types are checked, so a false flag is read successfully and left for the caller to
  // judge.
  if (version == nullptr || accepted == nullptr || adult == nullptr || !version->is_string() ||
      !accepted->is_boolean() || !adult->is_boolean()) {
    return err(std::monostate{});
  }
  LegalAcceptance acceptance;
  // Reading by reference avoids another plain copy of the text.
  const auto& text = version->template get_ref<const typename Json::string_t&>();
  acceptance.terms_version = SecretString(text.data(), text.size());
  acceptance.terms_accepted = accepted->template get<bool>();
  acceptance.adult_attested = adult->template get<bool>();
  return std::optional<LegalAcceptance>(std::move(acceptance));
}

}  // namespace

Result<std::optional<LegalAcceptance>, std::monostate> read_legal_acceptance(
    const SecretJson* value) {
  return read(value);
}

}  // namespace velmor::app
