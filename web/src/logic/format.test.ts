import { describe, expect, it } from "vitest";
import { formatDateTime, formatSpeed, formatTimestamp, latencyMs } from "./format";

describe("speeds in decimal units", () => {
  it.each([
    [0, "0 B/s"],
    [999, "999 B/s"],
    [1000, "1 kB/s"],
    [1536, "1.54 kB/s"],
    [1_234_567, "1.23 MB/s"],
    [2_000_000_000, "2 GB/s"],
  ])("%i -> %s", (bytes, text) => {
    expect(formatSpeed(bytes)).toBe(text);
  });
});

describe("latency in whole milliseconds", () => {
  it.each([
    [0n, 0, 0],
    [0n, 999_999, 0],
    [0n, 12_999_999, 12],
    [1n, 500_000_000, 1500],
    [2n, 0, 2000],
  ])("%is %ins -> %i ms", (seconds, nanos, ms) => {
    expect(latencyMs({ seconds, nanos })).toBe(ms);
  });
});

describe("dates as YYYY-MM-DD HH:mm:ss in local time", () => {
  it.each([
    [new Date(2024, 0, 2, 3, 4, 5), "2024-01-02 03:04:05"],
    [new Date(2024, 11, 31, 23, 59, 59, 999), "2024-12-31 23:59:59"],
    [new Date(999, 5, 6, 7, 8, 9), "0999-06-06 07:08:09"],
  ])("%s", (date, text) => {
    expect(formatDateTime(date)).toBe(text);
  });

  it("reads a protobuf timestamp and shows '-' for none", () => {
    const at = new Date(2025, 2, 4, 5, 6, 7, 800);
    const seconds = BigInt(Math.floor(at.getTime() / 1000));
    expect(formatTimestamp({ seconds, nanos: 800_000_000 })).toBe("2025-03-04 05:06:07");
    expect(formatTimestamp(undefined)).toBe("-");
  });
});
