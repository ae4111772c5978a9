import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Observable } from "rxjs";
import { resubscribing } from "./retry";

describe("stream resubscription", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  // Each opening runs the next script: "fail" errors at once, "end" completes
  // after one value, "open" stays open after one value.
  function source(script: string[]) {
    const opened: number[] = [];
    let n = 0;
    const open = () =>
      new Observable<number>((sub) => {
        opened.push(Date.now());
        const step = script[n++];
        if (step === "fail") sub.error(new Error("down"));
        else sub.next(n);
        if (step === "end") sub.complete();
      });
    return { open, opened };
  }

  it("opens again 5 s after each failure, and not after a clean end", () => {
    const { open, opened } = source(["fail", "fail", "end", "open"]);
    const failures: unknown[] = [];
    const values: number[] = [];
    let completed = false;
    const start = Date.now();
    resubscribing(open, (e) => failures.push(e)).subscribe({ next: (v) => values.push(v), complete: () => (completed = true) });
    vi.advanceTimersByTime(4_999);
    expect(opened.length).toBe(1);
    vi.advanceTimersByTime(1);
    expect(opened.length).toBe(2);
    vi.advanceTimersByTime(5_000);
    expect(opened.map((t) => t - start)).toEqual([0, 5_000, 10_000]);
    expect(failures.length).toBe(2);
    expect(values).toEqual([3]);
    expect(completed).toBe(true);
    vi.advanceTimersByTime(60_000);
    expect(opened.length).toBe(3);
  });

  it("stops trying once unsubscribed", () => {
    const { open, opened } = source(["fail", "fail", "fail"]);
    const sub = resubscribing(open, () => {}).subscribe();
    vi.advanceTimersByTime(5_000);
    sub.unsubscribe();
    vi.advanceTimersByTime(60_000);
    expect(opened.length).toBe(2);
  });
});
