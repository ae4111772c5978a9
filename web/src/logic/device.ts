// Texts and rules of the device panel and its registration dialog.
import { DeviceOwnership } from "../gen/shared/v1/shared_pb";

export function isCompliant(status: { policies: ReadonlyArray<{ compliant: boolean }> }): boolean {
  return status.policies.every((p) => p.compliant);
}

export function ownershipText(o: DeviceOwnership | undefined): string {
  switch (o) {
    case DeviceOwnership.OwnershipCorporate:
      return "公司";
    case DeviceOwnership.OwnershipPersonal:
      return "个人";
    default:
      return "";
  }
}

export function needsRegistration(status: { ownership: DeviceOwnership } | null): boolean {
  return status !== null && status.ownership === DeviceOwnership.OwnershipUnknown;
}

/** A corporate device needs its asset number; a personal one needs nothing. */
export function registrationValid(ownership: DeviceOwnership, assetId: string): boolean {
  return ownership !== DeviceOwnership.OwnershipCorporate || assetId.trim() !== "";
}

/** Where the controller address came from, as the client names it in DeviceStatus.controllerSource. */
export function controllerSourceText(source: string | undefined): string {
  switch (source) {
    case "command line":
      return "命令行参数";
    case "managed":
      return "管理员配置";
    case "built-in":
      return "内置默认";
    default:
      return "";
  }
}

/** The controller line of the device panel: the address, then its source in brackets when known. */
export function controllerText(status: { controllerAddr: string; controllerSource: string } | null): string {
  if (!status || status.controllerAddr === "") return "";
  const source = controllerSourceText(status.controllerSource);
  return source === "" ? status.controllerAddr : `${status.controllerAddr}（${source}）`;
}
