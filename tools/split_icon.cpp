// Lays out the application's icons as an icon theme wants them:
//   split_icon <theme folder> <icon name> <file>...
// Each .ico is taken apart into its PNG images; each .png is taken whole. Every image lands in
// <theme folder>/<n>x<n>/apps/<icon name>.png, its size read from the PNG's own header.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace fs = std::filesystem;

namespace {

// Builds the value from the highest byte down, so the bytes 00 01 read as 256. The caller checks
// that at + bytes lies within b, since nothing here does.
std::uint32_t read_le(const std::string& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

// PNG stores its numbers with the high byte first, the reverse of the icon directory that read_le
// serves.
std::uint32_t read_be32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

constexpr std::string_view png_signature = "\x89PNG\r\n\x1a\n";

// Checks one whole PNG and writes its bytes unchanged. An image of a size already placed under the
// same name replaces the earlier one.
bool place_png(std::string_view png, const fs::path& theme, const std::string& name, const fs::path& from) {
  // The signature, then the IHDR chunk: length, type, width, height.
  if (png.size() < 24 || png.substr(0, 8) != png_signature || png.substr(12, 4) != "IHDR") {
    std::fprintf(stderr, "split_icon: %s holds an image that is not a PNG\n", from.c_str());
    return false;
  }
  const std::uint32_t width = read_be32(png, 16), height = read_be32(png, 20);
  if (width != height || width == 0 || width > 1024) {
    std::fprintf(stderr, "split_icon: %s holds a %ux%u image; icons are square\n", from.c_str(), width, height);
    return false;
  }
  const std::string size = std::to_string(width) + "x" + std::to_string(width);
  const fs::path folder = theme / size / "apps";
  fs::create_directories(folder);
  std::ofstream out(folder / (name + ".png"), std::ios::binary | std::ios::trunc);
  out.write(png.data(), static_cast<std::streamsize>(png.size()));
  return static_cast<bool>(out);
}

bool place_ico(const std::string& ico, const fs::path& theme, const std::string& name, const fs::path& from) {
  if (ico.size() < 6 || read_le(ico, 0, 2) != 0 || read_le(ico, 2, 2) != 1) {
    std::fprintf(stderr, "split_icon: %s is not an icon file\n", from.c_str());
    return false;
  }
  const std::uint32_t count = read_le(ico, 4, 2);
  for (std::uint32_t i = 0; i < count; ++i) {
    // A 6-byte header is followed by 16-byte entries, so entry 2 starts at 38 and ends at 54.
    const std::size_t entry = 6 + std::size_t{16} * i;
    if (entry + 16 > ico.size()) return false;
    const std::size_t bytes = read_le(ico, entry + 8, 4), at = read_le(ico, entry + 12, 4);
    // Testing the offset first keeps the subtraction from wrapping below zero; adding the two
    // fields instead could overflow where size_t is 32 bits.
    if (at > ico.size() || bytes > ico.size() - at) {
      std::fprintf(stderr, "split_icon: %s is cut short\n", from.c_str());
      return false;
    }
    // An entry stored as a bitmap fails here and ends the file, while images already placed stay
    // on disk.
    if (!place_png(std::string_view(ico).substr(at, bytes), theme, name, from)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: split_icon <theme folder> <icon name> <file>...\n", stderr);
    return 2;
  }
  const fs::path theme = argv[1];
  const std::string name = argv[2];
  for (int i = 3; i < argc; ++i) {
    const fs::path from = argv[i];
    std::ifstream in(from, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The iterators read the stream buffer directly and don't set eofbit, so a file that failed to
    // open is caught by its failbit.
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "split_icon: cannot read %s\n", from.c_str());
      return 1;
    }
    // The match is case-sensitive: any extension but .ico, even .ICO, is taken as a PNG.
    const bool ok = from.extension() == ".ico" ? place_ico(bytes, theme, name, from) : place_png(bytes, theme, name, from);
    if (!ok) return 1;
  }
  return 0;
}
