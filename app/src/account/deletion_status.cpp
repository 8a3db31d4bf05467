/*
 * Asks the service how an account deletion stands, using the stored receipt instead of a session,
 * and returns the answer as JSON text with an added `available` flag.
 */
#include "velmor/app/account/deletion_status.hpp"

#include <nlohmann/json.hpp>

#include "velmor/app/client/service_call.hpp"
#include "velmor/app/status/gateway_url.hpp"
#include "velmor/base/json_string.hpp"
#include "velmor/core/records/deletion_receipt.hpp"
#include "velmor/core/service/service_endpoints.hpp"

namespace velmor::app {

Result<std::string> fetch_deletion_status(std::string_view default_gateway) {
  auto loaded = load_deletion_receipt();
  if (!loaded) return err(std::move(loaded).error());
  // Having no receipt is a normal answer, not an error, and nothing is sent.
  if (!loaded->has_value()) return std::string(R"({"available":false})");
  const DeletionReceiptCredentials& receipt = **loaded;

  // The gateway comes from the receipt and must pass validation before the status token is sent to
  // it.
  auto gateway = validate_gateway_url(receipt.gateway_url.view(), default_gateway);
  if (!gateway) return err(std::move(gateway).error());
  SecretString body("{\"receipt_id\":");
  append_json_string(body, receipt.receipt_id.view());
  body.append(",\"status_token\":");
  append_json_string(body, receipt.status_token.view());
  body.push_back('}');
  // No bearer token and no proof: the status token is the capability.
  VELMOR_ASSIGN_OR_RETURN(nlohmann::ordered_json parsed,
                          reply_ordered_json(send_service_call(
                              ServiceCall::unproved("POST", endpoints::kDeletionStatus, *gateway)
                                  .json_body(std::move(body)))));
  // A null reply becomes an empty object, so the result is {"available":true}; an array or a
  // number is refused.
  if (parsed.is_null()) parsed = nlohmann::ordered_json::object();
  if (!parsed.is_object()) return err(std::string(kDeletionStatusNotObjectText));
  parsed["available"] = true;
  // With the replace handler, invalid UTF-8 in the reply turns into replacement characters; the
  // default handler would throw.
  return parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace velmor::app
