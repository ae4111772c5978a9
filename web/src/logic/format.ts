// Texts of the footer, the route list and the services table.
import { filesize } from "filesize";

/** Bytes per second in decimal units, two decimals at most: 1536 -> "1.54 kB/s". */
export function formatSpeed(bytesPerSecond: number): string {
  return `${filesize(Math.max(0, bytesPerSecond), { base: 10, round: 2 })}/s`;
}

/** A protobuf Duration in whole milliseconds, cut rather than rounded. */
export function latencyMs(d: { seconds: bigint | number; nanos: number }): number {
  return Math.trunc(Number(d.seconds) * 1000 + d.nanos / 1_000_000);
}

const two = (n: number) => String(n).padStart(2, "0");

/** "YYYY-MM-DD HH:mm:ss" in local time. */
export function formatDateTime(d: Date): string {
  return (
    `${String(d.getFullYear()).padStart(4, "0")}-${two(d.getMonth() + 1)}-${two(d.getDate())} ` +
    `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`
  );
}

/** A protobuf Timestamp as local time, "-" when absent. */
export function formatTimestamp(t: { seconds: bigint; nanos: number } | undefined): string {
  if (!t) return "-";
  return formatDateTime(new Date(Number(t.seconds) * 1000 + Math.trunc(t.nanos / 1_000_000)));
}
