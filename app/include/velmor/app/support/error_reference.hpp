#pragma once
// Reading back what the request layer appended to an error text: the service's error code and
// request id, from the markers "[code: C]" and "[request_id: R]". The last complete marker of
// each kind wins; a marker without a closing "]" is ignored; values are trimmed.

#include <string>
#include <string_view>

namespace velmor::app {

struct ErrorReference {
  std::string code;
  std::string request_id;
};

ErrorReference parse_error_reference(std::string_view text);

}  // namespace velmor::app
