#pragma once
// A line chart for the terminal drawn with braille dots: each character cell holds 2 × 4 dots, so
// a chart of W × H dots takes W/2 columns by H/4 rows. The chart carries a dotted frame, dotted
// zero axes where zero lies in a range, the vertical range at the right of the first and last
// rows, and the horizontal range on a line below.
#include <string>
#include <vector>

namespace tarvo::report {

struct ChartPoint {
  float x;
  float y;
};

// The chart through `points` in order, joined by straight lines; a point with a non-finite
// coordinate is not drawn and breaks the line. The vertical range is fitted to the drawn points
// (no point: the range is unknown and labelled NaN); the horizontal range is [xmin, xmax]. A range
// of a single value puts its points on the middle row or column. Lines end with '\n'.
std::string line_chart(const std::vector<ChartPoint>& points, float xmin, float xmax, size_t width_dots,
                       size_t height_dots);

// The chart of a report: values[k] at x = k + 1, over 1 to the count (at least 1), 120 × 60 dots.
std::string report_chart(const double* values, size_t count);

}  // namespace tarvo::report
