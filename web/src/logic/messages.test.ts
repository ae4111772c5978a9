import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { failureText, MessageQueue, messageDuration, type ShownMessage } from "./messages";

describe("message host timing", () => {
  let seen: (ShownMessage | null)[];
  let q: MessageQueue;
  beforeEach(() => {
    vi.useFakeTimers();
    seen = [];
    q = new MessageQueue((m) => seen.push(m));
  });
  afterEach(() => vi.useRealTimers());

  it.each([
    ["critical", 10_000],
    ["attention", 5_000],
    ["success", 5_000],
    ["information", 5_000],
    ["caution", 5_000],
  ])("a %s message goes after %i ms", (type, ms) => {
    expect(messageDuration(type)).toBe(ms);
    q.show(type, "text");
    vi.advanceTimersByTime(ms - 1);
    expect(q.current?.type).toBe(type);
    vi.advanceTimersByTime(1);
    expect(q.current).toBeNull();
  });

  it("shows one message at a time, and a replaced one's timer does not end the newer one", () => {
    q.show("success", "first");
    vi.advanceTimersByTime(4_000);
    q.show("critical", "second");
    expect(q.current?.text).toBe("second");
    vi.advanceTimersByTime(5_000); // past the first message's end
    expect(q.current?.text).toBe("second");
    vi.advanceTimersByTime(5_000);
    expect(q.current).toBeNull();
    expect(seen.map((m) => m?.text ?? null)).toEqual(["first", "second", null]);
  });

  it("closes on request and a given duration wins over the type's", () => {
    q.show("attention", "a", 1_000);
    vi.advanceTimersByTime(1_000);
    expect(q.current).toBeNull();
    q.show("critical", "b");
    q.dismiss();
    expect(q.current).toBeNull();
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("failure text", () => {
  class Failure extends Error {
    constructor(name: string, message: string) {
      super(message);
      this.name = name;
    }
  }
  it.each([
    [new Failure("FailedPrecondition", "VPN切换中，请稍后再试"), "VPN切换中，请稍后再试"],
    [new Failure("Unknown", ""), "请求失败: Unknown"],
    ["boom", "请求失败: boom"],
  ])("%s -> %s", (err, text) => {
    expect(failureText(err)).toBe(text);
  });
});
