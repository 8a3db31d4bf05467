#pragma once
// MessagePack encoding of the switchboard's messages, and the decoding of the adapter's.
//
// The writer emits one fixed form: a map keyed by the field names in declaration order, integers
// in their shortest form, 32-byte values and payloads as arrays of integers, request ids as bin8.
// The reader is a streaming reader over the untrusted body (no object tree): it also accepts the
// array form, positional keys, bin for byte strings and the other alternatives an adapter's
// MessagePack library may produce, enforces a nesting budget of 1024 levels and never reserves
// more than 1 MiB of payload before the bytes have actually arrived.

#include <cstdint>
#include <span>
#include <vector>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/ipc/messages.hpp"
#include "velmor/ipc/public_ipc_error.hpp"

namespace velmor::ipc {

// Encoding happens wholly in memory and fails only when the buffer cannot grow (std::bad_alloc).
std::vector<std::uint8_t> encode_server_hello(const ServerHello& hello);
std::vector<std::uint8_t> encode_server_auth(const ServerAuth& auth);
std::vector<std::uint8_t> encode_authenticated_frame(const AuthenticatedFrame& frame);
std::vector<std::uint8_t> encode_public_ipc_error(const PublicIpcError& error);

// Each reads one value from the start of `body`; bytes after it are ignored. The error's text
// describes what was wrong; it never holds the body's bytes.
Result<ClientHello> decode_client_hello(std::span<const std::uint8_t> body);
Result<AuthenticatedFrame> decode_authenticated_frame(std::span<const std::uint8_t> body);

}  // namespace velmor::ipc
