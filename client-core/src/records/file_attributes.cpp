/*
 * Answers whether a path exists and reads whole files into secret strings, turning lookup failures
 * into false and read failures into plain error codes.
 */
#include "file_attributes.hpp"

#include <cerrno>

#include "velmor/platform/secret_file.hpp"

namespace velmor {

bool attributes_readable(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status);
}

Result<SecretString, std::error_code> read_whole_file(const std::filesystem::path& path) {
  auto read = platform::read_secret_file(path);
  if (!read) return err(read.error().code);
  // The reader reports an absent file as an empty optional; as ENOENT it joins the other failures,
  // and callers have one error path.
  if (!*read) return err(std::error_code(ENOENT, std::generic_category()));
  return std::move(**read);
}

}  // namespace velmor
