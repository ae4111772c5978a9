// The dashboard page in headless Chromium against the real varnell
// executable, signed in to the sandbox controller on loopback.
//
// Usage: node dashboard_page_test.mjs VARNELL CONTROLLER SOURCE_DIR SHOTS_DIR
//
// Runs in a network namespace of its own when the system allows it
// (unshare -rn), so the client takes port 10800 and its restarts get the
// same port back. Screenshots of every view in the light and the dark scheme
// go to SHOTS_DIR; the time from navigation to the first rendered State is
// printed as a figure, not checked.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, readFileSync, rmSync } from "node:fs";
import { connect } from "node:net";
import { join, resolve } from "node:path";
import { test } from "node:test";
import {
  app,
  Client as BaseClient,
  enterNetns,
  launchChromium,
  loadChromium,
  message,
  Sandbox as BaseSandbox,
  sleep,
  waitFor,
  watchCalls,
} from "./page_harness.mjs";

const [VARNELL, CONTROLLER, SOURCE, SHOTS] = process.argv.slice(2).map((p) => resolve(p));

enterNetns();
const chromium = loadChromium(SOURCE);

// ---- helpers ---------------------------------------------------------------------------------------

function protoVarint(buf, i) {
  let n = 0,
    shift = 0,
    b;
  do {
    b = buf[i++];
    n += (b & 0x7f) * 2 ** shift;
    shift += 7;
  } while (b & 0x80);
  return [n, i];
}

/** Fields of a protobuf message: number -> list of varints or byte strings. */
function protoFields(buf) {
  const out = {};
  for (let i = 0; i < buf.length; ) {
    let key;
    [key, i] = protoVarint(buf, i);
    const field = Math.floor(key / 8);
    let value;
    if ((key & 7) === 0) [value, i] = protoVarint(buf, i);
    else if ((key & 7) === 2) {
      let n;
      [n, i] = protoVarint(buf, i);
      value = buf.subarray(i, i + n).toString();
      i += n;
    } else throw new Error(`wire type ${key & 7}`);
    (out[field] ??= []).push(value);
  }
  return out;
}

// ---- the sandbox controller and the client --------------------------------------------------------

const AVATAR =
  "data:image/svg+xml;base64," +
  Buffer.from(
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 28 28"><circle cx="14" cy="14" r="14" fill="#6b5bd2"/>' +
      '<text x="14" y="19" font-size="14" text-anchor="middle" fill="#fff" font-family="sans-serif">A</text></svg>',
  ).toString("base64");

class Sandbox extends BaseSandbox {
  constructor() {
    super({
      controller: CONTROLLER,
      sandbox: { user: "alice", code: null, client_id: "varnell-page-e2e", callback_ports: [18081, 18082] },
      user: { avatar: AVATAR },
      gateways: [{ name: "gw1", address: "127.0.0.1:9" }],
      destinations: [{ name: "app", aliases: "app.corp.internal", fake_ip: "100.80.0.10", gateways: ["gw1"] }],
      // Unregistered, and one of two policies failing.
      device: { ownership: "unknown" },
      sections: [
        ["service wiki", { hostname: "wiki.corp.internal", port: 443, action: "accept", end: "2031-05-06T07:08:09Z" }],
        ["service git", { hostname: "git.corp.internal", port: 22, action: "accept" }],
        ["policy 防病毒软件", { compliant: "true" }],
        ["policy 系统更新", { compliant: "false", explanation: ["系统更新已停用", "请开启自动更新", "然后重新启动"] }],
      ],
    });
  }
}

class Client extends BaseClient {
  constructor(sb) {
    super(sb, VARNELL);
  }
}

// ---- the page ---------------------------------------------------------------------------------------

/** Opens a panel's expander through its own heading button. */
const expand = (panel) => panel.locator("fluent-accordion-item").first().locator("#control").click();

async function shoot(page, name) {
  mkdirSync(SHOTS, { recursive: true });
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme });
    await sleep(150);
    await page.screenshot({ path: join(SHOTS, `${name}-${scheme}.png`), fullPage: true });
  }
  await page.emulateMedia({ colorScheme: "light" });
}

/** Notes, frame by frame from the start of the document, when the first
 * State has been rendered (the sign-in or the main view is in place). */
