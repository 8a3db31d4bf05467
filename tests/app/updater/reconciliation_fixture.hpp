#pragma once
// The signed-in fixture of the reconciliation tests: a journal on the test's credential store
// and the service stand-in's confirmations.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/request_fixture.hpp"
#include "velmor/app/updater/secure_updater_state.hpp"
#include "velmor/app/updater/update_progress.hpp"
#include "velmor/app/updater/update_reconciliation.hpp"
#include "velmor/core/build_info.hpp"
#include "velmor/testing/numbered_id.hpp"

namespace velmor::app {
namespace {

using nlohmann::json;
using Code = UpdateTelemetryErrorCode;
using Status_ = UpdateTelemetryStatus;

constexpr std::string_view kConfirmationPath = "/api/v1/releases/progress";
constexpr std::string_view kStatusPath = "/api/v1/releases/download-status";
constexpr std::string_view kAppliedReleaseId = "0b7f3c52-5c1e-4b8a-9d0e-2f6a1c3b4d5e";

using velmor::testing::nth_id;

class Reconciliation : public SignedInTest {
 protected:
  // The user binding is computed from the stored credentials, so the sign-in must come before the
  // record is made. EXPECT is used because ASSERT only compiles in functions returning void; the
  // filler of 64 characters then avoids dereferencing a failed result.
  DurableUpdateRecord record(int n, DurableRecoveryKind recovery) {
    DurableUpdateRecord r;
    r.record_id = nth_id(n);
    auto binding = update_user_binding(stored());
    EXPECT_TRUE(binding.ok());
    r.user_binding = binding.ok() ? *binding : std::string(64, 'b');
    r.release_id = std::string(kAppliedReleaseId);
    r.updater_target = std::string(release_target());
    r.install_id = std::string(credentials.install_id.view());
    r.recovery = std::move(recovery);
    return r;
  }
  DurableUpdateRecord installed_to(int n, std::string target) {
    return record(n, InstallPending{"1.2.5", std::move(target)});
  }

  void add(const DurableUpdateRecord& r) { ASSERT_TRUE(journal_append_record(state, r).ok()); }

  std::vector<DurableUpdateRecord> journal() {
    auto read = read_update_journal_locked(state);
    EXPECT_TRUE(read.ok());
    return read.ok() ? read->records : std::vector<DurableUpdateRecord>{};
  }

  // The progress bodies the service received, as (percent, status, error code).
  std::vector<std::string> confirmations() {
    return testing::progress_confirmations(service, kConfirmationPath);
  }

  void progress_accepted() {
    service.set_default("POST", kConfirmationPath,
                        testing::StandInReply::json(200, json::object()));
  }

  SecureUpdaterState state;
};

}  // namespace
}  // namespace velmor::app
