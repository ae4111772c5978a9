// Diagnostic mode: the client's open tunnelled connections and UDP flows,
// refreshed by the client once a second while this panel is shown, and the
// diagnostics bundle for support.
import { css, FASTElement, html, observable, repeat, when } from "@microsoft/fast-element";
import type { Subscription } from "rxjs";
import type { Connection } from "../gen/dashboard/message_pb";
import { formatAge, formatBytes, formatTarget } from "../logic/connections";
import { resubscribing } from "../logic/retry";
import { dashboard } from "../transport";
import { showFailure } from "./MessageHost";
import { panelStyles } from "./styles";

const row = html<Connection>`
  <tr class="conn">
    <td class="proto">${(c) => c.protocol.toUpperCase()}</td>
    <td class="mono port">${(c) => String(c.clientPort)}</td>
    <td class="mono target">${(c) => formatTarget(c.host, c.port)}</td>
    <td class="route" title="${(c) => c.gateway}">
      ${when(
        (c) => c.isProxy,
        html`<span class="kind proxy">[代理]</span>`,
        html`<span class="kind direct">[直连]</span>`,
      )}
    </td>
    <td class="num up">${(c) => formatBytes(c.bytesUp)}</td>
    <td class="num down">${(c) => formatBytes(c.bytesDown)}</td>
    <td class="num age">${(c) => formatAge(c.age)}</td>
  </tr>
`;

const template = html<Connections>`
  <fluent-accordion expand-mode="multi">
    <fluent-accordion-item block expanded>
      <span slot="heading">连接状态</span>
      <div class="content">
        <div class="toolbar">
          <fluent-button size="small" ?disabled="${(x) => x.downloading}" @click="${(x) => x.download()}"
            >下载诊断包</fluent-button
          >
        </div>
        <div class="table-box">
          <table>
            <thead>
              <tr>
                <th>协议</th>
                <th>本地端口</th>
                <th>目标</th>
                <th>路由</th>
                <th>上行</th>
                <th>下行</th>
                <th>时长</th>
              </tr>
            </thead>
            <tbody>
              ${repeat((x) => x.rows, row)}
            </tbody>
          </table>
          ${when((x) => x.rows.length === 0, html`<div class="empty">暂无连接</div>`)}
        </div>
      </div>
    </fluent-accordion-item>
  </fluent-accordion>
`;

const styles = [
  panelStyles,
  css`
    .table-box {
      max-height: 15rem;
      overflow: auto;
    }
    table {
      width: 100%;
      border-collapse: collapse;
    }
    th,
    td {
      text-align: start;
      padding: 4px 6px;
      border-bottom: var(--strokeWidthThin) solid var(--colorNeutralStroke2);
      white-space: nowrap;
    }
    th {
      font-weight: var(--fontWeightSemibold);
      color: var(--colorNeutralForeground2);
    }
    .mono {
      font-family: var(--fontFamilyMonospace);
    }
    .target {
      white-space: normal;
      overflow-wrap: anywhere;
    }
    .num {
      text-align: end;
      font-variant-numeric: tabular-nums;
    }
    .proxy {
      color: var(--colorPaletteGreenForeground1);
    }
    .direct {
      color: var(--colorNeutralForeground4);
    }
    .empty {
      padding: 6px 8px;
      color: var(--colorNeutralForeground3);
    }
  `,
];

export class Connections extends FASTElement {
  declare rows: Connection[];
  declare downloading: boolean;
  private sub: Subscription | null = null;

  constructor() {
    super();
    this.rows = [];
    this.downloading = false;
  }

  connectedCallback(): void {
    super.connectedCallback();
    this.sub = resubscribing(() => dashboard.getConnections(), showFailure).subscribe((m) => {
      this.rows = m.connections;
    });
  }

  disconnectedCallback(): void {
    super.disconnectedCallback();
    this.sub?.unsubscribe();
    this.sub = null;
  }

  async download(): Promise<void> {
    if (this.downloading) return;
    this.downloading = true;
    try {
      const { blob, fileName } = await dashboard.diagnosticsBundle();
      const url = URL.createObjectURL(blob);
      const a = document.createElement("a");
      a.href = url;
      a.download = fileName;
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 10_000);
    } catch (err) {
      showFailure(err);
    } finally {
      this.downloading = false;
    }
  }
}
observable(Connections.prototype, "rows");
observable(Connections.prototype, "downloading");

Connections.define({ name: "vyr-connections", template, styles });
