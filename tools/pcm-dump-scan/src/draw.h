// A small RGB drawing layer for the timeline picture: rectangles, lines, a 5x7 bitmap font, and
// PNG in and out through libpng.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace scan {

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
    bool operator!=(const Rgb& o) const { return !(*this == o); }
};

class Canvas {
  public:
    Canvas() = default;
    Canvas(int width, int height, Rgb background);

    int width() const { return width_; }
    int height() const { return height_; }
    Rgb At(int x, int y) const;

    // Everything clips to the canvas. Rectangles are [x0, x1) x [y0, y1).
    void Set(int x, int y, Rgb c);
    void Fill(int x0, int y0, int x1, int y1, Rgb c);
    void HLine(int x0, int x1, int y, Rgb c);
    void VLine(int x, int y0, int y1, Rgb c);
    void Line(int x0, int y0, int x1, int y1, Rgb c);
    // Printable ASCII at (x, y) = top left, each glyph 6*scale wide and 8*scale tall.
    void Text(int x, int y, std::string_view text, Rgb c, int scale = 1);
    static int TextWidth(std::string_view text, int scale = 1) {
        return static_cast<int>(text.size()) * 6 * scale;
    }

    bool SavePng(const std::string& path, std::string* error) const;
    static bool LoadPng(const std::string& path, Canvas* out, std::string* error);

  private:
    int width_ = 0;
    int height_ = 0;
    std::vector<uint8_t> rgb_;
};

}  // namespace scan
