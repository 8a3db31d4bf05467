#pragma once
// The update progress bodies a test's service stand-in received at `path`, each as
// "percent status", with the error code after them where one was sent.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/testing/service_stand_in.hpp"

namespace velmor::testing {

inline std::vector<std::string> progress_confirmations(const ServiceStandIn& service,
                                                       std::string_view path) {
  std::vector<std::string> out;
  for (const auto& request : service.requests_to("POST", path)) {
    const nlohmann::json body = request.json_body();
    out.push_back(
        std::to_string(body["progress_percent"].get<int>()) + " " +
        body["status"].get<std::string>() +
        (body["error_code"].is_null() ? "" : " " + body["error_code"].get<std::string>()));
  }
  return out;
}

}  // namespace velmor::testing
