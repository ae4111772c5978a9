// What the mode selector shows and what a mode change asks of the client.
import { VpnState } from "../gen/dashboard/message_pb";

export enum Mode {
  Off = 0,
  Proxy = 1,
  Vpn = 2,
}

export const modes: ReadonlyArray<{ mode: Mode; name: string; tooltip: string }> = [
  { mode: Mode.Off, name: "关闭模式", tooltip: "不改变系统网络设置，需手动配置应用的代理设置" },
  { mode: Mode.Proxy, name: "代理模式", tooltip: "配置系统代理，支持系统代理的应用会通过翎渡访问网络" },
  { mode: Mode.Vpn, name: "全局模式", tooltip: "配置全局VPN，所有应用都会通过翎渡访问网络" },
];

/** The part of a State the selector reads. */
export interface ModeState {
  vpn: VpnState;
  sysProxy: number;
}

export function currentMode(s: ModeState): Mode {
  if (s.vpn === VpnState.VpnStateOn) return Mode.Vpn;
  if (s.sysProxy !== 0) return Mode.Proxy;
  return Mode.Off;
}

export function selectorDisabled(s: ModeState, switching: boolean): boolean {
  return switching || s.vpn === VpnState.VpnStateBusy;
}

export function signInNeeded(s: { isAuthed: boolean; ok: boolean }): boolean {
  return !s.isAuthed || !s.ok;
}

/** The calls that bring the client from its state to the selected mode. */
export interface ModeChangePlan {
  sysProxyToggle: boolean;
  toggleVpn: boolean;
  /** Starting the VPN takes a while: tell the user first. */
  announceVpnStart: boolean;
}

/** Null when nothing is to be done: the mode is already current or the selector is disabled. */
export function planModeChange(s: ModeState, selected: Mode, switching: boolean): ModeChangePlan | null {
  if (selected === currentMode(s) || selectorDisabled(s, switching)) return null;
  const wantProxy = selected === Mode.Proxy || selected === Mode.Vpn;
  const wantVpn = selected === Mode.Vpn ? VpnState.VpnStateOn : VpnState.VpnStateOff;
  const toggleVpn = s.vpn !== wantVpn;
  return {
    sysProxyToggle: (s.sysProxy !== 0) !== wantProxy,
    toggleVpn,
    announceVpnStart: toggleVpn && s.vpn === VpnState.VpnStateOff,
  };
}

/** The slider's value to a mode; the slider reports text. */
export function modeFromSlider(value: string | number): Mode {
  const n = Math.round(Number(value));
  return n <= 0 ? Mode.Off : n >= 2 ? Mode.Vpn : Mode.Proxy;
}
