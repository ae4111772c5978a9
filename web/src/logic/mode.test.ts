import { describe, expect, it } from "vitest";
import { VpnState } from "../gen/dashboard/message_pb";
import { currentMode, Mode, modeFromSlider, planModeChange, selectorDisabled, signInNeeded } from "./mode";

const { VpnStateOff: off, VpnStateOn: on, VpnStateBusy: busy } = VpnState;

describe("current mode", () => {
  it.each([
    [off, 0, Mode.Off],
    [off, 1, Mode.Proxy],
    [on, 0, Mode.Vpn],
    [on, 1, Mode.Vpn],
    [busy, 0, Mode.Off],
    [busy, 1, Mode.Proxy],
  ])("vpn %i sysProxy %i -> %i", (vpn, sysProxy, mode) => {
    expect(currentMode({ vpn, sysProxy })).toBe(mode);
  });
});

describe("selector disabled and sign-in needed", () => {
  it.each([
    [off, false, false],
    [on, false, false],
    [busy, false, true],
    [off, true, true],
  ])("vpn %i switching %s -> %s", (vpn, switching, disabled) => {
    expect(selectorDisabled({ vpn, sysProxy: 0 }, switching)).toBe(disabled);
  });

  it.each([
    [true, true, false],
    [false, true, true],
    [true, false, true],
    [false, false, true],
  ])("isAuthed %s ok %s -> %s", (isAuthed, ok, needed) => {
    expect(signInNeeded({ isAuthed, ok })).toBe(needed);
  });
});

describe("mode change calls", () => {
  // [vpn, sysProxy, selected, SysProxyToggle, ToggleVpn, information message first]
  it.each([
    [off, 0, Mode.Vpn, true, true, true],
    [off, 0, Mode.Proxy, true, false, false],
    [off, 1, Mode.Off, true, false, false],
    [off, 1, Mode.Vpn, false, true, true],
    [on, 1, Mode.Proxy, false, true, false],
    [on, 1, Mode.Off, true, true, false],
    // VPN on without the system proxy (set from elsewhere): both come right.
    [on, 0, Mode.Proxy, true, true, false],
    [on, 0, Mode.Off, false, true, false],
  ])("vpn %i sysProxy %i to mode %i", (vpn, sysProxy, selected, proxyCall, vpnCall, announce) => {
    expect(planModeChange({ vpn, sysProxy }, selected, false)).toEqual({
      sysProxyToggle: proxyCall,
      toggleVpn: vpnCall,
      announceVpnStart: announce,
    });
  });

  it.each([
    ["the selected mode is current", off, 0, Mode.Off, false],
    ["the selected mode is current (vpn)", on, 1, Mode.Vpn, false],
    ["the vpn is busy", busy, 0, Mode.Vpn, false],
    ["a change is being applied", off, 0, Mode.Vpn, true],
  ])("calls nothing when %s", (_why, vpn, sysProxy, selected, switching) => {
    expect(planModeChange({ vpn, sysProxy }, selected, switching)).toBeNull();
  });
});

describe("slider value", () => {
  it.each([
    ["0", Mode.Off],
    ["1", Mode.Proxy],
    ["2", Mode.Vpn],
    ["0.4", Mode.Off],
    ["1.6", Mode.Vpn],
    [7, Mode.Vpn],
    [-1, Mode.Off],
  ])("%s -> %i", (value, mode) => {
    expect(modeFromSlider(value)).toBe(mode);
  });
});
