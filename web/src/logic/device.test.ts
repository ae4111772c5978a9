import { describe, expect, it } from "vitest";
import { controllerText } from "./device";

describe("controllerText", () => {
  it.each([
    ["ctl.corp:3002", "managed", "ctl.corp:3002（管理员配置）"],
    ["127.0.0.1:3002", "command line", "127.0.0.1:3002（命令行参数）"],
    ["default:3002", "built-in", "default:3002（内置默认）"],
    ["newer:1", "somewhere new", "newer:1"],
    ["", "managed", ""],
  ])("%s from %s", (addr, source, want) => {
    expect(controllerText({ controllerAddr: addr, controllerSource: source })).toBe(want);
  });
  it("shows nothing before the status arrives", () => {
    expect(controllerText(null)).toBe("");
  });
});
