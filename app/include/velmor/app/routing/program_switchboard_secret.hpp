#pragma once
// The routing operations of the client core take the switchboard secret through a source; the
// program's source is the local IPC library's loader (created on first use).

#include "velmor/core/routing/switchboard_secret_source.hpp"

namespace velmor::app {

SwitchboardSecretSource program_switchboard_secret();

}  // namespace velmor::app
