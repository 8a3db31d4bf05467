#pragma once
// The bridge's side of the switchboard: every adapter request is checked against the active
// session and the stored sign-in, its route is checked and resolved to the one vault it may go
// to, requests to one vault wait for each other, and the request is forwarded to the service.
// Every failure becomes a public error code for the adapter.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>

#include "velmor/app/bridge/bridge_manager.hpp"
#include "velmor/core/bridge/forward_error.hpp"
#include "velmor/core/bridge/retry_safe_request.hpp"
#include "velmor/ipc/public_ipc_error.hpp"
#include "velmor/ipc/request_handler.hpp"

namespace velmor::app {

// `handle_ipc_request`'s work for one request.
asio::awaitable<ipc::IpcReply> handle_bridge_request(std::shared_ptr<BridgeManager> manager,
                                                     ipc::IpcRequest request);

using velmor::is_retry_safe_mcp_method;
using velmor::is_retry_safe_mcp_payload;

// The public code of a forwarding failure. A failure after which the service may have carried
// the request out (`may_have_been_carried_out`) is OUTCOME_UNKNOWN unless the payload (its parsed
// JSON value) was safe to repeat; a safe one gets the code of the failure that ended the call.
ipc::PublicIpcErrorCode public_code_for_forward_failure(const ForwardError& failure,
                                                        const nlohmann::json& payload);

}  // namespace velmor::app
