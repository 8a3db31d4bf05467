#pragma once
// libsodium picks the fastest implementation of each primitive for this CPU in sodium_init(),
// and may be used only after it: a Poly1305 state begun by the portable code and continued by
// the SSE2 code after another thread's first sodium_init() is garbage. Every function that calls
// libsodium calls this first. The first call initialises the library; calls made meanwhile on
// other threads wait for it.

namespace velmor {

void ensure_sodium_ready();

}  // namespace velmor
