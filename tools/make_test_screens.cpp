// Draws the three made-up screens of Buzz's model speed test (1280 x 720, 8-bit RGB PNG, flat colours
// with anti-aliased text in the given font) and writes them as a table of the program's sources.
// Usage: make_test_screens <out.cpp> <font.ttf>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#define STB_TRUETYPE_IMPLEMENTATION
#include <stb/stb_truetype.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace {

// Paints each screen into an RGB buffer in memory, encodes it as PNG and prints the bytes as C++
// array text. The screen functions lay boxes and text on a fresh Canvas in painter's order, so a
// later call covers an earlier one. Font first scales a text until its measured ink fits the rows
// it is given, then rasterises the glyphs, whose coverage becomes the alpha of Canvas::blend. The
// layouts are absolute pixel numbers, so changing the size here moves or scales nothing; it only
// changes where drawing is cut off.
constexpr int width = 1280, height = 720;

struct Colour {
  std::uint8_t r, g, b;
};
// Takes 0xRRGGBB; each cast keeps the low eight bits, so 0x286EDC gives 40, 110, 220.
constexpr Colour hex(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
constexpr Colour ink = hex(0x1E1E1E), white = hex(0xFFFFFF), link_blue = hex(0x1450C8);

struct Canvas {
  // Three bytes a pixel, row after row without padding, which the PNG writer's stride of width * 3
  // relies on. It starts black.
  std::vector<std::uint8_t> rgb = std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3);
  // Pixels outside the canvas are dropped here, so callers need no clipping of their own. Alpha
  // runs to 255.
  void blend(int x, int y, Colour c, int alpha) {
    if (x < 0 || y < 0 || x >= width || y >= height || alpha <= 0) return;
    std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    const std::uint8_t parts[3] = {c.r, c.g, c.b};
    // Adding 127 rounds to nearest instead of down, and alpha 255 gives the new colour exactly.
    // Ink 30 over white 255 at alpha 128: (3840 + 32385 + 127) / 255 = 142.
    for (int i = 0; i < 3; ++i) p[i] = static_cast<std::uint8_t>((parts[i] * alpha + p[i] * (255 - alpha) + 127) / 255);
  }
  // [x1, y1, x2, y2) with corners of radius r.
  void box(int x1, int y1, int x2, int y2, Colour c, int r = 0) {
    for (int y = y1; y < y2; ++y)
      for (int x = x1; x < x2; ++x)
        if (inside(x, y, x1, y1, x2, y2, r)) blend(x, y, c, 255);
  }
  static bool inside(int x, int y, int x1, int y1, int x2, int y2, int r) {
    if (r <= 0) return x >= x1 && x < x2 && y >= y1 && y < y2;
    // Clamping the pixel's centre to the rectangle of the corner circles' centres leaves a
    // distance above r only in the corners. For x from 945 to 978 with r 16, the centre of column
    // 945 is 945.5, clamped to 961, so dx is -15.5. std::clamp needs its low bound not above its
    // high one, so r may be at most half of either side.
    const double cx = std::clamp(x + 0.5, x1 + static_cast<double>(r), x2 - static_cast<double>(r));
    const double cy = std::clamp(y + 0.5, y1 + static_cast<double>(r), y2 - static_cast<double>(r));
    const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
    return dx * dx + dy * dy <= static_cast<double>(r) * r;
  }
};

struct Font {
  // stb_truetype keeps a pointer into these bytes rather than a copy, so they must stay unchanged
  // and in place while `info` is used; a copied Font would still point at the first one's bytes.
  std::vector<unsigned char> bytes;
  stbtt_fontinfo info{};

  // How far the pen moves past the glyph at `i`, kerning with the next one included.
  float step(const std::string& text, std::size_t i, int advance, float scale) const {
    // Advance and kerning are in the font's own units until multiplied by scale. Each char is
    // passed as one code point, so texts must be plain ASCII.
    float by = static_cast<float>(advance) * scale;
    if (i + 1 < text.size()) by += scale * static_cast<float>(stbtt_GetCodepointKernAdvance(&info, text[i], text[i + 1]));
    return by;
  }

