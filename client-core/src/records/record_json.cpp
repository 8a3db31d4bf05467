/*
 * Writes records as compact JSON and reads them back through `Fields`. Opening a record ties each
 * expected name to a slot that points into the parsed tree; the typed getters then check a slot
 * and copy its value out. The tree and the array of names must both outlive the `Fields` object,
 * which owns neither.
 */
#include "record_json.hpp"

#include <sodium.h>

#include <cassert>

namespace velmor::record_json {

// The JSON library throws on text that is not valid UTF-8; the exception is turned into an error
// result so that it does not escape to callers.
Result<SecretString> dump_compact(const OrderedSecretJson& value) {
  try {
    SecretStdString text = value.dump();
    // The copy must be taken before the wipe below, which clears the source in place.
    SecretString out(text.data(), text.size());
    // The allocator wipes a heap buffer, but a short text lives inside the object itself.
    sodium_memzero(text.data(), text.capacity());
    return out;
  } catch (const nlohmann::detail::exception&) {
    return err(ClientError("record text is not valid UTF-8"));
  }
}

OrderedSecretJson passphrase_map_value(const VaultPassphraseMap& map) {
  // Starting from an explicit object makes an empty map come out as {} and not as null, which
  // `Fields::passphrase_map` would refuse on reading.
  OrderedSecretJson object = OrderedSecretJson::object();
  for (const auto& [id, passphrase] : map) {
    object[SecretStdString(id.data(), id.size())] = text_value(passphrase);
  }
  return object;
}

Result<Fields> Fields::open(const SecretJson& record, std::span<const std::string_view> names) {
  // `values_` has 16 slots, one for each name, so a longer list of names would not fit.
  assert(names.size() <= 16);
  Fields fields(names);
  if (record.is_object()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto it = record.find(SecretStdString(names[i].data(), names[i].size()));
      // A name that is not found leaves its slot null; whether that is an error is up to the
      // getter used later.
      if (it != record.end()) fields.values_[i] = &*it;
    }
    return fields;
  }
  if (record.is_array()) {
    // A shorter array is accepted: two values for three names leave slot 2 null, as if that member
    // were absent. A longer one is refused, since the extra values belong to no name.
    if (record.size() > names.size()) {
      return err(ClientError("record array has " + std::to_string(record.size()) +
                             " values, expected at most " + std::to_string(names.size())));
    }
    for (std::size_t i = 0; i < record.size(); ++i) fields.values_[i] = &record[i];
    return fields;
  }
  return err(ClientError("record is neither a JSON object nor a JSON array"));
}

ClientError Fields::missing(std::size_t index) const {
  return ClientError("record member `" + std::string(names_[index]) + "` is missing");
}

ClientError Fields::wrong_type(std::size_t index, const char* expected) const {
  return ClientError("record member `" + std::string(names_[index]) + "` is not " + expected);
}

Result<SecretString> Fields::text(std::size_t index) const {
  const SecretJson* v = values_[index];
  if (v == nullptr) return err(missing(index));
  // A JSON null fills the slot, so it fails here as a wrong type and not as a missing member.
  if (!v->is_string()) return err(wrong_type(index, "a string"));
  const auto& s = v->get_ref<const SecretJson::string_t&>();
  return SecretString(s.data(), s.size());
}

// Only absence is forgiven; a member that is present with another type still fails in `text`.
Result<SecretString> Fields::text_or_empty(std::size_t index) const {
  if (values_[index] == nullptr) return SecretString();
  return text(index);
}

Result<std::uint32_t> Fields::u32(std::size_t index) const {
  const SecretJson* v = values_[index];
  if (v == nullptr) return err(missing(index));
  if (!v->is_number_unsigned()) {
    // nlohmann reads a non-negative integer as unsigned; anything else is not a u32.
    return err(wrong_type(index, "an unsigned 32-bit integer"));
  }
  // Read at 64 bits first, so that 4294967296 is rejected and not cut down to 0.
  const std::uint64_t n = v->get<std::uint64_t>();
  if (n > UINT32_MAX) return err(wrong_type(index, "an unsigned 32-bit integer"));
  return static_cast<std::uint32_t>(n);
}

Result<bool> Fields::boolean_or_false(std::size_t index) const {
  const SecretJson* v = values_[index];
  if (v == nullptr) return false;
  if (!v->is_boolean()) return err(wrong_type(index, "a boolean"));
  return v->get<bool>();
}

// `required` decides only what an absent member means, an error or an empty map; a present member
// is checked the same way in both cases.
Result<VaultPassphraseMap> Fields::passphrase_map(std::size_t index, bool required) const {
  const SecretJson* v = values_[index];
  if (v == nullptr) {
    if (required) return err(missing(index));
    return VaultPassphraseMap();
  }
  if (!v->is_object()) return err(wrong_type(index, "an object"));
  VaultPassphraseMap map;
  for (auto it = v->begin(); it != v->end(); ++it) {
    // One value that is not a string rejects the whole map, so a caller does not get part of it.
    if (!it->is_string()) return err(wrong_type(index, "an object of strings"));
    const auto& id = it.key();
    const auto& passphrase = it->get_ref<const SecretJson::string_t&>();
    map.emplace(SecretString(id.data(), id.size()),
                SecretString(passphrase.data(), passphrase.size()));
  }
  return map;
}

}  // namespace velmor::record_json
