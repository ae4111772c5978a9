/*
 * Measures UTF-8 text in terminal cells and lays it out as tables or as name and value lines.
 * Widths all come from DisplayWidth, which walks the text with next and sums cells, so padding and
 * cutting agree on what a character takes. RenderTable settles its column widths first and then
 * cuts cells to them, while RenderPairs wraps at list commas before it cuts. Nothing is kept
 * between calls.
 */
#include "ctl/layout.h"

#include <algorithm>
#include <cstdint>

namespace ctl {
namespace {

constexpr int kGap = 2;
constexpr int kMinColumn = 4;
constexpr char kEllipsis[] = "\xE2\x80\xA6";

// One code point from `text` at `i` (advanced past it); a malformed sequence
// yields its first byte alone as U+FFFD's stand-in of width 1.
char32_t next(std::string_view text, size_t& i) {
  auto b = static_cast<unsigned char>(text[i]);
  // The lead byte's high bits give the length; 0 marks a byte that cannot start a sequence, such
  // as a stray continuation byte.
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > text.size()) {
    ++i;
    return 0xFFFD;
  }
  // The shift drops the length bits: for E2 80 A6 it keeps E2 & 0x0F = 2, and the two six-bit
  // steps below make 0x2026.
  char32_t cp = len == 1 ? b : b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) {
      // Only the lead byte is consumed, so the byte that broke the sequence is read again as a
      // start of its own. Each path advances `i`, which the callers' loops need to end.
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += len;
  return cp;
}

int cells(char32_t cp) {
  if ((cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0xFE00 && cp <= 0xFE0F)) return 0;
  if ((cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0x303E) || (cp >= 0x3041 && cp <= 0x33FF) ||
      (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xA000 && cp <= 0xA4CF) ||
      (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) ||
      (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
      (cp >= 0x20000 && cp <= 0x3FFFD)) {
    return 2;
  }
  return 1;
}

std::string padded(std::string_view text, int width) {
  std::string out(text);
  // A text wider than `width` would give a negative count, and as size_t a huge one; the clamp
  // leaves it unpadded.
  out.append(static_cast<size_t>(std::max(0, width - DisplayWidth(text))), ' ');
  return out;
}

}  // namespace

int DisplayWidth(std::string_view text) {
  int w = 0;
  for (size_t i = 0; i < text.size();) w += cells(next(text, i));
  return w;
}

std::string Truncate(std::string_view text, int width) {
  if (DisplayWidth(text) <= width) return std::string(text);
  if (width <= 0) return "";
  std::string out;
  int used = 0;
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    int c = cells(next(text, i));
    // One cell is held back for the ellipsis. A wide character is never split, so the result can
    // fall short: three CJK characters at width 4 give one plus "…", 3 cells.
    if (used + c > width - 1) break;
    out.append(text.substr(start, i - start));
    used += c;
  }
  return out + kEllipsis;
}

std::string RenderTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows,
                        int width, size_t flexColumn) {
  size_t n = header.size();
  std::vector<int> col(n, 0);
  auto measure = [&](const std::vector<std::string>& row) {
    for (size_t i = 0; i < n && i < row.size(); ++i) col[i] = std::max(col[i], DisplayWidth(row[i]));
  };
  measure(header);
  for (const auto& r : rows) measure(r);
  if (width > 0 && n > 0) {
    auto total = [&] {
      int t = kGap * static_cast<int>(n - 1);
      for (int c : col) t += c;
      return t;
    };
    // Takes one cell per pass. Columns 10, 6 and 5 need 25 cells with their gaps; at width 20 with
    // flexColumn 0 the first shrinks to 5.
    while (total() > width) {
      auto shrink = flexColumn < n && col[flexColumn] > kMinColumn ? col.begin() + static_cast<long>(flexColumn)
                                                                   : std::max_element(col.begin(), col.end());
      // The widest column is already at the minimum, so all are; the table then stays wider than
      // `width`.
      if (*shrink <= kMinColumn) break;
      --*shrink;
    }
  }
  std::string out;
  auto line = [&](const std::vector<std::string>& row) {
    std::string l;
    for (size_t i = 0; i < n; ++i) {
      // A row shorter than the header gets empty cells, and cells beyond the header's count are
      // dropped.
      std::string cell = Truncate(i < row.size() ? row[i] : "", col[i]);
      l += i + 1 < n ? padded(cell, col[i]) + std::string(kGap, ' ') : cell;
    }
    while (!l.empty() && l.back() == ' ') l.pop_back();
    out += l + "\n";
  };
  line(header);
  for (const auto& r : rows) line(r);
  return out;
}

std::string RenderPairs(const std::vector<std::pair<std::string, std::string>>& pairs, int width) {
  int w = 0;
  for (const auto& [k, v] : pairs) w = std::max(w, DisplayWidth(k) + 1);
  const int column = w + kGap;
  // On a very narrow terminal the values still get a few cells, even if the line then overruns
  // `width`.
  const int room = std::max(kMinColumn, width - column);
  std::string out;
  for (const auto& [k, v] : pairs) {
    std::vector<std::string> lines{""};
    std::string_view rest = v;
    while (true) {
      size_t comma = width > 0 ? rest.find(", ") : std::string_view::npos;
      // The piece keeps its comma but not the blank: "a, b" gives "a," and "b". Without a width
      // the whole value is one piece.
      std::string_view piece = rest.substr(0, comma == std::string_view::npos ? rest.size() : comma + 1);
      // The 1 is the joining blank. A piece that is too long still goes on an empty line, to be
      // cut below.
      if (!lines.back().empty() && DisplayWidth(lines.back()) + 1 + DisplayWidth(piece) > room) lines.emplace_back();
      lines.back() += (lines.back().empty() ? "" : " ") + std::string(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 2);
    }
    for (size_t i = 0; i < lines.size(); ++i) {
      out += (i == 0 ? padded(k + ":", column) : std::string(static_cast<size_t>(column), ' ')) +
             (width > 0 ? Truncate(lines[i], room) : lines[i]) + "\n";
    }
  }
  return out;
}

}  // namespace ctl
