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
