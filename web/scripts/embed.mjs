// Writes the built page into a C++ source that defines
// embedded::DashboardPageHtml(). Usage: embed.mjs <index.html> <out.cpp>
import { readFileSync, writeFileSync } from "node:fs";

const [input, output] = process.argv.slice(2);
const html = readFileSync(input);
if (html.includes(0)) throw new Error(`${input} holds a NUL byte`);

// Byte values in rows keep the source free of any escaping question and of
// the compiler's string-literal length limits.
const rows = [];
for (let i = 0; i < html.length; i += 32) {
  rows.push(Array.from(html.subarray(i, i + 32), (b) => String(b > 127 ? b - 256 : b)).join(","));
}
writeFileSync(
  output,
  `// Generated from web/ by web/scripts/embed.mjs; do not edit.
#include "embedded/dashboard_page.h"

namespace embedded {
namespace {
constexpr char kPage[] = {
${rows.join(",\n")},
0};
}  // namespace

std::string_view DashboardPageHtml() {
  return std::string_view(kPage, sizeof(kPage) - 1);
}

}  // namespace embedded
`,
);
