/*
 * Stores the credentials of an account deletion receipt as one JSON record of three text fields. A
 * single record descriptor binds the label, the file name, the reader and the encoder, and the
 * path, load and save functions all go through it. The file name is fixed, so saving another
 * receipt targets the same file.
 */
#include "velmor/core/records/deletion_receipt.hpp"

#include "record_json.hpp"
#include "velmor/core/records/record_file.hpp"

namespace velmor {
namespace {

// The record's members, in their order, and their indices among them.
namespace receipt_field {
constexpr std::string_view kFields[] = {"gateway_url", "receipt_id", "status_token"};
enum Field : std::size_t { kGatewayUrl, kReceiptId, kStatusToken };
}  // namespace receipt_field

}  // namespace

Result<DeletionReceiptCredentials> read_deletion_receipt(const SecretJson& payload) {
  using namespace receipt_field;
  auto fields = record_json::Fields::open(payload, kFields);
  if (!fields) return err(std::move(fields).error());
  DeletionReceiptCredentials receipt;
  // The first field that cannot be read ends the function with its error, so a partly filled
  // receipt is never returned.
  VELMOR_ASSIGN_OR_RETURN(receipt.gateway_url, fields->text(kGatewayUrl));
  VELMOR_ASSIGN_OR_RETURN(receipt.receipt_id, fields->text(kReceiptId));
  VELMOR_ASSIGN_OR_RETURN(receipt.status_token, fields->text(kStatusToken));
  return receipt;
}

Result<SecretString> encode_deletion_receipt(const DeletionReceiptCredentials& receipt) {
  using record_json::text_value;
  record_json::OrderedSecretJson json = record_json::OrderedSecretJson::object();
  // These keys must match kFields, which the reader uses to open the payload.
  json["gateway_url"] = text_value(receipt.gateway_url);
  json["receipt_id"] = text_value(receipt.receipt_id);
  json["status_token"] = text_value(receipt.status_token);
  return record_json::dump_compact(json);
}

namespace {

constexpr RecordFile<DeletionReceiptCredentials> kDeletionReceiptFile{
    kDeletionReceiptLabel, "account-deletion-receipt.json", &read_deletion_receipt,
    &encode_deletion_receipt};

}  // namespace

Result<std::filesystem::path> deletion_receipt_path() {
  return kDeletionReceiptFile.path();
}

// The outer result carries errors, while the optional inside it lets a caller tell an absent
// receipt from a failed load.
Result<std::optional<DeletionReceiptCredentials>> load_deletion_receipt() {
  return kDeletionReceiptFile.load();
}

Status<> save_deletion_receipt(const DeletionReceiptCredentials& receipt) {
  return kDeletionReceiptFile.save(receipt);
}

}  // namespace velmor
