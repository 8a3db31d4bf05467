/*
 * Reads a whole file as bytes, without newline translation; a file that cannot be opened gives an
 * empty string.
 */
#include "velmor/testing/file_contents.hpp"

#include <fstream>
#include <iterator>

namespace velmor::testing {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace velmor::testing
