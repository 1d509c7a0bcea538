#pragma once
// A small text-table renderer for the terminal: a border style, an optional header row, cells of
// one or more lines, bold and foreground colours, and an optional width to spread the table over.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::report {

enum class Color { Default, Green, Red, White };

// Green above `neutral`, red below, white at it (NaN included).
inline Color sign_color(double x, double neutral = 0.0) {
  if (x > neutral) return Color::Green;
  if (x < neutral) return Color::Red;
  return Color::White;
}

struct Cell {
  std::string text;  // '\n' separates the lines of a multi-line cell
  bool bold = false;
  Color color = Color::Default;
};

// The glyphs of one border style.
struct TableStyle {
  std::string_view left, right, top, bottom;
  std::string_view header_left, header_line, header_cross, header_right;  // line under the header
  std::string_view vertical;                                             // between two cells
  std::string_view horizontal, cross, left_cross, right_cross;            // line between data rows
  std::string_view top_cross, bottom_cross, top_left, top_right, bottom_left, bottom_right;
};

// "+" corners and crossings, "=" under the header, "|-...-+-...-|" between rows.
extern const TableStyle kAsciiFull;
// Box-drawing lines, dashed "┆" and "╌" inside.
extern const TableStyle kUnicodeFull;

struct Table {
  const TableStyle* style = &kAsciiFull;
  std::optional<std::vector<Cell>> header;
  std::vector<std::vector<Cell>> rows;
};

// The table's lines, each ended by '\n'. Columns are as wide as their widest line plus one blank
// on each side; with `fill_width` wider than that, the columns are widened (evenly, the leftmost
// taking the remainder) so that every line is exactly `fill_width` columns. Bold and colours are
// written as terminal escape sequences only when `styled`; they never change the layout.
std::string render(const Table& table, std::optional<size_t> fill_width, bool styled);

// Terminal columns that a UTF-8 text takes: one per code point.
size_t display_width(std::string_view text);

}  // namespace tarvo::report
