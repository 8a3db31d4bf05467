/*
 * Defines a flag that each thread has for itself, false when the thread starts.
 */
#include "velmor/testing/freed_block_scanner.hpp"

namespace velmor::testing {

constinit thread_local bool t_freed_block_scan_exempt = false;

}  // namespace velmor::testing
