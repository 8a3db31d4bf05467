#pragma once
// The keys and origins the build trusts: build settings (cmake/VelmorKeys.cmake), compiled into
// the build-info library alone. A build without the test hooks has none of them unless it was
// given its own; each is then empty, and the program neither updates itself nor signs in.

#include <string_view>

namespace velmor {

// The updater's release key: the standard Base64 text of a two-line minisign public-key file.
std::string_view built_in_updater_public_key();

// The comma-separated list of the HTTPS origins that releases are downloaded from.
std::string_view built_in_updater_origins();

// The service's X25519 passphrase key, base64url without padding.
std::string_view built_in_passphrase_public_key();

}  // namespace velmor