async function watchFirstState(page) {
  await page.addInitScript(() => {
    const Native = window.WebSocket;
    window.WebSocket = class extends Native {
      constructor(...args) {
        super(...args);
        window.__firstSocketAt ??= performance.now();
      }
    };
    const tick = () => {
      const root = document.querySelector("vyr-app")?.shadowRoot;
      if (root && (root.querySelector("vyr-login") || root.querySelector(".main"))) {
        window.__firstStateAt = performance.now();
      } else {
        requestAnimationFrame(tick);
      }
    };
    requestAnimationFrame(tick);
  });
}

// ---- the tests --------------------------------------------------------------------------------------

test("dashboard page against the client", { timeout: 170_000 }, async (t) => {
  const sb = new Sandbox();
  await sb.start();
  let client = new Client(sb);
  const context = await launchChromium(chromium, sb);
  const errors = [];
  context.on("weberror", (e) => errors.push(String(e.error())));
  try {
    const port = (await client.waitRecord("initialized")).port;
    const base = `http://127.0.0.1:${port}`;
    // The address the client opened: the page takes the run's key from it.
    let opened = await client.dashboardUrl(port);
    const withQuery = (url, query) => url.replace("/#", `/${query}#`);
    // Standalone mode starts a browser sign-in of its own at start-up.
    await waitFor(() => sb.authorizeUrls().length === 1, "the start-up sign-in");
    const page = await context.newPage();
    const calls = watchCalls(page);
    await watchFirstState(page);
    let restartUrls = 0;

    await t.test("sign-in view", async () => {
      await page.goto(opened);
      await page.waitForFunction(() => window.__firstStateAt);
      // The key left the visible address at once.
      assert.equal(new URL(page.url()).hash, "");
      const [socket, state] = await page.evaluate(() => [window.__firstSocketAt, window.__firstStateAt]);
      console.log(`# figure: navigation to first rendered State: ${state.toFixed(0)} ms (first call opened at ${socket.toFixed(0)} ms)`);
      await app(page).locator("vyr-login").getByText("翎 渡").waitFor();
      await app(page).getByText("安全访问隧道").first().waitFor();
      await app(page).locator("header fluent-button", { hasText: "登录" }).waitFor();
      assert.equal(await page.title(), "翎渡");
      assert.equal(await page.locator("html").getAttribute("lang"), "zh-CN");
      // The footer shows the client's version and the live connection figures.
      await app(page).locator(".version", { hasText: /^v\S+/ }).waitFor();
      await app(page).locator("#latency", { hasText: /^🕒 \d+ ms$/ }).waitFor();
      await app(page).locator("#upload", { hasText: /^🔼 [\d.]+ [kMG]?B\/s$/ }).waitFor();
      assert.ok(calls.every((c) => c.method === "GetState" || c.method === "GetConnectionInfo"), "no call besides the streams");
      await shoot(page, "signin");
    });

    await t.test("?login while signed out calls Login once and clears the query", async () => {
      const before = sb.authorizeUrls().length;
      await page.goto(withQuery(opened, "?login"));
      await waitFor(async () => new URL(page.url()).search === "", "the bare address");
      assert.equal(new URL(page.url()).pathname, "/");
      assert.equal(new URL(page.url()).hash, "");
      await waitFor(() => sb.authorizeUrls().length === before + 1, "the sign-in the query asked for");
      await sleep(1000);
      assert.equal(sb.authorizeUrls().length, before + 1, "one Login for one query");
      assert.equal(calls.filter((c) => c.method === "Login").length, 1);
      // The client's reply (how to go on in the browser) is shown as "attention".
      const reply = message(page).and(page.locator('[data-type="attention"]'));
      await reply.waitFor();
      assert.match(await reply.textContent(), new RegExp(`http://127\\.0\\.0\\.1:${sb.authorizePort}/`));
    });

    await t.test("a refused sign-in arrives as a State message of its own type", async () => {
      const before = sb.authorizeUrls().length;
      await app(page).locator("header fluent-button", { hasText: "登录" }).click();
      const url = new URL(await waitFor(() => sb.authorizeUrls()[before], "the sign-in page address"));
      const callback = new URL(url.searchParams.get("redirect_uri"));
      callback.searchParams.set("code", "not-a-code");
      callback.searchParams.set("state", url.searchParams.get("state") ?? "");
      const other = await context.newPage();
      await other.goto(callback.toString()).catch(() => {});
      await other.close();
      await client.waitRecord("failed to login");
      await message(page).and(page.locator('[data-type="critical"]')).waitFor();
      await shoot(page, "message-critical");
    });

    await t.test("登录 goes through the sign-in page to the main view", async () => {
      const before = sb.authorizeUrls().length;
      await app(page).locator("header fluent-button", { hasText: "登录" }).click();
      const url = await waitFor(() => sb.authorizeUrls()[before], "the sign-in page address");
      const other = await context.newPage();
      await other.goto(url);
      await client.waitRecord("logged in");
      await other.close();
      await app(page).getByText("已启动").waitFor();
      await app(page).locator(".user-name", { hasText: "Alice" }).waitFor();
      await app(page).locator("img.avatar").waitFor();
      assert.equal(await app(page).locator("header fluent-button", { hasText: "登录" }).count(), 0);
      await app(page).locator(".status-msg", { hasText: `(127.0.0.1:${port})` }).waitFor();
    });

    await t.test("the device panel and the registration dialog", async () => {
      const dialog = app(page).locator("vyr-device fluent-dialog");
      await dialog.getByText("该设备尚未注册，请填写以下信息后继续:").waitFor();
      await app(page).locator("vyr-device .compliance", { hasText: "设备不完全合规" }).waitFor();
      await shoot(page, "register");
      const asset = dialog.locator("fluent-text-input");
      assert.equal(await asset.getAttribute("placeholder"), "资产标签贴纸上的编号");
      // Corporate without an asset number is refused by the form: nothing goes out.
      await dialog.locator("fluent-button", { hasText: "确定" }).click();
      await sleep(300);
      assert.equal(calls.filter((c) => c.method === "RegisterDevice").length, 0);
      await asset.locator("input").fill("ZC-0042");
      await dialog.locator("fluent-field", { hasText: "个人" }).locator("fluent-radio").click();
      await waitFor(async () => (await asset.getAttribute("placeholder")) === "无需填写", "the personal form");
      await dialog.locator("fluent-button", { hasText: "确定" }).click();
      await message(page).and(page.locator('[data-type="success"]')).getByText("设备注册成功").waitFor();
      await waitFor(async () => !(await dialog.evaluate((d) => d.dialog.open)), "the dialog to close");
      const reg = calls.find((c) => c.method === "RegisterDevice");
      const body = reg.sent.find((b) => b[0] === 0);
      const fields = protoFields(body.subarray(6));
      assert.deepEqual({ ownership: fields[2], assetId: fields[3], provisioning: fields[1] }, {
        ownership: [1],
        assetId: ["ZC-0042"],
        provisioning: undefined,
      });
      assert.match(sb.controllerLog(), /device registered/);
      const panel = app(page).locator("vyr-device");
      await expand(panel);
      await panel.locator(".ownership", { hasText: "个人" }).waitFor();
      assert.equal(await panel.locator(".controller").textContent(), `127.0.0.1:${sb.grpcPort}（命令行参数）`);
      await panel.locator(".policy-name", { hasText: "系统更新" }).waitFor();
      assert.deepEqual(await panel.locator(".explanations li").allTextContents(), ["系统更新已停用", "请开启自动更新", "然后重新启动"]);
      assert.equal(await panel.locator('.policy[data-compliant="false"]').count(), 1);
      await shoot(page, "device");
    });

    await t.test("the services table", async () => {
      const panel = app(page).locator("vyr-services");
      assert.equal(calls.filter((c) => c.method === "ListVisibleServices").length, 0, "nothing loads while closed");
      await expand(panel);
      await panel.locator("tbody tr").nth(1).waitFor();
      const rows = await panel.locator("tbody tr").evaluateAll((trs) =>
        trs.map((tr) => Array.from(tr.querySelectorAll("td"), (td) => td.textContent.trim())),
      );
      const end = new Date(Date.UTC(2031, 4, 6, 7, 8, 9));
      const local = (d) =>
        `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")} ` +
        `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}:${String(d.getSeconds()).padStart(2, "0")}`;
      assert.deepEqual(rows, [
        ["wiki", "wiki.corp.internal", "443", local(end)],
        ["git", "git.corp.internal", "22", "-"],
      ]);
      await panel.getByText("权限申请").waitFor();
      await shoot(page, "services");
    });

    await t.test("the mode selector drives the client", async () => {
      const mode = (name) => app(page).locator(".mode-name", { hasText: name });
      await waitFor(async () => /selected/.test(await mode("关闭模式").getAttribute("class")), "关闭模式 selected");
      const counted = () => ["vpn start", "vpn stop", "sys proxy start", "sys proxy stop"].map((m) => client.count(m));
      const before = counted();
      // Releasing the mouse anywhere without a change calls nothing.
      await page.mouse.move(20, 300);
      await page.mouse.down();
      await page.mouse.up();
      await sleep(500);
      assert.deepEqual(counted(), before);
      assert.equal(calls.filter((c) => c.method === "ToggleVpn" || c.method === "SysProxyToggle").length, 0);

      // Every message the page shows from here on, in order.
      await page.evaluate(() => {
        const host = document.querySelector("vyr-app").shadowRoot.querySelector("vyr-message-host");
        window.__shown = [];
        const note = () => {
          const bar = host.shadowRoot.querySelector("fluent-message-bar");
          const seen = bar ? `${bar.dataset.type}:${bar.querySelector(".text").textContent}` : null;
          if (seen && window.__shown[window.__shown.length - 1] !== seen) window.__shown.push(seen);
        };
        new MutationObserver(note).observe(host.shadowRoot, { subtree: true, childList: true, attributes: true, characterData: true });
      });
      const shown = () => page.evaluate(() => window.__shown);
      await mode("全局模式").click();
      await client.waitRecord("sys proxy start");
      await waitFor(() => calls.some((c) => c.method === "ToggleVpn"), "ToggleVpn");
      const outcome = await waitFor(async () => (await shown()).find((m) => /^(success|critical):/.test(m)), "the outcome", 40_000);
      const messages = await shown();
      assert.equal(messages[0], "information:全局安全网络环境启动中，请稍候...", "the information message comes first");
      assert.equal(calls.filter((c) => c.method === "ToggleVpn").length, 1);
      assert.equal(calls.filter((c) => c.method === "SysProxyToggle").length, 1);
      console.log(`# mode change to 全局模式: ${messages.join(" | ")}`);
      if (client.count("vpn start") === 0) {
        // A client without a VPN refuses the toggle; the page says so in Chinese.
        assert.equal(outcome, "critical:全局模式不可用：本机的翎渡没有虚拟网卡组件");
        assert.ok(!messages.some((m) => m.startsWith("success:")), "no 操作成功 after a failure");
        // The selector goes back to the mode the client last reported.
        await waitFor(async () => !/selected/.test(await mode("全局模式").getAttribute("class")), "全局模式 given up");
      } else if (outcome === "success:操作成功") {
        await waitFor(async () => /selected/.test(await mode("全局模式").getAttribute("class")), "全局模式 selected");
        await mode("代理模式").click();
        await client.waitRecord("vpn stop");
        await sleep(500);
        assert.equal(calls.filter((c) => c.method === "SysProxyToggle").length, 1, "代理模式 from 全局模式 keeps the proxy");
        await waitFor(async () => /selected/.test(await mode("代理模式").getAttribute("class")), "代理模式 selected");
      }
      await waitFor(async () => !/disabled/.test(await app(page).locator(".selector").getAttribute("class")), "the selector back");
      await shoot(page, "main");
    });

    await t.test("diagnostic mode lists the names the router resolves", async () => {
      await app(page).locator(".version").click({ clickCount: 4 });
      await message(page).and(page.locator('[data-type="attention"]')).getByText("诊断模式已启用").waitFor();
      const routes = app(page).locator("vyr-routes");
      await routes.getByText("暂无记录").waitFor();
      await waitFor(() => calls.some((c) => c.method === "GetRoutes"), "the routes stream");
      await sleep(300);
      // A managed name asked for through the client's SOCKS5 port; its gateway
      // is not there, which does not matter for the resolution.
      spawnSync("curl", ["-s", "-m", "3", "--noproxy", "", "--socks5-hostname", `127.0.0.1:${port}`, "http://app.corp.internal/"], {
        stdio: "ignore",
      });
      const row = routes.locator(".route", { hasText: "app.corp.internal" }).first();
      await row.waitFor();
      assert.equal(await row.locator(".kind").textContent(), "[代理]");
      assert.match(await row.locator(".time").textContent(), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
      await shoot(page, "diagnostic");
    });

    await t.test("diagnostic mode shows the connection table and saves the diagnostics bundle", async () => {
      const conns = app(page).locator("vyr-connections");
      await conns.getByText("连接状态").waitFor();
      await waitFor(() => calls.some((c) => c.method === "GetConnections"), "the connections stream");
      // A connection held open through the client's SOCKS5 port is listed
      // (to the controller: the client's own port is refused).
      const held = connect(port, "127.0.0.1");
      held.on("error", () => {});
      const target = sb.grpcPort;
      held.write(Buffer.from([5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, target >> 8, target & 0xff]));
      try {
        const row = conns.locator("tr.conn", { hasText: `127.0.0.1:${target}` }).first();
        await row.waitFor();
        assert.equal(await row.locator(".proto").textContent(), "TCP");
        assert.equal((await row.locator(".kind").textContent()).trim(), "[直连]");
        await shoot(page, "connections");
      } finally {
        held.destroy();
      }
      const [download] = await Promise.all([
        page.waitForEvent("download"),
        conns.locator("fluent-button", { hasText: "下载诊断包" }).click(),
      ]);
      assert.match(download.suggestedFilename(), /^varnell-diagnostics-\d{8}-\d{6}\.zip$/);
      const saved = join(sb.dir, "bundle.zip");
      await download.saveAs(saved);
      assert.equal(readFileSync(saved).subarray(0, 4).toString("hex"), "504b0304");
    });

    await t.test("with the client stopped the page waits and tries again every 5 s", async () => {
      await client.stop();
      await app(page).getByText("连接中，请稍候...").waitFor();
      await app(page).getByText("无法连接到客户端").waitFor();
      await message(page).and(page.locator('[data-type="critical"]')).waitFor();
      await sleep(1200); // past the view's fade-in
      await shoot(page, "waiting");
      const failedAt = Date.now();
      const attempts = () => calls.filter((c) => c.method === "GetState" && c.at >= failedAt).length;
      await waitFor(() => attempts() >= 2, "two attempts to reconnect", 15_000);
      restartUrls = sb.authorizeUrls().length;
      const openedBefore = sb.opened().filter((u) => u.startsWith(`${base}/#k=`)).length;
      client = new Client(sb);
      client.openedBefore = openedBefore;
      assert.equal((await client.waitRecord("initialized")).port, port);
      // The new client has a key of its own: the page that holds the old one
      // keeps being refused; the address the new client opened works, also
      // in the same tab (only its fragment changes).
      const fresh = await client.dashboardUrl(port);
      assert.notEqual(fresh, opened);
      const restarted = Date.now();
      const tries = () => calls.filter((c) => c.method === "GetState" && c.at >= restarted).length;
      await waitFor(() => tries() >= 2, "two attempts with the old key", 15_000);
      assert.equal(await app(page).locator("vyr-login").count(), 0, "the old key opens nothing");
      opened = fresh;
      await page.goto(opened);
      // The new client is not signed in: the sign-in view comes back.
      await app(page).locator("vyr-login").waitFor({ timeout: 15_000 });
    });

    await t.test("?login while signed in only clears the query", async () => {
      await waitFor(() => sb.authorizeUrls().length > restartUrls, "the start-up sign-in of the new client");
      const before = sb.authorizeUrls().length;
      const url = sb.authorizeUrls()[before - 1];
      const other = await context.newPage();
      await other.goto(url);
      await other.close();
      await client.waitRecord("logged in");
      const fresh = await context.newPage();
      const freshCalls = watchCalls(fresh);
      await fresh.goto(withQuery(opened, "?login"));
      await app(fresh).getByText("已启动").waitFor();
      await waitFor(async () => new URL(fresh.url()).search === "", "the bare address");
      await sleep(1000);
      assert.equal(freshCalls.filter((c) => c.method === "Login").length, 0);
      assert.equal(sb.authorizeUrls().length, before);
      await fresh.close();
    });

    assert.deepEqual(errors, [], "no script errors on the page");
  } finally {
    await context.close().catch(() => {});
    await client.stop();
    await sb.close();
    rmSync(sb.dir, { recursive: true, force: true });
  }
});
