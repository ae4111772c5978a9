// The sign-in view: shown while the client runs but nobody is signed in. It
// says why the last sign-in did not work and offers the way to try again.
import { css, FASTElement, html, observable, when } from "@microsoft/fast-element";
import type { Reason } from "../logic/reasons";
import { rawText } from "./styles";

const template = html<Login>`
  <img
    class="logo"
    src="/favicon.ico"
    width="64"
    height="64"
    alt=""
    @error="${(_x, c) => ((c.event.currentTarget as HTMLElement).style.display = "none")}"
  />
  <h1>翎 渡</h1>
  <p>安全访问隧道</p>
  ${when(
    (x) => x.reason.text !== "",
    html<Login>`<div class="reason" role="alert">
      <div class="reason-text">${(x) => x.reason.text}</div>
      ${when((x) => x.reason.raw !== "", html<Login>`<div class="reason-raw">${(x) => x.reason.raw}</div>`)}
    </div>`,
  )}
  <fluent-button class="sign-in" appearance="primary" size="large" @click="${(x) => x.$emit("login")}">登录</fluent-button>
`;

const styles = css`
  :host {
    display: flex;
    flex-direction: column;
    align-items: center;
    justify-content: center;
    gap: 8px;
    padding: 48px 16px;
    font-family: var(--fontFamilyBase);
    color: var(--colorNeutralForeground1);
  }
  .logo {
    width: 64px;
    height: 64px;
  }
  h1 {
    margin: 8px 0 0;
    font-size: var(--fontSizeHero800);
    line-height: var(--lineHeightHero800);
    font-weight: var(--fontWeightSemibold);
    letter-spacing: 0.1em;
  }
  p {
    margin: 0;
    font-size: var(--fontSizeBase400);
    color: var(--colorNeutralForeground3);
  }
  .reason {
    margin-top: 16px;
    max-width: 32rem;
    padding: 12px 16px;
    border-radius: var(--borderRadiusMedium);
    background: var(--colorStatusDangerBackground1);
    border: var(--strokeWidthThin) solid var(--colorStatusDangerBorder1);
    text-align: center;
  }
  .reason-text {
    color: var(--colorStatusDangerForeground1);
  }
  .reason-raw {
    margin-top: 4px;
    ${rawText}
  }
  .sign-in {
    margin-top: 24px;
    min-width: 12rem;
  }
`;

export class Login extends FASTElement {
  /** Why the client is not signed in; empty when there is nothing to say. */
  declare reason: Reason;

  constructor() {
    super();
    this.reason = { text: "", raw: "" };
  }
}
observable(Login.prototype, "reason");

Login.define({ name: "vyr-login", template, styles });
