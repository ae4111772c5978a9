// The whole page: header, the view for the current connection and sign-in
// state, footer, and the status and connection streams behind them.
import { create } from "@bufbuild/protobuf";
import { css, FASTElement, html, observable, repeat, Updates, when } from "@microsoft/fast-element";
import type { Subscription } from "rxjs";
import { type ConnectionInfoRes, type State, StateSchema, VpnState } from "../gen/dashboard/message_pb";
import { formatSpeed, latencyMs } from "../logic/format";
import { currentMode, Mode, modeFromSlider, modes, planModeChange, selectorDisabled, signInNeeded } from "../logic/mode";
import { explain, type Reason } from "../logic/reasons";
import { resubscribing } from "../logic/retry";
import { accessRequestUrl, helpUrl } from "../settings";
import { dashboard } from "../transport";
import { messages, showFailure, showMessage } from "./MessageHost";
import { rawText } from "./styles";
import "./Connections";
import "./Device";
import "./Login";
import "./MessageHost";
import "./Routes";
import "./Services";

/** A missing logo leaves its space empty rather than showing a broken picture. */
export function hideBrokenImage(e: Event): void {
  (e.currentTarget as HTMLElement).style.display = "none";
}

export const initialState = (): State =>
  create(StateSchema, {
    ok: false,
    isAuthed: false,
    port: 0,
    msg: "请稍候",
    userName: "",
    userAvatar: "",
    vpn: VpnState.VpnStateBusy,
    sysProxy: 0,
    version: "",
  });

const header = html<App>`
  <header>
    <div class="brand">
      <img src="/favicon.ico" width="28" height="28" alt="" @error="${(_x, c) => hideBrokenImage(c.event)}" />
      <span class="name">翎渡</span>
      <span class="sep">|</span>
      <span class="tagline">安全访问隧道</span>
    </div>
    ${when(
      (x) => x.connected,
      html<App>`<div class="user">
        ${when(
          (x) => x.state.userAvatar !== "",
          html<App>`<img class="avatar" src="${(x) => x.state.userAvatar}" width="28" height="28" alt="" />`,
        )}
        <span class="user-name">${(x) => x.state.userName}</span>
        ${when(
          (x) => x.signInNeeded,
          html<App>`<fluent-button appearance="primary" size="small" @click="${(x) => x.login()}">登录</fluent-button>`,
        )}
      </div>`,
    )}
  </header>
`;

const footer = html<App>`
  <footer>
    <div class="left">
      <fluent-link href="${() => helpUrl}" target="_blank" rel="noopener">帮助与反馈</fluent-link>
      ${when(
        (x) => x.state.version !== "",
        html<App>`<span class="version" @click="${(x, c) => x.versionClicked(c.event as MouseEvent)}"
          >v${(x) => x.state.version}</span
        >`,
      )}
    </div>
    ${when(
      (x) => x.connectionInfo?.Latency !== undefined,
      html<App>`<div class="metrics">
        <span id="latency">🕒 ${(x) => latencyMs(x.connectionInfo!.Latency!)} ms</span>
        <fluent-tooltip anchor="latency" positioning="above">延迟</fluent-tooltip>
        <span id="upload">🔼 ${(x) => formatSpeed(x.connectionInfo!.UploadSpeed)}</span>
        <fluent-tooltip anchor="upload" positioning="above">上传速度</fluent-tooltip>
        <span id="download">🔽 ${(x) => formatSpeed(x.connectionInfo!.DownloadSpeed)}</span>
        <fluent-tooltip anchor="download" positioning="above">下载速度</fluent-tooltip>
      </div>`,
    )}
  </footer>
`;

const modeName = html<(typeof modes)[number], App>`
  <div class="mode">
    <span
      id="mode-${(m) => m.mode}"
      class="mode-name ${(m, c) => (c.parent.selectedMode === m.mode ? "selected" : "")}"
      @click="${(m, c) => c.parent.modeClicked(m.mode)}"
      >${(m) => m.name}</span
    >
    <fluent-tooltip anchor="mode-${(m) => m.mode}" positioning="below">${(m) => m.tooltip}</fluent-tooltip>
  </div>
`;

