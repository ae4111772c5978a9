// Diagnostic mode: the names the router resolves, newest last.
import { css, FASTElement, html, observable, ref, repeat, Updates, when } from "@microsoft/fast-element";
import type { Subscription } from "rxjs";
import type { Route } from "../gen/dashboard/message_pb";
import { formatTimestamp } from "../logic/format";
import { resubscribing } from "../logic/retry";
import { appendRoutes, nearBottom } from "../logic/routes";
import { dashboard } from "../transport";
import { showFailure } from "./MessageHost";
import { panelStyles } from "./styles";

const row = html<Route>`
  <li class="route">
    ${when(
      (r) => r.isProxy,
      html`<span class="kind proxy">[代理]</span>`,
      html`<span class="kind direct">[直连]</span>`,
    )}
    <span class="host">${(r) => r.hostname}</span>
    <span class="time">${(r) => formatTimestamp(r.createTime)}</span>
  </li>
`;

const template = html<Routes>`
  <fluent-accordion expand-mode="multi">
    <fluent-accordion-item block expanded>
      <span slot="heading">路由状态</span>
      <div class="content">
        <div class="list" ${ref("box")}>
          ${when((x) => x.routes.length === 0, html`<div class="empty">暂无记录</div>`)}
          <ul>
            ${repeat((x) => x.routes, row)}
          </ul>
        </div>
      </div>
    </fluent-accordion-item>
  </fluent-accordion>
`;

const styles = [
  panelStyles,
  css`
    .list {
      height: 15rem;
      min-height: 4rem;
      overflow: auto;
      resize: vertical;
      border: var(--strokeWidthThin) solid var(--colorNeutralStroke2);
      border-radius: var(--borderRadiusMedium);
      background: var(--colorNeutralBackground2);
      padding: 6px 10px;
    }
    ul {
      list-style: none;
      margin: 0;
      padding: 0;
    }
    .route {
      display: flex;
      gap: 8px;
      align-items: baseline;
      line-height: 1.6;
    }
    .proxy {
      color: var(--colorPaletteGreenForeground1);
    }
    .direct {
      color: var(--colorNeutralForeground4);
    }
    .host {
      font-family: var(--fontFamilyMonospace);
      overflow-wrap: anywhere;
      flex: 1;
    }
    .time {
      color: var(--colorNeutralForeground3);
      white-space: nowrap;
      font-variant-numeric: tabular-nums;
    }
    .empty {
      color: var(--colorNeutralForeground3);
    }
  `,
];

export class Routes extends FASTElement {
  declare routes: Route[];
  box!: HTMLElement;
  private sub: Subscription | null = null;

  constructor() {
    super();
    this.routes = [];
  }

  connectedCallback(): void {
    super.connectedCallback();
    this.sub = resubscribing(() => dashboard.getRoutes(), showFailure).subscribe((m) => this.add(m.routes));
  }

  disconnectedCallback(): void {
    super.disconnectedCallback();
    this.sub?.unsubscribe();
    this.sub = null;
  }

  private add(batch: Route[]): void {
    const follow = this.box ? nearBottom(this.box) : true;
    this.routes = appendRoutes(this.routes, batch);
    if (follow) {
      Updates.enqueue(() => {
        this.box.scrollTop = this.box.scrollHeight;
      });
    }
  }
}
observable(Routes.prototype, "routes");

Routes.define({ name: "vyr-routes", template, styles });
