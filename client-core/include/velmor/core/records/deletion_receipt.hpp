#pragma once
// The receipt of an accepted account-deletion request (`account-deletion-receipt.json`, label
// `account-deletion-receipt`), kept so that the deletion's progress can be asked for after the
// session is gone. The client never deletes it; the next deletion request overwrites it.

#include <filesystem>
#include <optional>
#include <string_view>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"
#include "velmor/base/strict_json.hpp"

namespace velmor {

inline constexpr std::string_view kDeletionReceiptLabel = "account-deletion-receipt";

struct DeletionReceiptCredentials {
  SecretString gateway_url;
  SecretString receipt_id;
  SecretString status_token;
};

// Every member required; an object (unknown members skipped) or an array in field order.
Result<DeletionReceiptCredentials> read_deletion_receipt(const SecretJson& payload);
Result<SecretString> encode_deletion_receipt(const DeletionReceiptCredentials& receipt);

Result<std::filesystem::path> deletion_receipt_path();
Result<std::optional<DeletionReceiptCredentials>> load_deletion_receipt();
Status<> save_deletion_receipt(const DeletionReceiptCredentials& receipt);

}  // namespace velmor
