// What the page tests share: a network namespace of their own, the sandbox
// controller, the real client with a stand-in browser, and headless
// Chromium with the page's elements at hand.
import { spawn, spawnSync } from "node:child_process";
import { chmodSync, existsSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

/**
 * Runs this test again in a network namespace of its own when the system
 * allows it (unshare -rn), so the client takes port 10800 and its restarts
 * get the same port back. Returns only in the namespace or where there is none.
 */
export function enterNetns() {
  if (process.env.VARNELL_E2E_NETNS === "1" || process.env.VARNELL_E2E_NO_NETNS === "1") return;
  const ip = ["/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip"].find((p) => existsSync(p));
  const probe = ip && spawnSync("unshare", ["-rn", ip, "link", "set", "lo", "up"], { stdio: "ignore" });
  if (!probe || probe.status !== 0) return;
  const r = spawnSync(
    "unshare",
    ["-rn", "sh", "-c", `"${ip}" link set lo up && exec "$@"`, "sh", process.execPath, ...process.execArgv, ...process.argv.slice(1)],
    { stdio: "inherit", env: { ...process.env, VARNELL_E2E_NETNS: "1" } },
  );
  process.exit(r.status ?? 1);
}

/** The page's own Playwright (a dev dependency of web/). */
export function loadChromium(source) {
  return createRequire(join(source, "web", "package.json"))("playwright-core").chromium;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(cond, what, timeout = 20_000) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

/**
 * The test kit's sandbox (tests/kit/serve.py), started from `description`
 * (the controller's settings are written there alone): the controller, the
 * gateways it lists, and a folder for the run whose bin/ goes first on the
 * client's PATH, with a browser stand-in that notes each address and opens
 * nothing.
 */
export class Sandbox {
  constructor(description) {
    this.description = description;
  }

  async start() {
    this.serve = spawn("/usr/bin/python3", [fileURLToPath(new URL("../kit/serve.py", import.meta.url)),
                                            JSON.stringify(this.description)], {
      stdio: ["pipe", "pipe", "inherit"],
    });
    let text = "";
    this.serve.stdout.on("data", (d) => (text += d));
    this.stopped = new Promise((r) => this.serve.on("exit", r));
    const line = await waitFor(() => {
      if (this.serve.exitCode !== null) throw new Error(`the sandbox ended (${this.serve.exitCode}) before it started`);
      return text.includes("\n") && text.split("\n")[0];
    }, "the sandbox", 60_000);
    const d = JSON.parse(line);
    this.dir = d.dir;
    this.bin = d.bin;
    this.openedFile = d.opened;
    this.controllerErr = d.controllerLog;
    this.grpcPort = d.controllerPort;
    this.authorizePort = d.authorizePort;
    this.gateways = d.gateways;
  }

  /** A shell script named `name` on the client's PATH. */
  program(name, body) {
    writeFileSync(join(this.bin, name), `#!/bin/sh\n${body}\n`);
    chmodSync(join(this.bin, name), 0o755);
  }

  opened() {
    return existsSync(this.openedFile) ? readFileSync(this.openedFile, "utf8").split("\n").filter(Boolean) : [];
  }

  authorizeUrls() {
    return this.opened().filter((u) => u.startsWith(`http://127.0.0.1:${this.authorizePort}/`));
  }

  controllerLog() {
    return existsSync(this.controllerErr) ? readFileSync(this.controllerErr, "utf8") : "";
  }

  /** Stops what the sandbox started (it stops on the end of its input). */
  async close() {
    if (this.serve && this.serve.exitCode === null) {
      this.serve.stdin.end();
      await this.stopped;
    }
  }
}

/** The real client in standalone mode against the sandbox controller. */
export class Client {
  constructor(sb, varnell) {
    this.sb = sb;
    this.logs = mkdtempSync(join(sb.dir, "logs-"));
    // The API file (port and key) goes to a folder of the test's own.
    const env = { ...process.env, PATH: `${sb.bin}:${process.env.PATH}`, XDG_RUNTIME_DIR: mkdtempSync(join(sb.dir, "run-")) };
    delete env.DBUS_SESSION_BUS_ADDRESS;
    this.stderr = "";
    this.proc = spawn(
      varnell,
      ["standalone", "--controllerAddr", `127.0.0.1:${sb.grpcPort}`, "--insecure", "--logDir", this.logs,
       "--cfgDir", mkdtempSync(join(sb.dir, "cfg-"))],
      { cwd: sb.dir, env, stdio: ["ignore", "ignore", "pipe"] },
    );
    this.proc.stderr.on("data", (d) => (this.stderr += d));
    this.exited = new Promise((r) => this.proc.on("exit", r));
  }

  records() {
    const out = [];
    for (const f of readdirSync(this.logs).filter((n) => n.endsWith("_service_proxy.log")).sort()) {
      for (const line of readFileSync(join(this.logs, f), "utf8").split("\n")) {
        if (line.trim()) out.push(JSON.parse(line));
      }
    }
    return out;
  }

  count(message) {
    return this.records().filter((r) => r.message === message).length;
  }

  /** The dashboard address this client opened ("http://127.0.0.1:<port>/#k=<key>"), once it has. */
  async dashboardUrl(port) {
    const prefix = `http://127.0.0.1:${port}/#k=`;
    return waitFor(() => this.sb.opened().filter((u) => u.startsWith(prefix))[this.openedBefore ?? 0], "the dashboard address");
  }

  async waitRecord(message, timeout = 20_000) {
    return waitFor(() => {
      if (this.proc.exitCode !== null) throw new Error(`varnell exited before "${message}": ${this.stderr}`);
      return this.records().find((r) => r.message === message);
    }, `"${message}"`, timeout);
  }

  async stop() {
    if (this.proc.exitCode === null) this.proc.kill("SIGTERM");
    await this.exited;
  }
}

export const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/** Debian's Chromium with a profile of the test's own. */
export function launchChromium(chromium, sb) {
  return chromium.launchPersistentContext(mkdtempSync(join(sb.dir, "chromium-")), {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_FLAGS,
    colorScheme: "light",
    viewport: { width: 900, height: 760 },
  });
}

/** Everything the page sends over its WebSockets, by method name. */
export function watchCalls(page) {
  const calls = [];
  page.on("websocket", (ws) => {
    const call = { method: ws.url().split("/").pop(), sent: [], at: Date.now() };
    calls.push(call);
    ws.on("framesent", (f) => call.sent.push(Buffer.from(f.payload)));
  });
  return calls;
}

export const app = (page) => page.locator("vyr-app");
export const message = (page) => page.locator("vyr-message-host fluent-message-bar");

/**
 * Signs in through the sandbox's authorize page the way a browser would,
 * after the sign-in that `click` starts.
 */
export async function signInThroughBrowser(context, sb, client, click) {
  const before = sb.authorizeUrls().length;
  await click();
  const url = await waitFor(() => sb.authorizeUrls()[before], "the sign-in page address");
  const other = await context.newPage();
  await other.goto(url);
  await client.waitRecord("logged in");
  await other.close();
}
