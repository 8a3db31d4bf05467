#pragma once
// MessagePack encoding and decoding of the switchboard's messages, for both ends: the switchboard
// writes its hello, its proof and answer frames and reads the adapter's hello and request frames;
// the adapter (velmor-client) writes and reads the other way round, with the same writer.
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
std::vector<std::uint8_t> encode_client_hello(const ClientHello& hello);

// Each reads one value from the start of `body`; bytes after it are ignored. The error's text
// describes what was wrong; it never holds the body's bytes.
Result<ClientHello> decode_client_hello(std::span<const std::uint8_t> body);
Result<AuthenticatedFrame> decode_authenticated_frame(std::span<const std::uint8_t> body);
Result<ServerHello> decode_server_hello(std::span<const std::uint8_t> body);
Result<ServerAuth> decode_server_auth(std::span<const std::uint8_t> body);
// An unknown code is refused; `action` is nil when there is none.
Result<PublicIpcError> decode_public_ipc_error(std::span<const std::uint8_t> body);

}  // namespace velmor::ipc
