/*
 * Talks to the service for the inbox: it reads the messages, reads the pop-ups and sends an action
 * on one message. Each call first loads the stored session, ending with that error if the load
 * fails, and then makes its authenticated request. For an action, route_of picks both the path and
 * the signed-out wording.
 */
#include "velmor/app/messages/message_commands.hpp"

#include "velmor/app/client/authenticated_request.hpp"
#include "velmor/app/status/client_status.hpp"
#include "velmor/app/status/status_refresh.hpp"
#include "velmor/app/vaults/vault_session.hpp"
#include "velmor/core/service/service_endpoints.hpp"

namespace velmor::app {
namespace {

constexpr std::string_view kSignInFirst = "Sign in first.";

struct ActionRoute {
  std::string_view path;
  std::string_view signed_out_text;
};

ActionRoute route_of(MessageAction action) {
  switch (action) {
    case MessageAction::mark_read:
      return {endpoints::kMessageRead, "Sign in again."};
    case MessageAction::acknowledge:
      return {endpoints::kMessageAck, "Sign in again to acknowledge messages."};
    case MessageAction::remove:
      return {endpoints::kMessageDelete, "Sign in again."};
  }
  // Reached only by a value outside the three enumerators, which is then handled as mark_read; a
  // new action needs its own case above.
  return {endpoints::kMessageRead, "Sign in again."};
}

}  // namespace

Result<std::string> list_user_messages() {
  VELMOR_ASSIGN_OR_RETURN(StoredCredentials session, load_session_for_vault_command(kSignInFirst));
  VELMOR_ASSIGN_OR_RETURN(auto messages, fetch_user_messages(session));
  return serialize_user_messages(messages);
}

Result<nlohmann::json> fetch_message_popups() {
  VELMOR_ASSIGN_OR_RETURN(StoredCredentials session, load_session_for_vault_command(kSignInFirst));
  return authenticated_get_json(session, endpoints::kMessagePopups);
}

Status<> act_on_message(MessageAction action, std::string_view message_id) {
  const ActionRoute route = route_of(action);
  VELMOR_ASSIGN_OR_RETURN(StoredCredentials session,
                          load_session_for_vault_command(route.signed_out_text));
  const nlohmann::json body = {{"message_id", std::string(message_id)}};
  // The reply's content is not used: getting one without an error is the success.
  VELMOR_ASSIGN_OR_RETURN(auto reply, authenticated_post_json(session, route.path, body));
  (void)reply;
  return {};
}

}  // namespace velmor::app
