// The panels' reload button: disabled and spinning while its panel loads.
// Fires "refresh" when pressed.
import { attr, css, FASTElement, html, when } from "@microsoft/fast-element";

const refreshIcon = html`<svg width="20" height="20" viewBox="0 0 20 20" aria-hidden="true">
  <path
    fill="currentColor"
    d="M3.07 9.05a7 7 0 0 1 12.55-3.22l.13.18V3.5a.5.5 0 0 1 .41-.5h.09a.5.5 0 0 1 .5.41V7.5a.5.5 0 0 1-.41.5H12.5a.5.5 0 0 1-.09-1h2.6a6 6 0 1 0 .97 3.64.5.5 0 0 1 1 .08A7 7 0 1 1 3.07 9.05Z"
  />
</svg>`;

let nextId = 0;

const template = html<RefreshButton>`
  <fluent-button
    id="${(x) => x.buttonId}"
    appearance="subtle"
    icon-only
    size="small"
    aria-label="刷新"
    ?disabled="${(x) => x.loading}"
    @click="${(x, c) => x.press(c.event)}"
  >
    ${when((x) => x.loading, html`<fluent-spinner size="extra-tiny" aria-label="加载中"></fluent-spinner>`)}
    ${when((x) => !x.loading, refreshIcon)}
  </fluent-button>
  <fluent-tooltip anchor="${(x) => x.buttonId}" positioning="above">刷新</fluent-tooltip>
`;

const styles = css`
  :host {
    display: inline-flex;
  }
`;

export class RefreshButton extends FASTElement {
  declare loading: boolean;
  readonly buttonId = `refresh-${nextId++}`;

  constructor() {
    super();
    this.loading = false;
  }

  press(e: Event): void {
    // The button sits in expander headings: pressing it must not toggle them.
    e.stopPropagation();
    if (!this.loading) this.$emit("refresh");
  }
}
attr({ mode: "boolean" })(RefreshButton.prototype, "loading");

RefreshButton.define({ name: "vyr-refresh-button", template, styles });
