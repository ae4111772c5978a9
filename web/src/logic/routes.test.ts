import { describe, expect, it } from "vitest";
import { appendRoutes, nearBottom } from "./routes";

describe("route list cap", () => {
  it.each([
    // [entries, batch size, length at the end, first entry kept]
    [250, 10, 210, 40],
    [200, 10, 200, 0],
    [205, 1, 201, 4],
    [30, 10, 30, 0],
    [1000, 50, 250, 750],
  ])("%i entries in batches of %i hold %i", (total, size, length, first) => {
    let list: number[] = [];
    for (let i = 0; i < total; i += size) {
      list = appendRoutes(list, Array.from({ length: Math.min(size, total - i) }, (_, k) => i + k));
    }
    expect(list.length).toBe(length);
    expect(list[0]).toBe(first);
    expect(list[list.length - 1]).toBe(total - 1);
  });

  it("leaves the list it was given alone", () => {
    const list = [1, 2, 3];
    appendRoutes(list, [4]);
    expect(list).toEqual([1, 2, 3]);
  });
});

describe("following the bottom of the list", () => {
  it.each([
    [380, 500, 100, true],
    [381, 500, 100, true],
    [379, 500, 100, false],
    [0, 500, 100, false],
    [0, 100, 100, true],
  ])("scrollTop %i of %i in %i px -> %s", (scrollTop, scrollHeight, clientHeight, near) => {
    expect(nearBottom({ scrollTop, scrollHeight, clientHeight })).toBe(near);
  });
});
