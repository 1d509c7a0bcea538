/*
 * Renders a table in two passes: it measures every cell to fix the column widths, then writes
 * borders and rows from those same widths, which is what keeps them aligned. Cell texts are
 * handled as views into the table, so nothing may change it meanwhile. Escape sequences are added
 * only while writing, after measuring, so they take no part in the widths.
 */
#include "core/report/table.hpp"

#include <algorithm>

namespace tarvo::report {

// The glyphs are positional and must follow the field order of TableStyle. Each has to be one
// column wide, because the width arithmetic counts every border as one.
const TableStyle kAsciiFull{"|", "|", "-", "-", "+", "=", "=", "+", "|", "-", "+", "|", "|",
                            "+", "+", "+", "+", "+", "+"};
const TableStyle kUnicodeFull{"│", "│", "─", "─", "╞", "═", "╪", "╡", "┆", "╌", "┼", "├", "┤",
                              "┬", "┴", "┌", "┐", "└", "┘"};

size_t display_width(std::string_view text) {
  // Every byte that does not continue a UTF-8 sequence starts a code point.
  return static_cast<size_t>(std::count_if(text.begin(), text.end(),
                                           [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

namespace {

// The result has at least one line: an empty text gives one empty line, and "a\n" gives "a" and an
// empty line. The views are valid only as long as the text.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

// Bold green gives the codes "1;32". A cell with neither bold nor colour gives an empty string,
// which tells the caller to write no reset either.
std::string escape_of(const Cell& cell) {
  std::string codes;
  if (cell.bold) codes = "1";
  const char* color = nullptr;
  switch (cell.color) {
    case Color::Default: break;
    case Color::Green: color = "32"; break;
    case Color::Red: color = "31"; break;
    case Color::White: color = "37"; break;
  }
  if (color) codes += codes.empty() ? color : std::string(";") + color;
  return codes.empty() ? std::string() : "\x1b[" + codes + "m";
}

// A glyph may be several bytes long, so filling a string with a single character would not do.
std::string repeat(std::string_view glyph, size_t n) {
  std::string out;
  out.reserve(glyph.size() * n);
  for (size_t i = 0; i < n; ++i) out += glyph;
  return out;
}

// A horizontal line: `fill` over each column, `cross` between columns.
std::string rule(const std::vector<size_t>& widths, std::string_view left, std::string_view fill,
                 std::string_view cross, std::string_view right) {
  std::string out(left);
  for (size_t c = 0; c < widths.size(); ++c) {
    if (c > 0) out += cross;
    out += repeat(fill, widths[c]);
  }
  out += right;
  out += '\n';
  return out;
}

}  // namespace

std::string render(const Table& table, std::optional<size_t> fill_width, bool styled) {
  const TableStyle& st = *table.style;
  // Header and rows are measured together, so a wide header also widens its column.
  std::vector<const std::vector<Cell>*> all;
  if (table.header) all.push_back(&*table.header);
  for (const auto& row : table.rows) all.push_back(&row);

  size_t ncols = 0;
  for (const auto* row : all) ncols = std::max(ncols, row->size());
  // Column widths with their two blanks of padding.
  std::vector<size_t> widths(ncols, 2);
  for (const auto* row : all)
    for (size_t c = 0; c < row->size(); ++c)
      for (std::string_view line : lines_of((*row)[c].text)) widths[c] = std::max(widths[c], display_width(line) + 2);

  // One border on each side and one between neighbouring columns: widths 8 and 7 give 15 + 3 = 18.
  size_t natural = ncols + 1;
  for (size_t w : widths) natural += w;
  if (fill_width && ncols > 0 && *fill_width > natural) {
    const size_t extra = *fill_width - natural;
    // Spreading those 18 columns over 23 leaves 5 extra, so the first column gains 3 and the
    // second 2. Without any column the test above skips this division by zero.
    for (size_t c = 0; c < ncols; ++c) widths[c] += extra / ncols + (c < extra % ncols ? 1 : 0);
  }

  const Cell empty;
  auto row_text = [&](const std::vector<Cell>& row) {
    std::vector<std::vector<std::string_view>> cells;
    size_t height = 1;
    for (size_t c = 0; c < ncols; ++c) {
      // Rows shorter than the widest one are filled with blank cells. The text comes from the
      // named empty cell because the views must not point into a temporary.
      cells.push_back(lines_of(c < row.size() ? row[c].text : empty.text));
      height = std::max(height, cells.back().size());
    }
    std::string out;
    for (size_t i = 0; i < height; ++i) {
      out += st.left;
      for (size_t c = 0; c < ncols; ++c) {
        if (c > 0) out += st.vertical;
        const std::string_view line = i < cells[c].size() ? cells[c][i] : std::string_view();
        // Styling is opened and closed on each line of a cell, so it never reaches the borders or
        // the padding. Blank lines get none.
        const std::string escape = styled && c < row.size() && !line.empty() ? escape_of(row[c]) : std::string();
        out += ' ';
        out += escape;
        out += line;
        if (!escape.empty()) out += "\x1b[0m";
        // One blank is already written, and each width is at least the text plus two, so this
        // cannot wrap: width 8 with 4 characters leaves 3 blanks.
        out += std::string(widths[c] - 1 - display_width(line), ' ');
      }
      out += st.right;
      out += '\n';
    }
    return out;
  };

  std::string out = rule(widths, st.top_left, st.top, st.top_cross, st.top_right);
  if (table.header) {
    out += row_text(*table.header);
    out += rule(widths, st.header_left, st.header_line, st.header_cross, st.header_right);
  }
  for (size_t r = 0; r < table.rows.size(); ++r) {
    // The first row needs no line of its own, as the top border or the header line already stands
    // above it.
    if (r > 0) out += rule(widths, st.left_cross, st.horizontal, st.cross, st.right_cross);
    out += row_text(table.rows[r]);
  }
  out += rule(widths, st.bottom_left, st.bottom, st.bottom_cross, st.bottom_right);
  return out;
}

}  // namespace tarvo::report
