#pragma once
// One confirmation of an update's outcome to the service: a progress percent, a status and an
// optional error code. It is what the confirmation request sends and what a `telemetry` record
// of the recovery journal keeps until the service has taken it.

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmor::app {

enum class UpdateTelemetryStatus { verified, installed, failed };
enum class UpdateTelemetryErrorCode { verification_failed, release_changed, install_failed };

struct UpdateConfirmation {
  std::int32_t progress_percent = 0;
  UpdateTelemetryStatus status = UpdateTelemetryStatus::verified;
  std::optional<UpdateTelemetryErrorCode> error_code;

  bool operator==(const UpdateConfirmation&) const = default;
};

// The wire names (`verified`, `verification_failed`, ...) and back; none for an unknown name.
std::string_view telemetry_status_name(UpdateTelemetryStatus status);
std::string_view telemetry_error_code_name(UpdateTelemetryErrorCode code);
std::optional<UpdateTelemetryStatus> telemetry_status_from_name(std::string_view name);
std::optional<UpdateTelemetryErrorCode> telemetry_error_code_from_name(std::string_view name);

}  // namespace velmor::app
