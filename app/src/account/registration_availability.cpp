#include "velmor/app/account/registration_availability.hpp"

#include <nlohmann/json.hpp>

#include "velmor/app/client/account_vault_requests.hpp"
#include "velmor/app/client/authenticated_request.hpp"
#include "velmor/core/service/service_endpoints.hpp"
#include "velmor/app/client/service_error.hpp"
#include "velmor/app/client/service_http_client.hpp"
#include "velmor/base/base64.hpp"
#include "velmor/core/crypto/installation_identity.hpp"
#include "velmor/core/crypto/installation_proof.hpp"

namespace velmor::app {

Result<std::string> check_registration_availability(std::string_view email,
                                                                 std::string_view username,
                                                                 std::string_view default_gateway) {
  // Used for this one request and never stored; its seed is wiped with it.
  const std::shared_ptr<InstallationKey> key = generate_installation_key();
  nlohmann::ordered_json body;
  body["email"] = std::string(email);
  body["install_id"] = key->install_id();
  body["install_public_key"] = base64url_encode(key->public_key());
  body["username"] = std::string(username);
  const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  auto proof =
      sign_installation_proof(*key, "POST", endpoints::kAvailability, text, kUnboundSessionFamily);
  if (!proof) return err(std::move(proof).error());
  HttpRequest request = new_service_request("POST", default_gateway, endpoints::kAvailability);
  add_install_proof_headers(request, *proof);
  request.add_header("content-type", "application/json");
  request.body = SecretString(text);

  ServiceReply reply = send_service_request(request);
  if (!reply) return err(service_request_error(std::move(reply).error()));
  auto reply_text = read_reply_text(*reply);
  if (!reply_text) return err(std::move(reply_text).error());
  auto parsed = nlohmann::ordered_json::parse(*reply_text, nullptr, false);
  if (parsed.is_discarded()) return err(json_parse_error_text(*reply_text));
  return parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace velmor::app
