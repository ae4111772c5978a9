// The plain text forms: columns aligned by display width (a CJK character
// takes two terminal cells), cut with "…" to fit a terminal's width.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ctl {

// Terminal cells `text` (UTF-8) takes: East Asian wide and full-width
// characters 2, combining marks 0, anything else (a stray byte too) 1.
int DisplayWidth(std::string_view text);

// `text` cut to at most `width` cells, ending in "…" when cut.
std::string Truncate(std::string_view text, int width);

// A table: the header row, then the rows, columns two cells apart and padded
// by display width, no trailing blanks. With `width` > 0 the column
// `flexColumn` gives up cells first, then the widest ones (none below a few
// cells) until a line fits; 0 sets no bound, as when the output is not a
// terminal.
std::string RenderTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows,
                        int width, size_t flexColumn);

// "name:  value" lines with the values in one column. With `width` > 0 a
// value too long for the line goes on at its column on the lines below,
// broken after the ", " of a list, and a piece still too long is cut with "…".
std::string RenderPairs(const std::vector<std::pair<std::string, std::string>>& pairs, int width = 0);

// The width of the terminal on standard output; 0 when it is not one.
int TerminalWidth();

}  // namespace ctl
