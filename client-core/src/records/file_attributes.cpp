#include "file_attributes.hpp"

#include <cerrno>
#include <fstream>

namespace velmor {

bool attributes_readable(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status);
}

Result<SecretString, std::error_code> read_whole_file(const std::filesystem::path& path) {
  errno = 0;
  // The stream reads through a buffer of ours, which is wiped; its own would be freed as it is.
  SecretBytes stream_buffer(4096);
  std::ifstream in;
  in.rdbuf()->pubsetbuf(reinterpret_cast<char*>(stream_buffer.data()),
                        static_cast<std::streamsize>(stream_buffer.size()));
  in.open(path, std::ios::binary);
  if (!in) return err(std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
  SecretString text;
  SecretBytes chunk(4096);
  while (in) {
    in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    const auto got = in.gcount();
    if (got > 0)
      text.append({reinterpret_cast<const char*>(chunk.data()), static_cast<std::size_t>(got)});
  }
  if (in.bad()) return err(std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
  return text;
}

}  // namespace velmor
