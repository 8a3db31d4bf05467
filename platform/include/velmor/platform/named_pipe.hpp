#pragma once
// Windows only: the switchboard's named pipe, both ends. Each instance is created duplex and
// overlapped, byte-typed, waiting, refusing remote clients, with at most 32 instances, 64 KiB
// buffers each way, and a security descriptor whose protected DACL grants generic-all access to
// the current logon session's SID and to nobody else; its owner is the current user. The
// adapter opens the pipe for identification only (the server cannot act as the adapter's user)
// and checks the pipe's owner before it sends a byte. HANDLEs are passed as `void*`, so that this
// header needs no <windows.h>; it is included only by files of the Windows build.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/platform/native_handle.hpp"

namespace velmor::platform {

inline constexpr std::uint32_t kPipeMaxInstances = 32;
inline constexpr std::uint32_t kPipeBufferSize = 65536;

// The SDDL text of the pipe's security descriptor:
// `O:<user SID>D:P(A;;GA;;;<logon SID>)`. Fails with "current token has no unique logon SID"
// when the token lists no logon SID or more than one, else with the system's error.
Result<std::wstring> switchboard_pipe_sddl();

// The open mode the instances are created with: duplex and overlapped, and for the first one
// FILE_FLAG_FIRST_PIPE_INSTANCE.
std::uint32_t switchboard_pipe_open_mode(bool first_instance);
// Byte type, byte read mode, wait mode, remote clients rejected.
std::uint32_t switchboard_pipe_mode();

// Creates one instance of the pipe `full_name` (`\\.\pipe\...`), not connected, not inheritable.
// With `first_instance` the creation fails while any instance of the name exists.
Result<NativeHandle> create_pipe_instance(const std::filesystem::path& full_name,
                                          bool first_instance);

// The adapter's end: opens the pipe `full_name` overlapped, read and write, with
// SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION. The system's error on failure
// (ERROR_FILE_NOT_FOUND when nothing listens, ERROR_PIPE_BUSY when no instance is free).
Result<NativeHandle, std::error_code> open_pipe_client(const std::filesystem::path& full_name);

// Whether the owner of the object behind `handle` is this process's user.
Result<bool> owner_is_current_user(void* handle);

// The process id of the client connected to the server end `pipe`; none when the system does
// not say.
std::optional<long> pipe_client_process_id(void* pipe);

// The system's error code of the last failed call, for error texts.
std::error_code last_system_error();

}  // namespace velmor::platform
