/*
 * Turns the service's JSON replies into vault and message records. Each record type has a table
 * that gives a field's key, its reader and whether the key may be absent; one generic reader walks
 * that table, matching an object by key and an array by position. The list reader applies it to
 * each element. The first failure ends the reading and its text is passed up unchanged, so a
 * caller gets a complete result or an error.
 */
#include "velmor/app/status/service_lists.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace velmor::app {
namespace {

using nlohmann::json;

// The JSON type of a value as the messages name it. The value itself is never shown: a reply
// may hold texts that do not belong in an error shown to the user or written to a bug report.
std::string found(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer";
    case json::value_t::number_float:
      return "floating point";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    // Binary and discarded values end up here.
    default:
      return "value";
  }
}

std::string invalid_type(const json& value, std::string_view expected) {
  return "invalid type: " + found(value) + ", expected " + std::string(expected);
}

std::string missing(std::string_view name) {
  return "missing field `" + std::string(name) + "`";
}
std::string duplicate(std::string_view name) {
  return "duplicate field `" + std::string(name) + "`";
}

Result<std::string> as_text(const json& v) {
  if (!v.is_string()) return err(invalid_type(v, "a string"));
  return v.get<std::string>();
}

// No conversion takes place: 0, 1 or the text "true" is refused as a type mismatch.
Result<bool> as_flag(const json& v) {
  if (!v.is_boolean()) return err(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

// Null is a successful read that gives an empty optional; any other non-string fails just as in
// `as_text`.
Result<std::optional<std::string>> as_optional_text(const json& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto text = as_text(v);
  if (!text) return err(std::move(text).error());
  return std::optional<std::string>(std::move(*text));
}

// One field of a record: its name, its reader, and whether it may be left out.
template <class Record>
struct Field {
  std::string_view name;
  // Consulted for objects only; for arrays the caller's count of required positions decides
  // instead.
  bool required;
  // Reads `v` into the record; an error text on mismatch.
  Result<void> (*read)(Record&, const json& v);
};

// The lambda captures nothing, so it converts to the plain function pointer that `Field` holds.
// The record's member is assigned only after the type check has passed.
#define VELMOR_TEXT_FIELD(Record, member)        \
  [](Record& r, const json& v) -> Result<void> { \
    auto t = as_text(v);                         \
    if (!t) return err(std::move(t).error());    \
    r.member = std::move(*t);                    \
    return {};                                   \
  }
#define VELMOR_FLAG_FIELD(Record, member)        \
  [](Record& r, const json& v) -> Result<void> { \
    auto t = as_flag(v);                         \
    if (!t) return err(std::move(t).error());    \
    r.member = *t;                               \
    return {};                                   \
  }

// The order is part of the format: element i of an array fills entry i. The required entries have
// to stay in front, because the array form can only leave out fields from its end.
const std::array<Field<ClientVaultSummary>, 8> kVaultFields = {{
    {"id", true, VELMOR_TEXT_FIELD(ClientVaultSummary, id)},
    {"user_vault_id", true, VELMOR_TEXT_FIELD(ClientVaultSummary, user_vault_id)},
    {"name", true, VELMOR_TEXT_FIELD(ClientVaultSummary, name)},
    {"active", true, VELMOR_FLAG_FIELD(ClientVaultSummary, active)},
    {"status", true, VELMOR_TEXT_FIELD(ClientVaultSummary, status)},
    {"locked", false, VELMOR_FLAG_FIELD(ClientVaultSummary, locked)},
    {"locked_reason", false, VELMOR_TEXT_FIELD(ClientVaultSummary, locked_reason)},
    {"has_capsule", false, VELMOR_FLAG_FIELD(ClientVaultSummary, has_capsule)},
}};

// `thread_id` may be absent from an object, but an array must still hold something at its
// position, where null stands for no thread.
const std::array<Field<ClientUserMessage>, 11> kMessageFields = {{
    {"id", true, VELMOR_TEXT_FIELD(ClientUserMessage, id)},
    {"thread_id", false,
     [](ClientUserMessage& r, const json& v) -> Result<void> {
       auto t = as_optional_text(v);
       if (!t) return err(std::move(t).error());
       r.thread_id = std::move(*t);
       return {};
     }},
    {"title", true, VELMOR_TEXT_FIELD(ClientUserMessage, title)},
    {"body", true, VELMOR_TEXT_FIELD(ClientUserMessage, body)},
    {"severity", true, VELMOR_TEXT_FIELD(ClientUserMessage, severity)},
    {"sender", true, VELMOR_TEXT_FIELD(ClientUserMessage, sender)},
    {"popup", true, VELMOR_FLAG_FIELD(ClientUserMessage, popup)},
    {"require_ack", true, VELMOR_FLAG_FIELD(ClientUserMessage, require_ack)},
    {"acked", true, VELMOR_FLAG_FIELD(ClientUserMessage, acked)},
    {"read", true, VELMOR_FLAG_FIELD(ClientUserMessage, read)},
    {"created_at", true, VELMOR_TEXT_FIELD(ClientUserMessage, created_at)},
}};

#undef VELMOR_TEXT_FIELD
#undef VELMOR_FLAG_FIELD

// Which field a key fills; `display_name` is a second name of the vault's `name`.
template <class Record, std::size_t N>
std::optional<std::size_t> field_index(const std::array<Field<Record>, N>& fields,
                                       std::string_view key) {
  if constexpr (std::is_same_v<Record, ClientVaultSummary>) {
    // Both spellings lead to one index, so an object that has both is refused as a duplicate of
    // `name`. For messages the key stays unknown.
    if (key == "display_name") key = "name";
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i].name == key) return i;
  }
  return std::nullopt;
}

