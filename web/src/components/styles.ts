// Looks shared by the panels; colours and type come from the kit's tokens so
// that the light and dark schemes both hold.
import { css } from "@microsoft/fast-element";

export const panelStyles = css`
  :host {
    display: block;
    font-family: var(--fontFamilyBase);
    font-size: var(--fontSizeBase300);
    line-height: var(--lineHeightBase300);
    color: var(--colorNeutralForeground1);
  }
  fluent-accordion {
    border: var(--strokeWidthThin) solid var(--colorNeutralStroke2);
    border-radius: var(--borderRadiusLarge);
    background: var(--colorNeutralBackground1);
    overflow: hidden;
  }
  /* Clicks on the title must reach the expander's own button: the kit
     toggles only when the click lands on the item itself. */
  [slot="heading"] {
    pointer-events: none;
  }
  fluent-accordion-item::part(heading) {
    padding-inline-end: 8px;
  }
  .content {
    padding: 0 4px 16px;
  }
  .toolbar {
    display: flex;
    justify-content: flex-end;
    margin-bottom: 4px;
  }
`;

/** The client's own words under their Chinese: small, dimmed, selectable for a report. */
export const rawText = css.partial`
  font-family: var(--fontFamilyMonospace);
  font-size: var(--fontSizeBase200);
  color: var(--colorNeutralForeground3);
  overflow-wrap: anywhere;
  user-select: text;
`;