  // The ink of the text at `scale`, relative to the pen's start on the baseline.
  void ink_box(const std::string& text, float scale, int& x0, int& y0, int& x1, int& y1) const {
    // The bounds start inside out, so the first glyph with ink sets all four. A space has an empty
    // box and only moves the pen.
    x0 = y0 = 1 << 20;
    x1 = y1 = -(1 << 20);
    float pen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      int advance = 0, bearing = 0, a = 0, b = 0, c = 0, d = 0;
      stbtt_GetCodepointHMetrics(&info, text[i], &advance, &bearing);
      // The pen's fraction goes into the rasteriser and its whole part is added to the box, just
      // as in draw, so that what is measured matches what is painted.
      stbtt_GetCodepointBitmapBoxSubpixel(&info, text[i], scale, scale, pen - std::floor(pen), 0, &a, &b, &c, &d);
      if (c > a) {
        x0 = std::min(x0, static_cast<int>(std::floor(pen)) + a);
        x1 = std::max(x1, static_cast<int>(std::floor(pen)) + c);
        y0 = std::min(y0, b);
        y1 = std::max(y1, d);
      }
      pen += step(text, i, advance, scale);
    }
  }

  // Draws the text so that its ink starts at (left, top) and is as tall as bottom - top.
  void draw(Canvas& canvas, const std::string& text, int left, int top, int bottom, Colour c) const {
    float scale = stbtt_ScaleForPixelHeight(&info, 20);
    // Boxes are whole pixels, so height does not follow scale exactly and one correction can miss;
    // later rounds measure again. Ink 16 rows high that should fill 28 has its scale multiplied by
    // 1.75, and at the right height the factor is 1. The max keeps a text without ink from
    // dividing by zero.
    for (int round = 0; round < 4; ++round) {
      int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
      ink_box(text, scale, x0, y0, x1, y1);
      scale *= static_cast<float>(bottom - top) / static_cast<float>(std::max(1, y1 - y0));
    }
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    // The last round changed the scale, so the offsets must be measured afresh.
    ink_box(text, scale, x0, y0, x1, y1);
    const float start = static_cast<float>(left - x0);
    // Rows count downwards and y0 is negative above the baseline: with top 20 and y0 -27 the
    // baseline is row 47.
    const int baseline = top - y0;
    float pen = start;
    for (std::size_t i = 0; i < text.size(); ++i) {
      int advance = 0, bearing = 0, a = 0, b = 0, cc = 0, d = 0;
      stbtt_GetCodepointHMetrics(&info, text[i], &advance, &bearing);
      const float shift = pen - std::floor(pen);
      stbtt_GetCodepointBitmapBoxSubpixel(&info, text[i], scale, scale, shift, 0, &a, &b, &cc, &d);
      const int w = cc - a, h = d - b;
      if (w > 0 && h > 0) {
        std::vector<unsigned char> glyph(static_cast<std::size_t>(w) * h);
        stbtt_MakeCodepointBitmapSubpixel(&info, glyph.data(), w, h, w, scale, scale, shift, 0, text[i]);
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x)
            canvas.blend(static_cast<int>(std::floor(pen)) + a + x, baseline + b + y, c, glyph[y * w + x]);
      }
      pen += step(text, i, advance, scale);
    }
  }
};

Canvas settings(const Font& f) {
  Canvas c;
  c.box(0, 0, width, height, hex(0xE8E8EC));
  c.box(0, 0, 1280, 61, hex(0x3C3C46));
  f.draw(c, "Settings", 26, 20, 48, white);
  c.box(0, 60, 301, 720, hex(0xD2D2D8));
  const char* items[] = {"General", "Display", "Sound", "Privacy", "Updates"};
  // These are the ink's limits for each word, not line boxes: "Display" gets 28 rows for its
  // descender where "General" gets 22, which keeps their letters alike in size. A changed word
  // needs its rows changed too.
  const int item_top[] = {104, 174, 244, 314, 384}, item_bottom[] = {126, 202, 266, 342, 412};
  for (int i = 0; i < 5; ++i) f.draw(c, items[i], i == 4 ? 43 : 42, item_top[i], item_bottom[i], ink);
  f.draw(c, "Display", 343, 108, 145, ink);
  f.draw(c, "Dark mode", 342, 196, 216, ink);
  f.draw(c, "Night light", 342, 286, 312, ink);
  f.draw(c, "Show battery percentage", 342, 376, 402, ink);
  for (int top : {190, 280, 370}) {
    c.box(900, top, 981, top + 41, hex(0x78BE78), 20);
    c.box(945, top + 4, 978, top + 37, white, 16);
  }
  c.box(840, 620, 1021, 685, hex(0x787882), 6);
  f.draw(c, "Cancel", 892, 642, 661, white);
  c.box(1040, 620, 1221, 685, hex(0x286EDC), 6);
  f.draw(c, "Save", 1103, 642, 661, white);
  return c;
}

