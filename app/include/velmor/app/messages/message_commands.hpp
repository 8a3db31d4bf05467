#pragma once
// The service's messages to the account, as the page's inbox and pop-ups read and act on them.
// Nothing is kept here: every call reads the stored session afresh, makes one request through
// the request layer (busy gate, one renewal on 401) and gives its outcome.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"

namespace velmor::app {

// The message list as the page receives it: a JSON array of messages in the service's order.
// "Sign in first." when no session is stored.
Result<std::string> list_user_messages();

// The service's reply to the pop-up query, whatever its shape. "Sign in first." when no
// session is stored.
Result<nlohmann::json> fetch_message_popups();

// What the page can do with one message.
enum class MessageAction { mark_read, acknowledge, remove };

// Posts {"message_id": message_id} (the id exactly as given) to the action's path; the reply is
// not read. Each action has its own text for a device with no stored session.
Status<> act_on_message(MessageAction action, std::string_view message_id);

}  // namespace velmor::app
