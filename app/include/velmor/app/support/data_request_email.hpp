#pragma once
// The personal-data request: a new message in the user's e-mail program, addressed to the
// support mailbox with a fixed subject and body. Nothing is sent by the program itself.

#include <string>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"

namespace velmor::app {

// "mailto:" + the support address + "?" + the query: subject and body form-encoded, with "%20"
// for each space.
std::string data_request_mailto_link();

// Hands the link to the system's mail handler (xdg-open, found on PATH, started without a shell)
// and waits for it. Fails with "Could not open your email app: " and the system's text when it
// cannot be started, or with the text naming the support address when it exits with another
// code than 0.
Status<> open_data_request_email();

}  // namespace velmor::app
