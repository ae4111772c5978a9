// The services the user has special access to, loaded when first opened.
import { css, FASTElement, html, observable, repeat } from "@microsoft/fast-element";
import type { ListVisibleServicesRes, VisibleService } from "../gen/dashboard/message_pb";
import { formatTimestamp } from "../logic/format";
import { accessRequestUrl } from "../settings";
import { dashboard } from "../transport";
import { showFailure } from "./MessageHost";
import { panelStyles } from "./styles";
import "./RefreshButton";

const row = html<VisibleService>`
  <tr>
    <td>${(s) => s.name}</td>
    <td class="mono">${(s) => s.hostname}</td>
    <td class="mono">${(s) => s.port}</td>
    <td class="nowrap">${(s) => formatTimestamp(s.endTime)}</td>
  </tr>
`;

const template = html<Services>`
  <fluent-accordion expand-mode="multi" @change="${(x, c) => x.toggled(c.event)}">
    <fluent-accordion-item block>
      <span slot="heading">服务列表</span>
      <div class="content">
        <div class="toolbar">
          <vyr-refresh-button ?loading="${(x) => x.loading}" @refresh="${(x) => x.load()}"></vyr-refresh-button>
        </div>
        <div class="table-box">
          <table>
            <thead>
              <tr>
                <th>名称</th>
                <th>主机</th>
                <th>端口</th>
                <th>失效时间</th>
              </tr>
            </thead>
            <tbody>
              ${repeat((x) => x.items, row)}
            </tbody>
          </table>
        </div>
        <p class="note">
          此处仅展示您拥有的特殊授权服务，其他请在<fluent-link
            href="${() => accessRequestUrl}"
            target="_blank"
            rel="noopener"
            >权限申请</fluent-link
          >中查看
        </p>
      </div>
    </fluent-accordion-item>
  </fluent-accordion>
`;

const styles = [
  panelStyles,
  css`
    .table-box {
      overflow-x: auto;
    }
    table {
      width: 100%;
      border-collapse: collapse;
    }
    th,
    td {
      text-align: start;
      padding: 6px 8px;
      border-bottom: var(--strokeWidthThin) solid var(--colorNeutralStroke2);
    }
    th {
      font-weight: var(--fontWeightSemibold);
      color: var(--colorNeutralForeground2);
    }
    .mono {
      font-family: var(--fontFamilyMonospace);
    }
    .nowrap {
      white-space: nowrap;
    }
    .note {
      margin: 12px 0 0;
      color: var(--colorNeutralForeground3);
    }
  `,
];

export class Services extends FASTElement {
  declare items: VisibleService[];
  declare loading: boolean;
  private loadedOnce = false;

  constructor() {
    super();
    this.items = [];
    this.loading = false;
  }

  toggled(e: Event): void {
    const item = (e.currentTarget as HTMLElement).querySelector("fluent-accordion-item") as
      | (HTMLElement & { expanded: boolean })
      | null;
    if (item?.expanded && !this.loadedOnce) {
      this.loadedOnce = true;
      void this.load();
    }
  }

  async load(): Promise<void> {
    // A load started while one runs is ignored.
    if (this.loading) return;
    this.loading = true;
    try {
      const res: ListVisibleServicesRes = await dashboard.listVisibleServices();
      this.items = res.items;
    } catch (err) {
      showFailure(err);
    } finally {
      this.loading = false;
    }
  }
}
observable(Services.prototype, "items");
observable(Services.prototype, "loading");

Services.define({ name: "vyr-services", template, styles });
