#pragma once
// Loading, saving and local sign-out of the stored session. Nothing keeps the session in
// memory between commands: every reader loads it anew. The sign-out marker
// `client_credentials.signed-out` beside the record hides the session from every reader the
// moment the user signs out, before the record itself is deleted.

#include <filesystem>
#include <optional>
#include <string_view>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/core/records/stored_credentials.hpp"

namespace velmor {

Result<std::filesystem::path> signed_out_marker_path();

// None when signed out (the marker exists) or when there is no record. The gateway comes back
// normalised; the file is not rewritten.
Result<std::optional<StoredCredentials>> load_stored_credentials();
// The same for a step that needs a sign-in: none is the failure `signed_out_text`.
Result<StoredCredentials> load_signed_in_credentials(std::string_view signed_out_text);

// The same for a sign-in whose own record will replace the stored one: a record that can never
// be opened (its storage key is gone, or it is damaged) counts as none. A store that does not
// answer, a locked keyring or a file that cannot be read still fail, since the record may open
// later.
Result<std::optional<StoredCredentials>> load_stored_credentials_to_replace();

// Saves the account's vault state first (a failure there writes nothing), then the record.
// The marker is left alone: a session saved while it exists stays hidden until the sign-in
// that saved it removes the marker.
Status<> save_stored_credentials(const StoredCredentials& record);

// Signs out locally: writes the marker, saves the account's vault state, then deletes the
// record and its storage key. Once the marker is written the user is signed out for every
// reader, even if a later step fails (the next call finishes the job).
Status<> mark_signed_out();

}  // namespace velmor
