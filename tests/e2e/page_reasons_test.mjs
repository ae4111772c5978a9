// The page says why, in Chinese: a failed sign-in's reason in the sign-in
// view, the client's English errors translated with the English beside them,
// a status reason that names the gateway, and the gateways that are down.
// Headless Chromium against the real varnell, the sandbox controller and a
// sandbox gateway that refuses the controller's tickets.
//
// Usage: node page_reasons_test.mjs VARNELL CONTROLLER GATEWAY SOURCE_DIR
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { rmSync } from "node:fs";
import { resolve } from "node:path";
import { test } from "node:test";
import { app, Client, enterNetns, launchChromium, loadChromium, message, Sandbox, waitFor, watchCalls } from "./page_harness.mjs";

const [VARNELL, CONTROLLER, GATEWAY, SOURCE] = process.argv.slice(2).map((p) => resolve(p));

enterNetns();
const chromium = loadChromium(SOURCE);

// app.corp.internal's gateway is a closed port (it goes down at the first
// try); refused.corp.internal's gateway answers but not to this controller's
// tickets: its signing key is another.
const sandbox = () =>
  new Sandbox({
    controller: CONTROLLER,
    gateway: GATEWAY,
    sandbox: { user: "alice", code: null, client_id: "varnell-reasons-e2e", callback_ports: [18081, 18082] },
    gateways: [
      { name: "closed", address: "127.0.0.1:9" },
      { name: "refusing", key: "refusing-gateway-signing-key-0123456789" },
    ],
    destinations: [
      { name: "app", aliases: "app.corp.internal", fake_ip: "100.80.0.10", gateways: ["closed"] },
      { name: "refused", aliases: "refused.corp.internal", fake_ip: "100.80.0.11", gateways: ["refusing"] },
    ],
    device: { ownership: "corporate" },
  });

/** A SOCKS5 request for `host`:80 through the client; its outcome does not matter here. */
function socksTo(port, host) {
  spawnSync("curl", ["-s", "-m", "5", "--noproxy", "", "--socks5-hostname", `127.0.0.1:${port}`, `http://${host}/`], {
    stdio: "ignore",
  });
}

test("the page says why", { timeout: 150_000 }, async (t) => {
  const sb = sandbox();
  await sb.start();
  // A desktop without the proxy settings' schema: gsettings refuses in English.
  sb.program("gsettings", `echo 'No such schema “org.gnome.system.proxy”' >&2\nexit 1`);
  const client = new Client(sb, VARNELL);
  const context = await launchChromium(chromium, sb);
  const errors = [];
  context.on("weberror", (e) => errors.push(String(e.error())));
  try {
    const port = (await client.waitRecord("initialized")).port;
    const opened = await client.dashboardUrl(port);
    const controller = `127.0.0.1:${sb.grpcPort}`;
    await waitFor(() => sb.authorizeUrls().length === 1, "the start-up sign-in");
    const page = await context.newPage();
    const calls = watchCalls(page);
    const login = app(page).locator("vyr-login");
    const signIn = login.locator("fluent-button.sign-in", { hasText: "登录" });

    await t.test("a failed sign-in shows its reason in the sign-in view, also after a reload", async () => {
      await page.goto(opened);
      await signIn.waitFor();
      assert.equal(await login.locator(".reason").count(), 0, "no reason before anything failed");
      const before = sb.authorizeUrls().length;
      await signIn.click();
      const url = new URL(await waitFor(() => sb.authorizeUrls()[before], "the sign-in page address"));
      assert.equal(calls.filter((c) => c.method === "Login").length, 1);
      // The browser comes back with a code the controller never issued.
      const callback = new URL(url.searchParams.get("redirect_uri"));
      callback.searchParams.set("code", "not-a-code");
      callback.searchParams.set("state", url.searchParams.get("state") ?? "");
      const other = await context.newPage();
      await other.goto(callback.toString()).catch(() => {});
      await other.close();
      await client.waitRecord("failed to login");
      const expected = {
        text: `在控制中心 ${controller} 登录失败：授权码无效或已过期`,
        raw: `sign-in at controller ${controller} failed: 授权码无效或已过期`,
      };
      const shown = async () => ({
        text: await login.locator(".reason-text").textContent(),
        raw: await login.locator(".reason-raw").textContent(),
      });
      await login.locator(".reason-text").waitFor();
      assert.deepEqual(await shown(), expected);
      // The reason is the client's, not the passing message's: a fresh page has it too.
      await page.reload();
      await login.locator(".reason-text").waitFor();
      assert.deepEqual(await shown(), expected);
      assert.equal(await message(page).count(), 0, "the one-off message went with the old page");
    });

    await t.test("a sign-in that works clears the reason", async () => {
      const before = sb.authorizeUrls().length;
      await signIn.click();
      const url = await waitFor(() => sb.authorizeUrls()[before], "the sign-in page address");
      const other = await context.newPage();
      await other.goto(url);
      await client.waitRecord("logged in");
      await other.close();
      await app(page).getByText("已启动").waitFor();
      assert.equal(await app(page).locator(".status-reason").count(), 0);
    });

    await t.test("an English error of a call is shown in Chinese with the English in its details", async () => {
      await app(page).locator(".mode-name", { hasText: "代理模式" }).click();
      const bar = message(page).and(page.locator('[data-type="critical"]'));
      await bar.waitFor();
      assert.equal(await bar.locator(".text").textContent(), "系统代理设置工具不可用");
      assert.equal(await bar.locator(".raw").textContent(), "system proxy tool unavailable: No such schema “org.gnome.system.proxy”");
    });

    await t.test("a gateway that is down is listed under the status", async () => {
      assert.equal(await app(page).locator(".down-gateways").count(), 0);
      socksTo(port, "app.corp.internal");
      const down = app(page).locator(".down-gateways .gateways");
      await down.waitFor();
      assert.equal(await down.textContent(), "127.0.0.1:9");
    });

    await t.test("a refused ticket's status reason names the gateway, in Chinese and in the client's words", async () => {
      socksTo(port, "refused.corp.internal");
      await app(page).locator(".status-title.bad", { hasText: "状态异常" }).waitFor();
      await app(page).locator(".status-msg", { hasText: "会话即将失效" }).waitFor();
      const gateway = sb.gateways.refusing;
      assert.equal(await app(page).locator(".status-reason").textContent(), `原因：网关 ${gateway} 不接受当前会话，请重新登录`);
      assert.equal(await app(page).locator(".status-raw").textContent(), `gateway ${gateway} refused the ticket`);
    });

    assert.deepEqual(errors, [], "no script errors on the page");
  } finally {
    await context.close().catch(() => {});
    await client.stop();
    await sb.close();
    rmSync(sb.dir, { recursive: true, force: true });
  }
});