Canvas browser(const Font& f) {
  Canvas c;
  c.box(0, 0, width, height, white);
  c.box(0, 0, 1280, 71, hex(0xEBEBF0));
  c.box(160, 14, 1001, 57, white, 21);
  f.draw(c, "https://shop.example/start", 182, 25, 49, hex(0x3C3C3C));
  f.draw(c, "Sign in", 1112, 104, 132, link_blue);
  f.draw(c, "Example Shop", 485, 241, 301, ink);
  c.box(300, 340, 881, 411, hex(0x8C8C8C), 35);
  // Inset by 2 on every side with the radius also 2 less, so the grey box beneath remains as an
  // even outline.
  c.box(302, 342, 879, 409, white, 33);
  f.draw(c, "Search products", 332, 362, 390, hex(0x969696));
  c.box(900, 340, 1001, 411, hex(0xE68C14), 8);
  f.draw(c, "Go", 935, 365, 384, white);
  f.draw(c, "Deals", 383, 526, 554, link_blue);
  f.draw(c, "New", 583, 526, 554, link_blue);
  f.draw(c, "Help", 783, 526, 554, link_blue);
  return c;
}

Canvas files(const Font& f) {
  Canvas c;
  c.box(0, 0, width, height, hex(0xFAFAFA));
  c.box(0, 0, 1280, 71, hex(0xEBEBF0));
  f.draw(c, "Documents", 27, 24, 47, ink);
  const char* names[] = {"budget.xlsx", "notes.txt", "report.pdf", "photo.png", "invoice.docx", "backup.zip"};
  const int name_top[] = {128, 219, 308, 398, 488, 578}, name_bottom[] = {157, 241, 337, 427, 511, 607};
  for (int i = 0; i < 6; ++i) {
    // Rows are 90 apart but 81 high, leaving 9 rows of background between them; the last runs from
    // 550 to 631.
    const int top = 100 + i * 90;
    c.box(0, top, 1280, top + 81, i % 2 == 0 ? hex(0xF2F2F6) : white);
    c.box(60, top + 20, 111, top + 61, hex(0x96AADC));
    f.draw(c, names[i], 142, name_top[i], name_bottom[i], ink);
  }
  return c;
}

// `context` is the std::string given to the PNG writer; appending keeps the bytes right however
// many pieces they come in.
void append_png(void* context, void* data, int size) {
  auto* out = static_cast<std::string*>(context);
  out->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_test_screens <out.cpp> <font.ttf>\n");
    return 2;
  }
  Font font;
  std::ifstream in(argv[2], std::ios::binary);
  font.bytes.assign(std::istreambuf_iterator<char>(in), {});
  // The empty check comes first because the stb calls read the bytes without knowing their length;
  // a file that cannot be opened ends up here as empty.
  if (font.bytes.empty() || !stbtt_InitFont(&font.info, font.bytes.data(), stbtt_GetFontOffsetForIndex(font.bytes.data(), 0))) {
    std::fprintf(stderr, "make_test_screens: cannot read the font %s\n", argv[2]);
    return 1;
  }
  struct Made {
    const char* name;
    Canvas canvas;
  };
  // Each name becomes both the table's text and the end of an array's identifier, so it must be
  // valid in one.
  const Made made[] = {{"settings", settings(font)}, {"browser", browser(font)}, {"files", files(font)}};
  std::string text = "// Made by tools/make_test_screens.\n#include \"buzz/test_screens.h\"\n\nnamespace corvella::buzz {\n\nnamespace {\n\n";
  for (const auto& m : made) {
    std::string png;
    if (!stbi_write_png_to_func(append_png, &png, width, height, 3, m.canvas.rgb.data(), width * 3)) return 1;
    text += "constexpr unsigned char png_" + std::string(m.name) + "[] = {";
    char digits[16];
    for (std::size_t i = 0; i < png.size(); ++i) {
      // The cast keeps bytes above 127 from printing as negative: 0x89 comes out as 137. A line
      // break precedes every 24th value, the first included.
      std::snprintf(digits, sizeof digits, "%s%u", i % 24 == 0 ? "\n    " : "", static_cast<unsigned char>(png[i]));
      text += digits;
      text += ',';
    }
    text += "\n};\n\n";
  }
  text += "const TestScreen screens[] = {\n";
  for (const auto& m : made) {
    std::string n = m.name;
    text += "    {\"";
    text += n;
    // The length comes from sizeof since PNG data contains zero bytes, which would cut short a
    // pointer read as a C string.
    text += "\", {reinterpret_cast<const char*>(png_";
    text += n;
    text += "), sizeof png_";
    text += n;
    text += "}},\n";
  }
  text += "};\n\n}  // namespace\n\nstd::span<const TestScreen> test_screens() { return screens; }\n\n}  // namespace corvella::buzz\n";
  // Opened, and so emptied, only after every screen has been encoded; an earlier failure leaves
  // the existing file as it was.
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << text;
  return out ? 0 : 1;
}
