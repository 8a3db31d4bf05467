/*
 * Gives every test hook its inactive answer, false or no value, and starts no control channel, so
 * callers need no build conditions.
 */
#include "velmor/app/shell/test_hooks.hpp"

namespace velmor::app {

bool test_hooks_compiled() {
  return false;
}
bool test_context_build_fails() {
  return false;
}
bool test_keeps_core_dumps() {
  return false;
}
std::optional<std::chrono::milliseconds> test_page_release_delay() {
  return std::nullopt;
}

std::optional<std::string> test_default_gateway() {
  return std::nullopt;
}
void start_test_control(Application&) {}

}  // namespace velmor::app
