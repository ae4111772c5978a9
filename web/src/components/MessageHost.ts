// The one message shown at a time, centred near the top above everything.
import { css, FASTElement, html, observable, when } from "@microsoft/fast-element";
import { failureText, MessageQueue, messageIntent, type ShownMessage } from "../logic/messages";
import { explain } from "../logic/reasons";
import { rawText } from "./styles";

const hosts = new Set<MessageHost>();
export const messages = new MessageQueue((m) => hosts.forEach((h) => (h.current = m)));

export function showMessage(type: string, text: string, duration?: number): void {
  messages.show(type, text, duration);
}

/** A failed call, as the user sees it. */
export function showFailure(err: unknown): void {
  showMessage("critical", failureText(err));
}

const dismissIcon = html`<svg width="16" height="16" viewBox="0 0 20 20" aria-hidden="true">
  <path
    fill="currentColor"
    d="m4.09 4.22.06-.07a.5.5 0 0 1 .63-.06l.07.06L10 9.29l5.15-5.14a.5.5 0 0 1 .63-.06l.07.06c.18.17.2.44.06.63l-.06.07L10.71 10l5.14 5.15c.18.17.2.44.06.63l-.06.07a.5.5 0 0 1-.63.06l-.07-.06L10 10.71l-5.15 5.14a.5.5 0 0 1-.63.06l-.07-.06a.5.5 0 0 1-.06-.63l.06-.07L9.29 10 4.15 4.85a.5.5 0 0 1-.06-.63l.06-.07-.06.07Z"
  />
</svg>`;

const template = html<MessageHost>`
  ${when(
    (x) => x.current !== null,
    html<MessageHost>`
      <fluent-message-bar
        class="bar"
        layout="${(x) => (x.shown.raw !== "" || x.shown.text.includes("\n") || x.shown.text.length > 40 ? "multiline" : "singleline")}"
        intent="${(x) => messageIntent(x.current?.type ?? "")}"
        data-type="${(x) => x.current?.type}"
        role="status"
      >
        <span class="text">${(x) => x.shown.text}</span>
        ${when((x) => x.shown.raw !== "", html<MessageHost>`<span class="raw">${(x) => x.shown.raw}</span>`)}
        <fluent-button
          slot="dismiss"
          appearance="transparent"
          icon-only
          size="small"
          aria-label="关闭"
          @click="${() => messages.dismiss()}"
          >${dismissIcon}</fluent-button
        >
      </fluent-message-bar>
    `,
  )}
`;

const styles = css`
  :host {
    position: fixed;
    top: 56px;
    left: 50%;
    transform: translateX(-50%);
    z-index: 1000;
    width: max-content;
    max-width: min(36rem, calc(100vw - 2rem));
  }
  .bar {
    box-shadow: var(--shadow16);
  }
  .text {
    white-space: pre-line;
    overflow-wrap: anywhere;
  }
  .raw {
    display: block;
    margin-top: 2px;
    ${rawText}
  }
`;

export class MessageHost extends FASTElement {
  declare current: ShownMessage | null;

  constructor() {
    super();
    this.current = messages.current;
  }

  /** The message as the user reads it, with the client's English when it was translated. */
  get shown(): { text: string; raw: string } {
    return this.current === null ? { text: "", raw: "" } : explain(this.current.text);
  }

  connectedCallback(): void {
    super.connectedCallback();
    hosts.add(this);
    this.current = messages.current;
  }

  disconnectedCallback(): void {
    super.disconnectedCallback();
    hosts.delete(this);
  }
}
observable(MessageHost.prototype, "current");

MessageHost.define({ name: "vyr-message-host", template, styles });