const mainView = html<App>`
  <section class="main">
    <div class="status-row">
      <div class="status">
        <div class="status-title ${(x) => (x.state.ok ? "ok" : "bad")}">${(x) => (x.state.ok ? "已启动" : "状态异常")}</div>
        <div class="status-msg">
          ${(x) => x.state.msg}${(x) => (x.state.port !== 0 ? `(127.0.0.1:${x.state.port})` : "")}
        </div>
        ${when(
          (x) => x.reason.text !== "",
          html<App>`<div class="status-reason">原因：${(x) => x.reason.text}</div>
            ${when((x) => x.reason.raw !== "", html<App>`<div class="status-raw">${(x) => x.reason.raw}</div>`)}`,
        )}
        ${when(
          (x) => x.state.downGateways.length > 0,
          html<App>`<div class="down-gateways">
            暂时无法连接的网关：<span class="gateways">${(x) => x.state.downGateways.join("、")}</span>
          </div>`,
        )}
      </div>
      <div class="selector ${(x) => (x.disabled ? "disabled" : "")}" ?inert="${(x) => x.disabled}">
        <fluent-slider
          min="0"
          max="2"
          step="1"
          size="medium"
          aria-label="网络模式"
          :value="${(x) => String(x.selectedMode)}"
          ?disabled="${(x) => x.disabled}"
          @change="${(x, c) => x.sliderMoved(c.event)}"
        ></fluent-slider>
        <div class="mode-names">${repeat(() => modes, modeName)}</div>
      </div>
    </div>
    <nav class="links">
      <fluent-link href="${() => helpUrl}" target="_blank" rel="noopener">使用说明</fluent-link>
      <fluent-link href="${() => accessRequestUrl}" target="_blank" rel="noopener">权限申请</fluent-link>
    </nav>
    <vyr-device></vyr-device>
    <vyr-services></vyr-services>
    ${when(
      (x) => x.diagnostic,
      html`<div class="diagnostics"><vyr-routes></vyr-routes><vyr-connections></vyr-connections></div>`,
    )}
  </section>
`;

const waitingView = html<App>`
  <section class="waiting">
    <div>连接中，请稍候...</div>
    <fluent-spinner size="medium"></fluent-spinner>
    ${when((x) => x.everFailed, html<App>`<div class="waiting-status">${(x) => x.state.msg}</div>`)}
  </section>
`;

const template = html<App>`
  ${header}
  <main>
    ${when((x) => !x.connected, waitingView)}
    ${when(
      (x) => x.connected && !x.state.isAuthed,
      html<App>`<vyr-login :reason="${(x) => x.reason}" @login="${(x) => x.login()}"></vyr-login>`,
    )}
    ${when((x) => x.connected && x.state.isAuthed, mainView)}
  </main>
  ${footer}
  <vyr-message-host></vyr-message-host>
`;

