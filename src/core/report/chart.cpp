/*
 * Draws in two stages: dots are set on a canvas holding one bit per dot, then the canvas is read
 * out row by row as text. A first pass over the points finds the vertical range, because no point
 * can be scaled before it is known. Frame, zero axes and data share one canvas on which dots are
 * only added, so their drawing order does not change the picture. Labels are appended beside and
 * below the canvas text and take no dots.
 */
#include "core/report/chart.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "core/format.hpp"
#include "core/report/number_forms.hpp"

namespace tarvo::report {

namespace {

class BrailleCanvas {
 public:
  // Columns and rows round up, so a partly used cell still gets its character: 5 dots of height
  // take (5 + 3) / 4 = 2 rows.
  BrailleCanvas(size_t width, size_t height)
      : width_(width), height_(height), cols_((width + 1) / 2), rows_((height + 3) / 4), cells_(cols_ * rows_, 0) {}

  size_t width() const { return width_; }
  size_t height() const { return height_; }
  size_t cols() const { return cols_; }
  size_t rows() const { return rows_; }

  // Dot (x, y), y counted from the top; dots outside the canvas are ignored.
  void set(int64_t x, int64_t y) {
    if (x < 0 || y < 0 || static_cast<size_t>(x) >= width_ || static_cast<size_t>(y) >= height_) return;
    // Bits of the braille pattern: left column top to bottom 0, 1, 2, 6; right column 3, 4, 5, 7.
    static constexpr uint8_t kBit[2][4] = {{0x01, 0x02, 0x04, 0x40}, {0x08, 0x10, 0x20, 0x80}};
    // Dot (3, 5) lies in cell column 1 of row 1, at x % 2 = 1 and y % 4 = 1, which is bit 0x10.
    cells_[static_cast<size_t>(y) / 4 * cols_ + static_cast<size_t>(x) / 2] |= kBit[x % 2][y % 4];
  }

  // Bresenham's line, both ends included, for any direction; dy is kept negative so one error term
  // serves both axes. From (0, 0) to (2, 1) it sets (0, 0), (1, 1) and (2, 1).
  void line(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    const int64_t dx = std::llabs(x1 - x0), dy = -std::llabs(y1 - y0);
    const int64_t sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    int64_t err = dx + dy;
    for (;;) {
      set(x0, y0);
      if (x0 == x1 && y0 == y1) return;
      // Taken once before both tests, so that the x step's change to err cannot influence the y
      // step; a diagonal move takes both.
      const int64_t e2 = 2 * err;
      if (e2 >= dy) err += dy, x0 += sx;
      if (e2 <= dx) err += dx, y0 += sy;
    }
  }

  // One text row as UTF-8 braille characters (U+2800 + pattern).
  std::string row(size_t r) const {
    std::string out;
    for (size_t c = 0; c < cols_; ++c) {
      const uint8_t bits = cells_[r * cols_ + c];
      out += static_cast<char>(0xE2);
      // The pattern's top two bits go in the second byte and its low six in the third: 0xFF gives
      // E2 A3 BF, U+28FF.
      out += static_cast<char>(0xA0 | (bits >> 6));
      out += static_cast<char>(0x80 | (bits & 0x3F));
    }
    return out;
  }

 private:
  size_t width_, height_, cols_, rows_;
  std::vector<uint8_t> cells_;
};

// Dot coordinate of v in [lo, hi] over `dots` dots; a single-value range maps to the middle.
int64_t to_dot(double v, double lo, double hi, size_t dots) {
  // Written as a negation so that a NaN bound also lands here; equal bounds would otherwise divide
  // by zero. With 60 dots the middle is 29.
  if (!(hi > lo)) return static_cast<int64_t>((dots - 1) / 2);
  return std::llround((v - lo) / (hi - lo) * static_cast<double>(dots - 1));
}

}  // namespace

std::string line_chart(const std::vector<ChartPoint>& points, float xmin, float xmax, size_t width_dots,
                       size_t height_dots) {
  // At least one full cell, which also keeps w - 1 and h - 1 from wrapping around.
  BrailleCanvas canvas(std::max<size_t>(width_dots, 2), std::max<size_t>(height_dots, 4));
  const size_t w = canvas.width(), h = canvas.height();
  auto drawn = [](const ChartPoint& p) { return std::isfinite(p.x) && std::isfinite(p.y); };

  std::optional<float> ymin, ymax;
  for (const ChartPoint& p : points) {
    if (!drawn(p)) continue;
    ymin = ymin ? std::min(*ymin, p.y) : p.y;
    ymax = ymax ? std::max(*ymax, p.y) : p.y;
  }

  for (size_t x = 0; x < w; x += 2) canvas.set(static_cast<int64_t>(x), 0), canvas.set(static_cast<int64_t>(x), h - 1);
  for (size_t y = 0; y < h; y += 2) canvas.set(0, static_cast<int64_t>(y)), canvas.set(w - 1, static_cast<int64_t>(y));

  auto dot_x = [&](double x) { return to_dot(x, xmin, xmax, w); };
  // Row 0 is the top, so the largest value lands in the first dot row.
  auto dot_y = [&](double y) { return static_cast<int64_t>(h - 1) - to_dot(y, *ymin, *ymax, h); };
  // Testing ymin first matters: dot_y dereferences both bounds, which are empty when no point is
  // drawn.
  if (ymin && *ymin <= 0.0f && 0.0f <= *ymax) {
    const int64_t y0 = dot_y(0.0);
    for (size_t x = 0; x < w; x += 2) canvas.set(static_cast<int64_t>(x), y0);
  }
  if (xmin <= 0.0f && 0.0f <= xmax) {
    const int64_t x0 = dot_x(0.0);
    for (size_t y = 0; y < h; y += 2) canvas.set(x0, static_cast<int64_t>(y));
  }

  std::optional<std::pair<int64_t, int64_t>> prev;
  for (const ChartPoint& p : points) {
    if (!drawn(p)) {
      prev.reset();
      continue;
    }
    const std::pair<int64_t, int64_t> at{dot_x(p.x), dot_y(p.y)};
    // The first point after a gap is set by itself, so a point with no drawn neighbour still
    // shows.
    if (prev) canvas.line(prev->first, prev->second, at.first, at.second);
    else canvas.set(at.first, at.second);
    prev = at;
  }

  const std::string top = forms::fixed(ymax ? *ymax : NAN, 1), bottom = forms::fixed(ymin ? *ymin : NAN, 1);
  std::string out;
  for (size_t r = 0; r < canvas.rows(); ++r) {
    out += canvas.row(r);
    if (r == 0) out += " " + top;
    else if (r + 1 == canvas.rows()) out += " " + bottom;
    out += '\n';
  }
  const std::string left = format_shortest(xmin), right = format_shortest(xmax);
  // Padding makes the right label end under the last canvas column: on 60 columns, labels of 1 and
  // 3 characters get 56 spaces between them. Labels too long for that keep one space.
  const size_t used = left.size() + right.size();
  out += left + std::string(canvas.cols() > used ? canvas.cols() - used : 1, ' ') + right + '\n';
  return out;
}

std::string report_chart(const double* values, size_t count) {
  std::vector<ChartPoint> points;
  points.reserve(count);
  for (size_t k = 0; k < count; ++k) points.push_back({static_cast<float>(k + 1), static_cast<float>(values[k])});
  return line_chart(points, 1.0f, static_cast<float>(count > 0 ? count : 1), 120, 60);
}

}  // namespace tarvo::report
