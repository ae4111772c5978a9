import { describe, expect, it } from "vitest";
import { hashWithoutKey, keyFromHash, takeKey } from "./key";

describe("key in the fragment", () => {
  it.each([
    ["#k=abc-_9", "abc-_9", ""],
    ["k=abc", "abc", ""],
    ["#x=1&k=abc", "abc", "#x=1"],
    ["#k=", null, ""],
    ["", null, ""],
    ["#other", null, "#other="],
  ])("%s gives %s and leaves %s", (hash, key, rest) => {
    expect(keyFromHash(hash)).toBe(key);
    expect(hashWithoutKey(hash)).toBe(rest);
  });
});

class MemoryStore {
  items = new Map<string, string>();
  getItem(n: string) {
    return this.items.get(n) ?? null;
  }
  setItem(n: string, v: string) {
    this.items.set(n, v);
  }
}

describe("taking the key", () => {
  it("takes it from the address, hides it and keeps it for the tab", () => {
    const store = new MemoryStore();
    const urls: string[] = [];
    const key = takeKey({ pathname: "/", search: "?login", hash: "#k=secret" }, store, (u) => urls.push(u));
    expect(key).toBe("secret");
    expect(urls).toEqual(["/?login"]);
    // A reload of the tab finds it without the fragment.
    expect(takeKey({ pathname: "/", search: "", hash: "" }, store, (u) => urls.push(u))).toBe("secret");
    expect(urls).toHaveLength(1);
  });

  it("a newer key replaces the kept one", () => {
    const store = new MemoryStore();
    takeKey({ pathname: "/", search: "", hash: "#k=old" }, store, () => {});
    expect(takeKey({ pathname: "/", search: "", hash: "#k=new" }, store, () => {})).toBe("new");
  });

  it("works without storage and with storage that throws", () => {
    expect(takeKey({ pathname: "/", search: "", hash: "#k=s" }, undefined, () => {})).toBe("s");
    const broken = {
      getItem(): string | null {
        throw new Error("denied");
      },
      setItem() {
        throw new Error("denied");
      },
    };
    expect(takeKey({ pathname: "/", search: "", hash: "#k=s" }, broken, () => {})).toBe("s");
    expect(takeKey({ pathname: "/", search: "", hash: "" }, broken, () => {})).toBe("");
  });
});
