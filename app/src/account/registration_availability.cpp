/*
 * Posts an email address and a username to the availability endpoint, proving the call with an
 * installation key made for it alone, and hands the parsed reply back as JSON text. No stored
 * session is read, and a failure to build the call or read its reply becomes the returned error.
 */
#include "velmor/app/account/registration_availability.hpp"

#include <nlohmann/json.hpp>

#include "velmor/app/client/service_call.hpp"
#include "velmor/base/base64.hpp"
#include "velmor/core/crypto/installation_identity.hpp"
#include "velmor/core/crypto/installation_proof.hpp"
#include "velmor/core/service/service_endpoints.hpp"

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
  // Bytes that are not valid UTF-8 become replacement characters; the default handler would throw,
  // past the Result that callers check.
  const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  VELMOR_ASSIGN_OR_RETURN(
      const ServiceCall call,
      ServiceCall::installation_proved("POST", endpoints::kAvailability, default_gateway, *key,
                                       kUnboundSessionFamily, SecretString(text)));
  VELMOR_ASSIGN_OR_RETURN(const nlohmann::ordered_json parsed,
                          reply_ordered_json(send_service_call(call)));
  return parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace velmor::app