template <class Record, std::size_t N>
Result<Record> read_record(const json& value, const std::array<Field<Record>, N>& fields,
                           std::string_view struct_name, std::size_t required_positions) {
  Record record;
  if (value.is_object()) {
    std::array<bool, N> seen{};
    for (const auto& [key, member] : value.items()) {
      const auto index = field_index(fields, key);
      // Unknown keys are skipped without looking at their values, so a field added to the reply
      // does not break the reading.
      if (!index) continue;
      if (seen[*index]) return err(duplicate(fields[*index].name));
      seen[*index] = true;
      auto read = fields[*index].read(record, member);
      if (!read) return err(std::move(read).error());
    }
    // Runs after all members were read, so a mistyped field is reported ahead of a missing one.
    // Among missing fields the first in table order is named; optional ones keep the value the
    // record was created with.
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i] && fields[i].required) return err(missing(fields[i].name));
    }
    return record;
  }
  if (value.is_array()) {
    const std::size_t count = value.size();
    // Elements are read before the length is judged: a vault array of 3 whose second element is a
    // number fails with "invalid type: integer, expected a string", not with its length. The bound
    // on `count` keeps a short array from being indexed past its end.
    for (std::size_t i = 0; i < N && i < count; ++i) {
      auto read = fields[i].read(record, value[i]);
      if (!read) return err(std::move(read).error());
    }
    // For a vault, 4 elements fail here with "expected struct ClientVaultSummary with 8 elements",
    // while 5 to 8 are accepted.
    if (count < required_positions) {
      return err("invalid length " + std::to_string(count) + ", expected " +
                 std::string(struct_name) + " with " + std::to_string(N) + " elements");
    }
    // Surplus elements are an error, unlike unknown keys, since a position carries no name to skip
    // it by.
    if (count > N) {
      return err("invalid length " + std::to_string(count) + ", expected fewer elements in array");
    }
    return record;
  }
  return err(invalid_type(value, struct_name));
}

// One bad element fails the whole list, and the records read before it are dropped. An empty array
// gives an empty list.
template <class Record, std::size_t N>
Result<std::vector<Record>> read_list(const json& reply, const std::array<Field<Record>, N>& fields,
                                      std::string_view struct_name,
                                      std::size_t required_positions) {
  if (!reply.is_array()) return err(invalid_type(reply, "a sequence"));
  std::vector<Record> out;
  out.reserve(reply.size());
  for (const auto& element : reply) {
    auto record = read_record(element, fields, struct_name, required_positions);
    if (!record) return err(std::move(record).error());
    out.push_back(std::move(*record));
  }
  return out;
}

constexpr std::string_view kVaultStruct = "struct ClientVaultSummary";
constexpr std::string_view kMessageStruct = "struct ClientUserMessage";
// The vault's last three positions may be left out; every message position is required.
constexpr std::size_t kVaultRequiredPositions = 5;
// Equals the table's size, so a message array must have exactly 11 elements.
constexpr std::size_t kMessageRequiredPositions = 11;

}  // namespace

Result<std::vector<ClientVaultSummary>> read_vault_list(const json& reply) {
  return read_list(reply, kVaultFields, kVaultStruct, kVaultRequiredPositions);
}

Result<std::vector<ClientUserMessage>> read_user_messages(const json& reply) {
  return read_list(reply, kMessageFields, kMessageStruct, kMessageRequiredPositions);
}

// Takes a single vault, not a list, under the same rules as one element of `read_vault_list`.
Result<ClientVaultSummary> read_vault_summary(const json& value) {
  return read_record(value, kVaultFields, kVaultStruct, kVaultRequiredPositions);
}

}  // namespace velmor::app
