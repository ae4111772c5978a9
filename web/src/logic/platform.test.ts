import { describe, expect, it } from "vitest";
import { prefersHttpTransport } from "./platform";
import { isCompliant, ownershipText, registrationValid } from "./device";
import { DeviceOwnership } from "../gen/shared/v1/shared_pb";

describe("transport per browser", () => {
  it.each([
    [
      "Safari on macOS",
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Safari/605.1.15",
      true,
    ],
    [
      "Chrome on macOS",
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36",
      false,
    ],
    [
      "Edge on macOS",
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36 Edg/126.0.0.0",
      false,
    ],
    ["Firefox on macOS", "Mozilla/5.0 (Macintosh; Intel Mac OS X 14.5; rv:127.0) Gecko/20100101 Firefox/127.0", false],
    [
      "Chrome on Windows",
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36",
      false,
    ],
    [
      "Safari on iPhone",
      "Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Mobile/15E148 Safari/604.1",
      true,
    ],
  ])("%s", (_name, ua, http) => {
    expect(prefersHttpTransport(ua)).toBe(http);
  });
});

describe("device panel", () => {
  it.each([
    [[], true],
    [[{ compliant: true }, { compliant: true }], true],
    [[{ compliant: true }, { compliant: false }], false],
  ])("policies %j compliant: %s", (policies, compliant) => {
    expect(isCompliant({ policies })).toBe(compliant);
  });

  it.each([
    [DeviceOwnership.OwnershipCorporate, "公司"],
    [DeviceOwnership.OwnershipPersonal, "个人"],
    [DeviceOwnership.OwnershipUnknown, ""],
  ])("ownership %i reads %s", (o, text) => {
    expect(ownershipText(o)).toBe(text);
  });

  it.each([
    [DeviceOwnership.OwnershipCorporate, "A-1", true],
    [DeviceOwnership.OwnershipCorporate, "  ", false],
    [DeviceOwnership.OwnershipPersonal, "", true],
  ])("ownership %i asset %j valid: %s", (o, asset, valid) => {
    expect(registrationValid(o, asset)).toBe(valid);
  });
});
