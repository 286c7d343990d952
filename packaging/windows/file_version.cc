// Build tool: prints the file version of a Windows program or library ("1.2.3.4"), read from the
// fixed part of its version resource, so that the package's File table gives the installer the
// version it compares with the installed file's.
//   file_version <file>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::uint32_t word_at(const std::string& data, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(data[at + i]);
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: file_version <file>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "file_version: cannot read %s\n", argv[1]);
    return 1;
  }
  const std::string data(std::istreambuf_iterator<char>(in), {});
  // VS_FIXEDFILEINFO: its signature, the structure's version, then the file version.
  const std::string signature("\xBD\x04\xEF\xFE", 4);
  const auto at = data.find(signature);
  if (at == std::string::npos || at + 16 > data.size()) {
    std::fprintf(stderr, "file_version: %s has no version resource\n", argv[1]);
    return 1;
  }
  const std::uint32_t high = word_at(data, at + 8);
  const std::uint32_t low = word_at(data, at + 12);
  std::printf("%u.%u.%u.%u\n", high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF);
  return 0;
}