const styles = css`
  :host {
    display: flex;
    flex-direction: column;
    min-height: 100vh;
    font-family: var(--fontFamilyBase);
    font-size: var(--fontSizeBase300);
    line-height: var(--lineHeightBase300);
    color: var(--colorNeutralForeground1);
    background: var(--colorNeutralBackground2);
  }
  header {
    position: fixed;
    inset: 0 0 auto 0;
    height: 48px;
    z-index: 10;
    display: flex;
    align-items: center;
    justify-content: space-between;
    padding: 0 16px;
    background: var(--colorNeutralBackground1);
    border-bottom: var(--strokeWidthThin) solid var(--colorNeutralStroke2);
    box-sizing: border-box;
  }
  .brand,
  .user {
    display: flex;
    align-items: center;
    gap: 8px;
  }
  .brand .name {
    font-weight: var(--fontWeightSemibold);
    font-size: var(--fontSizeBase400);
  }
  .brand .sep,
  .brand .tagline {
    color: var(--colorNeutralForeground3);
  }
  .avatar {
    width: 28px;
    height: 28px;
    border-radius: var(--borderRadiusCircular);
    object-fit: cover;
  }
  main {
    flex: 1;
    width: 100%;
    max-width: 48rem;
    margin: 0 auto;
    padding: 64px 16px 16px;
    box-sizing: border-box;
  }
  .waiting {
    display: flex;
    flex-direction: column;
    align-items: center;
    gap: 16px;
    padding-top: 96px;
    color: var(--colorNeutralForeground2);
    animation: appear 0.3s ease-in 0.75s both;
  }
  .waiting-status {
    color: var(--colorPaletteRedForeground1);
  }
  @keyframes appear {
    from {
      opacity: 0;
    }
    to {
      opacity: 1;
    }
  }
  .main {
    display: flex;
    flex-direction: column;
    gap: 16px;
  }
  /* The route list and the connection table side by side where the window
     is wide enough, one above the other where it is not. */
  .diagnostics {
    display: grid;
    grid-template-columns: repeat(auto-fit, minmax(380px, 1fr));
    gap: 16px;
    align-items: start;
  }
  .status-row {
    display: flex;
    flex-wrap: wrap;
    align-items: center;
    justify-content: space-between;
    gap: 16px;
    padding: 20px;
    background: var(--colorNeutralBackground1);
    border: var(--strokeWidthThin) solid var(--colorNeutralStroke2);
    border-radius: var(--borderRadiusLarge);
  }
  .status-title {
    font-size: var(--fontSizeBase500);
    line-height: var(--lineHeightBase500);
    font-weight: var(--fontWeightSemibold);
  }
  .status-title.ok {
    color: var(--colorPaletteGreenForeground1);
  }
  .status-title.bad {
    color: var(--colorPaletteRedForeground1);
  }
  .status-msg {
    color: var(--colorNeutralForeground2);
  }
  .status-reason {
    margin-top: 4px;
    color: var(--colorPaletteRedForeground1);
  }
  .status-raw {
    ${rawText}
  }
  .down-gateways {
    margin-top: 4px;
    color: var(--colorStatusWarningForeground1);
  }
  .down-gateways .gateways {
    font-family: var(--fontFamilyMonospace);
  }
  .selector {
    width: 18rem;
    max-width: 100%;
  }
  .selector fluent-slider {
    width: 100%;
  }
  .selector.disabled {
    opacity: 0.5;
  }
  .mode-names {
    display: grid;
    grid-template-columns: 1fr 1fr 1fr;
  }
  .mode-name {
    cursor: pointer;
    color: var(--colorNeutralForeground3);
    user-select: none;
  }
  .mode:nth-child(1) {
    justify-self: start;
  }
  .mode:nth-child(2) {
    justify-self: center;
  }
  .mode:nth-child(3) {
    justify-self: end;
  }
  .mode-name.selected {
    color: var(--colorNeutralForeground1);
    font-weight: var(--fontWeightBold);
  }
  .links {
    display: flex;
    gap: 16px;
  }
  footer {
    display: flex;
    justify-content: space-between;
    align-items: center;
    flex-wrap: wrap;
    gap: 8px;
    padding: 8px 16px;
    color: var(--colorNeutralForeground3);
    border-top: var(--strokeWidthThin) solid var(--colorNeutralStroke2);
    background: var(--colorNeutralBackground1);
  }
  footer .left,
  .metrics {
    display: flex;
    align-items: center;
    gap: 16px;
  }
  .version {
    user-select: none;
    cursor: default;
  }
  .metrics span {
    font-variant-numeric: tabular-nums;
  }
`;

export class App extends FASTElement {
  declare state: State;
  declare connected: boolean;
  declare everFailed: boolean;
  declare connectionInfo: ConnectionInfoRes | null;
  declare selectedMode: Mode;
  declare switching: boolean;
  declare diagnostic: boolean;

  private subs: Subscription[] = [];
  private firstState = true;
  private readonly release = () => void this.applyModeChange();

  constructor() {
    super();
    this.state = initialState();
    this.connected = false;
    this.everFailed = false;
    this.connectionInfo = null;
    this.selectedMode = Mode.Off;
    this.switching = false;
    this.diagnostic = false;
  }

