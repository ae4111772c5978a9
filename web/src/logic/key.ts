// The client hands the page its run's key in the address fragment
// ("#k=<key>"), which no server log or Referer ever sees. The page takes it
// out of the visible address at once and keeps it for this tab only.

/** The "k" parameter of a location fragment ("#k=...&..."), or null. */
export function keyFromHash(hash: string): string | null {
  const params = new URLSearchParams(hash.startsWith("#") ? hash.slice(1) : hash);
  const key = params.get("k");
  return key ? key : null;
}

/** The fragment with its "k" parameter removed ("" when nothing else is left). */
export function hashWithoutKey(hash: string): string {
  const params = new URLSearchParams(hash.startsWith("#") ? hash.slice(1) : hash);
  params.delete("k");
  const rest = params.toString();
  return rest === "" ? "" : `#${rest}`;
}

/** Where a tab keeps the key across reloads: per tab, gone with the tab. */
export interface KeyStore {
  getItem(name: string): string | null;
  setItem(name: string, value: string): void;
}

const storageName = "varnell-key";

/**
 * The page's key: from the fragment when it brings one (kept in `store` and
 * removed from the address through `replaceUrl`), else what this tab kept.
 * "" when there is none: every call will then be refused.
 */
export function takeKey(
  loc: { pathname: string; search: string; hash: string },
  store: KeyStore | undefined,
  replaceUrl: (url: string) => void,
): string {
  const fromHash = keyFromHash(loc.hash);
  if (fromHash !== null) {
    try {
      store?.setItem(storageName, fromHash);
    } catch {
      // Storage turned off: the key lives as long as the page.
    }
    replaceUrl(loc.pathname + loc.search + hashWithoutKey(loc.hash));
    return fromHash;
  }
  try {
    return store?.getItem(storageName) ?? "";
  } catch {
    return "";
  }
}
