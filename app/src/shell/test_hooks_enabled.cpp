// Built only with VELMOR_TEST_HOOKS=ON: the test environment variables. The control socket is
// each system's (test_hooks_enabled_control_*.cpp).
#include <cstdlib>
#include <string_view>

#include "velmor/app/shell/test_hooks.hpp"

namespace velmor::app {
namespace {

bool env_is(const char* name, std::string_view value) {
  const char* v = std::getenv(name);
  return v != nullptr && value == v;
}

}  // namespace

bool test_hooks_compiled() {
  return true;
}

bool test_context_build_fails() {
  return env_is("VELMOR_TEST_FAIL_CONTEXT", "1");
}

std::optional<std::string> test_default_gateway() {
  const char* v = std::getenv("VELMOR_TEST_DEFAULT_GATEWAY");
  if (v == nullptr || v[0] == '\0') return std::nullopt;
  return std::string(v);
}

bool test_keeps_core_dumps() {
  return env_is("VELMOR_TEST_KEEP_CORES", "1");
}

std::optional<std::chrono::milliseconds> test_page_release_delay() {
  const char* v = std::getenv("VELMOR_TEST_PAGE_RELEASE_MS");
  if (v == nullptr || v[0] == '\0') return std::nullopt;
  char* end = nullptr;
  const long long ms = std::strtoll(v, &end, 10);
  if (*end != '\0' || ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

}  // namespace velmor::app
