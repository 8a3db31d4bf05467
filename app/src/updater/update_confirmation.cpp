/*
 * Translates update statuses and error codes to fixed names and back. Both directions search the
 * same small tables, so a name that is written can also be read back.
 */
#include "velmor/app/updater/update_confirmation.hpp"

#include <array>
#include <utility>

namespace velmor::app {
namespace {

constexpr std::array<std::pair<UpdateTelemetryStatus, std::string_view>, 3> kStatusNames = {{
    {UpdateTelemetryStatus::verified, "verified"},
    {UpdateTelemetryStatus::installed, "installed"},
    {UpdateTelemetryStatus::failed, "failed"},
}};

constexpr std::array<std::pair<UpdateTelemetryErrorCode, std::string_view>, 3> kErrorCodeNames = {{
    {UpdateTelemetryErrorCode::verification_failed, "verification_failed"},
    {UpdateTelemetryErrorCode::release_changed, "release_changed"},
    {UpdateTelemetryErrorCode::install_failed, "install_failed"},
}};

// A value missing from its table gives an empty name, so a new enumerator needs a row as well, and
// the array size in the declaration must grow with it.
template <class Table, class Value>
std::string_view name_of(const Table& table, Value value) {
  for (const auto& [v, name] : table) {
    if (v == value) return name;
  }
  return {};
}

// Names match exactly: `failed` finds its status, `Failed` finds nothing. `Value` comes first
// because callers name it, while the table type is deduced.
template <class Value, class Table>
std::optional<Value> value_of(const Table& table, std::string_view name) {
  for (const auto& [v, n] : table) {
    if (n == name) return v;
  }
  return std::nullopt;
}

}  // namespace

std::string_view telemetry_status_name(UpdateTelemetryStatus status) {
  return name_of(kStatusNames, status);
}

std::string_view telemetry_error_code_name(UpdateTelemetryErrorCode code) {
  return name_of(kErrorCodeNames, code);
}

std::optional<UpdateTelemetryStatus> telemetry_status_from_name(std::string_view name) {
  return value_of<UpdateTelemetryStatus>(kStatusNames, name);
}

std::optional<UpdateTelemetryErrorCode> telemetry_error_code_from_name(std::string_view name) {
  return value_of<UpdateTelemetryErrorCode>(kErrorCodeNames, name);
}

}  // namespace velmor::app