  get signInNeeded(): boolean {
    return signInNeeded(this.state);
  }

  /** Why the client has its status, as the user reads it. */
  get reason(): Reason {
    return explain(this.state.detail);
  }

  get disabled(): boolean {
    return selectorDisabled(this.state, this.switching);
  }

  connectedCallback(): void {
    super.connectedCallback();
    for (const type of ["mouseup", "touchend", "touchcancel"]) window.addEventListener(type, this.release);
    this.subs.push(
      resubscribing(
        () => dashboard.getState(),
        (err) => this.stateFailed(err),
      ).subscribe((s) => this.stateArrived(s)),
      resubscribing(() => dashboard.getConnectionInfo(), showFailure).subscribe((info) => {
        this.connectionInfo = info;
      }),
    );
  }

  disconnectedCallback(): void {
    super.disconnectedCallback();
    for (const type of ["mouseup", "touchend", "touchcancel"]) window.removeEventListener(type, this.release);
    this.subs.forEach((s) => s.unsubscribe());
    this.subs = [];
  }

  private stateArrived(s: State): void {
    const wasSignedIn = !signInNeeded(this.state);
    this.connected = true;
    if (!wasSignedIn && !signInNeeded(s)) messages.dismiss();
    this.state = s;
    if (s.message) showMessage(s.message.type, s.message.message);
    if (this.firstState) {
      this.firstState = false;
      Updates.enqueue(() => this.handleQuery());
    }
  }

  private stateFailed(err: unknown): void {
    this.connected = false;
    this.everFailed = true;
    this.state = { ...this.state, ok: false, msg: "无法连接到客户端" };
    showFailure(err);
    // Only a window that a script opened can be closed; for others this does nothing.
    window.close();
  }

  private handleQuery(): void {
    if (location.search === "") return;
    const params = new URLSearchParams(location.search);
    history.replaceState(history.state, "", location.pathname);
    if (params.has("login") && this.signInNeeded) void this.login();
  }

  protected stateChanged(): void {
    if (!this.switching) this.selectedMode = currentMode(this.state);
  }

  protected switchingChanged(): void {
    if (!this.switching && this.state) this.selectedMode = currentMode(this.state);
  }

  async login(): Promise<void> {
    if (!this.signInNeeded) return;
    try {
      const res = await dashboard.login();
      if (res.message !== "") showMessage("attention", res.message);
    } catch (err) {
      showFailure(err);
    }
  }

  sliderMoved(e: Event): void {
    const value = (e.currentTarget as HTMLElement & { value: string }).value;
    if (!this.disabled) this.selectedMode = modeFromSlider(value);
  }

  modeClicked(mode: Mode): void {
    if (this.disabled) return;
    this.selectedMode = mode;
    void this.applyModeChange();
  }

  async applyModeChange(): Promise<void> {
    const plan = planModeChange(this.state, this.selectedMode, this.switching);
    if (plan === null) return;
    this.switching = true;
    const calls: Promise<void>[] = [];
    if (plan.sysProxyToggle) calls.push(dashboard.sysProxyToggle());
    if (plan.toggleVpn) {
      if (plan.announceVpnStart) showMessage("information", "全局安全网络环境启动中，请稍候...");
      calls.push(dashboard.toggleVpn());
    }
    const results = await Promise.allSettled(calls);
    const failures = results.filter((r): r is PromiseRejectedResult => r.status === "rejected");
    if (failures.length === 0) showMessage("success", "操作成功");
    else failures.forEach((f) => showFailure(f.reason));
    setTimeout(() => {
      this.switching = false;
    }, 100);
  }

  versionClicked(e: MouseEvent): void {
    if (e.detail < 4 || this.diagnostic) return;
    this.diagnostic = true;
    showMessage("attention", "诊断模式已启用");
  }
}
for (const name of ["state", "connected", "everFailed", "connectionInfo", "selectedMode", "switching", "diagnostic"]) {
  observable(App.prototype, name);
}

App.define({ name: "vyr-app", template, styles });
