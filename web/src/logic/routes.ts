// The diagnostic route list keeps the newest entries only.
export const routeListKeep = 200;

/** Appends a batch after cutting the list to its last 200 entries, so it never
 * holds more than 200 entries plus one batch. Returns a new array. */
export function appendRoutes<T>(list: readonly T[], batch: readonly T[]): T[] {
  return [...list.slice(-routeListKeep), ...batch];
}

/** Whether a scroll box counts as scrolled to the bottom (within 20 px). */
export function nearBottom(box: { scrollTop: number; scrollHeight: number; clientHeight: number }): boolean {
  return box.scrollHeight - box.scrollTop - box.clientHeight <= 20;
}
