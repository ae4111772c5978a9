// Streams are opened again a while after every failure; a stream that ends
// without error stays closed.
import { defer, retry, tap, timer, type Observable } from "rxjs";

export const resubscribeDelayMs = 5_000;

export function resubscribing<T>(
  open: () => Observable<T>,
  onFailure: (err: unknown) => void,
  delayMs = resubscribeDelayMs,
): Observable<T> {
  return defer(open).pipe(
    tap({ error: onFailure }),
    retry({ delay: () => timer(delayMs) }),
  );
}
