// Writes the programs' icon file (.ico) from the application's mark, at the sizes Windows asks
// for in Explorer, the taskbar, the Start menu and the installed-programs list. A build tool: it
// runs on the build machine.
//   make_icon OUTPUT.ico

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "app/shell/icons.h"

namespace {

constexpr std::uint32_t kSides[] = {16, 20, 24, 32, 40, 48, 64, 256};

void put16(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value & 0xff));
  out.push_back(static_cast<char>((value >> 8) & 0xff));
}

void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xffff);
  put16(out, value >> 16);
}

// One image as the icon format keeps it: a bitmap header, the pixels bottom-up in BGRA, then an
// empty 1-bit mask (the alpha channel is what counts).
std::string bitmap_entry(const tw::runtime::RgbaImage& image) {
  const std::uint32_t side = image.width;
  const std::uint32_t mask_row = ((side + 31) / 32) * 4;
  std::string out;
  put32(out, 40);
  put32(out, side);
  put32(out, side * 2);  // colour and mask together
  put16(out, 1);
  put16(out, 32);
  put32(out, 0);
  put32(out, side * side * 4 + mask_row * side);
  for (int i = 0; i < 4; ++i) put32(out, 0);
  for (std::uint32_t y = side; y-- > 0;) {
    for (std::uint32_t x = 0; x < side; ++x) {
      const std::uint8_t* p = &image.pixels[(std::size_t{y} * side + x) * 4];
      out.push_back(static_cast<char>(p[2]));
      out.push_back(static_cast<char>(p[1]));
      out.push_back(static_cast<char>(p[0]));
      out.push_back(static_cast<char>(p[3]));
    }
  }
  out.append(std::size_t{mask_row} * side, '\0');
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_icon OUTPUT.ico\n");
    return 2;
  }
  std::vector<std::string> entries;
  for (std::uint32_t side : kSides)
    entries.push_back(bitmap_entry(tw::shell::app_icon_image(side)));
  std::string file;
  put16(file, 0);
  put16(file, 1);  // an icon, not a cursor
  put16(file, static_cast<std::uint32_t>(entries.size()));
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::uint32_t side = kSides[i];
    file.push_back(static_cast<char>(side >= 256 ? 0 : side));  // 0 means 256
    file.push_back(static_cast<char>(side >= 256 ? 0 : side));
    file.push_back(0);  // no palette
    file.push_back(0);
    put16(file, 1);
    put16(file, 32);
    put32(file, static_cast<std::uint32_t>(entries[i].size()));
    put32(file, offset);
    offset += static_cast<std::uint32_t>(entries[i].size());
  }
  for (const std::string& entry : entries) file += entry;
  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr || std::fwrite(file.data(), 1, file.size(), out) != file.size() ||
      std::fclose(out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
