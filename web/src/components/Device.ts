// The device panel: compliance of this machine, and the registration dialog
// that stays open until the controller knows who owns the device.
import { css, FASTElement, html, observable, ref, repeat, when } from "@microsoft/fast-element";
import type { Dialog } from "@fluentui/web-components";
import type { DevicePolicy } from "../gen/client/v1/message_pb";
import type { DeviceStatus } from "../gen/dashboard/message_pb";
import { DeviceOwnership } from "../gen/shared/v1/shared_pb";
import { controllerText, isCompliant, needsRegistration, ownershipText, registrationValid } from "../logic/device";
import { helpUrl } from "../settings";
import { dashboard } from "../transport";
import { showFailure, showMessage } from "./MessageHost";
import { panelStyles } from "./styles";
import "./RefreshButton";

const policyTemplate = html<DevicePolicy>`
  <li class="policy" data-compliant="${(p) => String(p.compliant)}">
    <div class="policy-head">
      <fluent-badge
        size="small"
        shape="circular"
        appearance="filled"
        color="${(p) => (p.compliant ? "success" : "danger")}"
        >${(p) => (p.compliant ? "✓" : "✕")}</fluent-badge
      >
      <span class="policy-name">${(p) => p.name}</span>
    </div>
    ${when(
      (p) => p.explanations.length > 0,
      html<DevicePolicy>`<ul class="explanations">
        ${repeat((p) => p.explanations, html<string>`<li>${(e) => e}</li>`)}
      </ul>`,
    )}
  </li>
`;

const template = html<Device>`
  <fluent-accordion expand-mode="multi">
    <fluent-accordion-item block>
      <span slot="heading" class="heading">
        设备状态
        ${when(
          (x) => x.status !== null,
          html<Device>`<fluent-badge
            class="compliance"
            appearance="tint"
            color="${(x) => (x.compliant ? "success" : "warning")}"
            >${(x) => (x.compliant ? "设备合规" : "设备不完全合规")}</fluent-badge
          >`,
        )}
      </span>
      <div class="content">
        <div class="toolbar">
          <vyr-refresh-button ?loading="${(x) => x.loading}" @refresh="${(x) => x.load()}"></vyr-refresh-button>
        </div>
        <dl class="facts">
          <dt>主机名:</dt>
          <dd class="hostname">${(x) => x.status?.hostname ?? ""}</dd>
          <dt>设备所有权:</dt>
          <dd class="ownership">${(x) => ownershipText(x.status?.ownership)}</dd>
          <dt>控制器:</dt>
          <dd class="controller">${(x) => controllerText(x.status)}</dd>
          <dt>合规性:</dt>
          <dd>
            <ul class="policies">
              ${repeat((x) => x.status?.policies ?? [], policyTemplate)}
            </ul>
          </dd>
        </dl>
      </div>
    </fluent-accordion-item>
  </fluent-accordion>

  <fluent-dialog type="alert" aria-label="设备注册" ${ref("dialog")} @toggle="${(x) => x.keepOpen()}">
    <fluent-dialog-body>
      <span slot="title">设备注册</span>
      <form class="register" @submit="${(x, c) => x.submit(c.event)}">
        <p>该设备尚未注册，请填写以下信息后继续:</p>
        <div class="field">
          <span class="label">主机名:</span>
          <span class="hostname">${(x) => x.status?.hostname ?? ""}</span>
        </div>
        <div class="field">
          <span class="label" id="ownership-label">设备所有权:</span>
          <fluent-radio-group
            name="ownership"
            orientation="horizontal"
            aria-labelledby="ownership-label"
            ?disabled="${(x) => x.submitting}"
            @change="${(x, c) => x.ownershipChosen(c.event)}"
          >
            <fluent-field label-position="after">
              <label slot="label">公司</label>
              <fluent-radio slot="input" value="corporate" checked></fluent-radio>
            </fluent-field>
            <fluent-field label-position="after">
              <label slot="label">个人</label>
              <fluent-radio slot="input" value="personal"></fluent-radio>
            </fluent-field>
          </fluent-radio-group>
        </div>
        <div class="field">
          <label class="label" for="asset">资产编号:</label>
          <fluent-text-input
            id="asset"
            name="assetId"
            class="asset"
            ?required="${(x) => x.corporate}"
            ?disabled="${(x) => !x.corporate || x.submitting}"
            placeholder="${(x) => (x.corporate ? "资产标签贴纸上的编号" : "无需填写")}"
            :value="${(x) => x.assetId}"
            @input="${(x, c) => x.assetTyped(c.event)}"
            ${ref("assetInput")}
          ></fluent-text-input>
        </div>
        <button type="submit" hidden></button>
      </form>
      <div slot="action" class="actions">
        <fluent-link href="${() => helpUrl}" target="_blank" rel="noopener">帮助与反馈</fluent-link>
        <fluent-button appearance="primary" ?disabled="${(x) => x.submitting}" @click="${(x, c) => x.submit(c.event)}"
          >确定</fluent-button
        >
      </div>
    </fluent-dialog-body>
  </fluent-dialog>
`;

