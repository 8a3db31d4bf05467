#pragma once
// A signed-in session for tests of the request layer: a fresh installation key and tokens of
// the service's form, pointed at a stand-in's URL.

#include <string>
#include <string_view>

#include "velmor/core/records/stored_credentials.hpp"
#include "velmor/testing/service_stand_in.hpp"

namespace velmor::testing {

struct TestSession {
  TestInstallation installation = make_test_installation();
  std::string sub = "usr_test_account";
  std::string sid = "sid_test_family";

  // Credentials for `gateway_url` with an access token and a refresh token of this session's
  // `sub` and `sid` (the access token lives an hour, the refresh token a month).
  StoredCredentials credentials(std::string_view gateway_url) const;
  // A fresh token pair of the same family, as a renewal reply carries it.
  std::string new_access_token() const;
  std::string new_refresh_token() const;
  // The token reply body of a renewal (`access_token`, `refresh_token`, `vault_id`).
  nlohmann::json token_reply() const;
};

}  // namespace velmor::testing
