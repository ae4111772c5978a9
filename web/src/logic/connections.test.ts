import { describe, expect, it } from "vitest";
import { bundleFileName, formatAge, formatBytes, formatTarget } from "./connections";

describe("connection table texts", () => {
  it.each([
    [0, "0 B"],
    [999, "999 B"],
    [1536, "1.54 kB"],
    [10n ** 9n, "1 GB"],
    [-5, "0 B"],
  ])("formatBytes(%s) = %s", (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });

  it.each([
    [undefined, "0秒"],
    [{ seconds: 0n, nanos: 900_000_000 }, "0秒"],
    [{ seconds: 59n, nanos: 0 }, "59秒"],
    [{ seconds: 61n, nanos: 0 }, "1分1秒"],
    [{ seconds: 3600n * 2n + 60n * 5n + 9n, nanos: 0 }, "2时5分"],
  ])("formatAge(%o) = %s", (d, text) => {
    expect(formatAge(d)).toBe(text);
  });

  it.each([
    ["app.corp.internal", 443, "app.corp.internal:443"],
    ["10.0.0.1", 53, "10.0.0.1:53"],
    ["2001:db8::1", 80, "[2001:db8::1]:80"],
  ])("formatTarget(%s, %d) = %s", (host, port, text) => {
    expect(formatTarget(host, port)).toBe(text);
  });

  it("takes the client's file name, else makes one from the time", () => {
    const now = new Date(2026, 11, 16, 4, 5, 6);
    expect(bundleFileName('attachment; filename="varnell-diagnostics-x.zip"', now)).toBe("varnell-diagnostics-x.zip");
    expect(bundleFileName(null, now)).toBe("varnell-diagnostics-20261216-040506.zip");
  });
});