const styles = [
  panelStyles,
  css`
    .heading {
      display: inline-flex;
      align-items: center;
      gap: 8px;
    }
    .facts {
      display: grid;
      grid-template-columns: max-content 1fr;
      gap: 8px 12px;
      margin: 0;
    }
    dt {
      color: var(--colorNeutralForeground3);
    }
    dd {
      margin: 0;
    }
    .hostname {
      user-select: all;
      font-family: var(--fontFamilyMonospace);
    }
    .policies,
    .explanations {
      margin: 0;
      padding: 0;
    }
    .policies {
      list-style: none;
      display: grid;
      gap: 8px;
    }
    .policy-head {
      display: flex;
      align-items: center;
      gap: 8px;
    }
    .explanations {
      padding-inline-start: 2.25rem;
      color: var(--colorNeutralForeground2);
    }
    .explanations li {
      white-space: pre-line;
    }
    .register {
      display: grid;
      gap: 12px;
    }
    .register p {
      margin: 0;
    }
    .field {
      display: grid;
      grid-template-columns: 6rem 1fr;
      align-items: center;
      gap: 8px;
    }
    .asset {
      width: 100%;
    }
    .actions {
      display: flex;
      width: 100%;
      align-items: center;
      justify-content: space-between;
      gap: 12px;
    }
  `,
];

export class Device extends FASTElement {
  declare status: DeviceStatus | null;
  declare loading: boolean;
  declare submitting: boolean;
  declare corporate: boolean;
  declare assetId: string;
  dialog!: Dialog;
  assetInput!: HTMLElement & { value: string; reportValidity(): boolean };

  constructor() {
    super();
    this.status = null;
    this.loading = false;
    this.submitting = false;
    this.corporate = true;
    this.assetId = "";
  }

  get compliant(): boolean {
    return this.status !== null && isCompliant(this.status);
  }

  connectedCallback(): void {
    super.connectedCallback();
    void this.load();
  }

  async load(): Promise<void> {
    if (this.loading) return;
    this.loading = true;
    try {
      this.status = await dashboard.getDeviceStatus();
    } catch (err) {
      showFailure(err);
    } finally {
      this.loading = false;
    }
  }

  protected statusChanged(): void {
    if (!this.dialog) return;
    if (needsRegistration(this.status)) {
      if (!this.dialog.dialog?.open) this.dialog.show();
    } else if (this.dialog.dialog?.open) {
      this.dialog.hide();
    }
  }

  /** The dialog has no way out but registering: reopen it if the browser closed it (Escape). */
  keepOpen(): void {
    if (needsRegistration(this.status) && this.dialog.dialog && !this.dialog.dialog.open) {
      queueMicrotask(() => this.statusChanged());
    }
  }

  ownershipChosen(e: Event): void {
    const group = e.currentTarget as HTMLElement & { value: string };
    this.corporate = group.value !== "personal";
  }

  assetTyped(e: Event): void {
    this.assetId = (e.currentTarget as HTMLElement & { value: string }).value;
  }

  async submit(e: Event): Promise<void> {
    e.preventDefault();
    if (this.submitting) return;
    const ownership = this.corporate ? DeviceOwnership.OwnershipCorporate : DeviceOwnership.OwnershipPersonal;
    if (!registrationValid(ownership, this.assetId)) {
      this.assetInput.reportValidity();
      return;
    }
    this.submitting = true;
    try {
      await dashboard.registerDevice(ownership, this.assetId);
      await this.load();
      showMessage("success", "设备注册成功");
    } catch (err) {
      showFailure(err);
    } finally {
      this.submitting = false;
    }
  }
}
observable(Device.prototype, "status");
observable(Device.prototype, "loading");
observable(Device.prototype, "submitting");
observable(Device.prototype, "corporate");
observable(Device.prototype, "assetId");

Device.define({ name: "vyr-device", template, styles });
