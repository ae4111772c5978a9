// Texts of the diagnostic connection table.
import { filesize } from "filesize";

/** A byte count in decimal units, two decimals at most: 1536 -> "1.54 kB". */
export function formatBytes(bytes: bigint | number): string {
  return filesize(Math.max(0, Number(bytes)), { base: 10, round: 2 }) as string;
}

/** A protobuf Duration as "s秒", "m分s秒" or "h时m分". */
export function formatAge(d: { seconds: bigint | number; nanos: number } | undefined): string {
  const total = d ? Math.max(0, Math.trunc(Number(d.seconds))) : 0;
  const h = Math.trunc(total / 3600);
  const m = Math.trunc((total % 3600) / 60);
  const s = total % 60;
  if (h > 0) return `${h}时${m}分`;
  if (m > 0) return `${m}分${s}秒`;
  return `${s}秒`;
}

/** "host:port", an IPv6 literal in brackets. */
export function formatTarget(host: string, port: number): string {
  return host.includes(":") ? `[${host}]:${port}` : `${host}:${port}`;
}

/** A file name for the saved bundle when the client names none. */
export function bundleFileName(contentDisposition: string | null, now: Date): string {
  const m = /filename="([^"]+)"/.exec(contentDisposition ?? "");
  if (m) return m[1];
  const two = (n: number) => String(n).padStart(2, "0");
  return (
    `varnell-diagnostics-${now.getFullYear()}${two(now.getMonth() + 1)}${two(now.getDate())}-` +
    `${two(now.getHours())}${two(now.getMinutes())}${two(now.getSeconds())}.zip`
  );
}
