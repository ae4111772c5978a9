// One message at a time: a new one replaces the shown one, which otherwise
// goes away by itself after a while or when closed.

/** The info bar severities the client and the page use. */
export type Severity = "critical" | "attention" | "success" | "information" | "caution";

export interface ShownMessage {
  id: number;
  type: string;
  text: string;
}

export function messageDuration(type: string): number {
  return type === "critical" ? 10_000 : 5_000;
}

/** The kit's message bar intent for a severity. */
export function messageIntent(type: string): "success" | "warning" | "error" | "info" {
  switch (type) {
    case "critical":
      return "error";
    case "caution":
      return "warning";
    case "success":
      return "success";
    default:
      return "info";
  }
}

export interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const realTimers: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export class MessageQueue {
  private shown: ShownMessage | null = null;
  private timer: unknown = null;
  private nextId = 1;

  constructor(
    private readonly onChange: (m: ShownMessage | null) => void,
    private readonly timers: Timers = realTimers,
  ) {}

  get current(): ShownMessage | null {
    return this.shown;
  }

  show(type: string, text: string, duration = messageDuration(type)): void {
    this.stopTimer();
    const m = { id: this.nextId++, type, text };
    this.shown = m;
    this.timer = this.timers.set(() => {
      if (this.shown === m) this.dismiss();
    }, duration);
    this.onChange(m);
  }

  dismiss(): void {
    this.stopTimer();
    if (this.shown === null) return;
    this.shown = null;
    this.onChange(null);
  }

  private stopTimer(): void {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
  }
}

/** The text shown for a failed call. */
export function failureText(err: unknown): string {
  const message = err instanceof Error ? err.message : "";
  return message !== "" ? message : `请求失败: ${String(err)}`;
}
