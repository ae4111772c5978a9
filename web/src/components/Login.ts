// The sign-in view: shown while the client runs but nobody is signed in.
import { css, FASTElement, html } from "@microsoft/fast-element";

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
`;

export class Login extends FASTElement {}

Login.define({ name: "vyr-login", template, styles });
