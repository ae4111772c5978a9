// Opens the dashboard of a signed-in varnell.exe in headless Chromium and
// waits until the page shows the signed-in user: the page's own gRPC-web
// streams over WebSockets reached the exe under Wine and were rendered.
//
// Usage: node page_check.mjs SOURCE_DIR URL USER_NAME
// Exits 0 when the name shows; prints the page's errors otherwise.
import { createRequire } from "node:module";
import { join, resolve } from "node:path";

const [SOURCE, URL, USER] = process.argv.slice(2);
const require = createRequire(join(resolve(SOURCE), "web", "package.json"));
const { chromium } = require("playwright-core");

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync"],
});
const errors = [];
let status = 1;
try {
  const page = await browser.newPage();
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(URL);
  await page.locator("vyr-app").locator(".user-name", { hasText: USER }).waitFor({ timeout: 60_000 });
  status = 0;
} catch (e) {
  console.error(String(e), errors.join("\n"));
} finally {
  await browser.close();
}
process.exit(status);
