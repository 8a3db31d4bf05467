// Feeds untrusted bytes to the message reader and the request-frame checks. The first byte picks
// the message (odd: AuthenticatedFrame; even: ClientHello, or with bit 1 set the adapter's reads
// of the server's messages and the public error); the rest is the frame body. A frame or an
// error that decodes must survive the writer and the reader again unchanged.

#include <cstddef>
#include <cstdint>
#include <span>

#include "velmor/ipc/frame_checks.hpp"
#include "velmor/ipc/message_codec.hpp"

namespace {

bool same(const velmor::ipc::AuthenticatedFrame& a, const velmor::ipc::AuthenticatedFrame& b) {
  return a.version == b.version && a.sequence == b.sequence && a.request_id == b.request_id &&
         a.kind == b.kind && a.route_id == b.route_id && a.payload == b.payload &&
         a.proof == b.proof;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmor::ipc;
  if (size == 0) return 0;
  const std::span<const std::uint8_t> body(data + 1, size - 1);
  if ((data[0] & 3) == 0) {
    auto hello = decode_client_hello(body);
    (void)hello;
    return 0;
  }
  if ((data[0] & 3) == 2) {
    auto hello = decode_server_hello(body);
    auto auth = decode_server_auth(body);
    (void)hello;
    (void)auth;
    auto error = decode_public_ipc_error(body);
    if (!error) return 0;
    auto again = decode_public_ipc_error(encode_public_ipc_error(*error));
    if (!again || again->code != error->code || again->message != error->message ||
        again->retryable != error->retryable || again->action != error->action ||
        again->correlation_id != error->correlation_id) {
      __builtin_trap();
    }
    return 0;
  }
  auto frame = decode_authenticated_frame(body);
  if (!frame) return 0;
  const Bytes32 key{};
  auto checked = check_request_frame(*frame, key, frame->sequence);
  (void)checked;
  auto again = decode_authenticated_frame(encode_authenticated_frame(*frame));
  if (!again || !same(*frame, *again)) __builtin_trap();
  return 0;
}
