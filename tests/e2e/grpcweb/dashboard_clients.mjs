// Drives the dashboard service of a running varnell with gRPC-web clients
// nobody here wrote: @improbable-eng/grpc-web over its Node HTTP transport
// and its WebSocket transport (on `ws`, sending the page's Origin as a
// browser does), and @connectrpc/connect with its gRPC-web transport (on
// Node's fetch). Prints one JSON object with what each client saw; the
// Python test asserts on it.
//
//   node dashboard_clients.mjs PORT DESCRIPTORS SCENARIO [ARG]
//
// DESCRIPTORS: a FileDescriptorSet of dashboard/service.proto with imports.
// SCENARIO: "all" (every method on every client), "login" (Login alone),
// "critical" (a State stream open while the sign-in callback at ARG, a file
// holding the authorize URL, is answered with a code the controller refuses),
// "connections" (GetConnections on every client at once until the
// connection to port ARG has been listed and then gone; "streams open" on
// standard error once every stream has its first message), "refused" (every
// method once on every client, each expected to be refused at once).
//
// Every call carries the key in VARNELL_KEY as the page does: a header over
// HTTP, the first message's metadata over WebSocket. Unset or empty: none.
import { readFileSync } from "node:fs";
import http from "node:http";
import os from "node:os";
import grpcWeb from "@improbable-eng/grpc-web";
import nodeHttp from "@improbable-eng/grpc-web-node-http-transport";
import { create, createFileRegistry, fromBinary, toBinary, toJson } from "@bufbuild/protobuf";
import { FileDescriptorSetSchema } from "@bufbuild/protobuf/wkt";
import { ConnectError, createClient } from "@connectrpc/connect";
import { createGrpcWebTransport } from "@connectrpc/connect-web";
import WebSocket from "ws";

const { grpc } = grpcWeb;
const { NodeHttpTransport } = nodeHttp;
const [port, descriptors, scenario, arg] = process.argv.slice(2);
const baseUrl = `http://127.0.0.1:${port}`;
const SERVICE = "vyr.dashboard.DashboardService";
const KEY = process.env.VARNELL_KEY ?? "";
const keyed = KEY ? { "x-varnell-key": KEY } : {};

// The page's WebSocket as a browser opens it: with the page's own Origin.
globalThis.WebSocket = class extends WebSocket {
  constructor(url, protocols) {
    super(url, protocols, { origin: baseUrl });
  }
};

const registry = createFileRegistry(fromBinary(FileDescriptorSetSchema, readFileSync(descriptors)));
const service = registry.getService(SERVICE);
const json = (desc, msg) => toJson(desc, msg, { alwaysEmitImplicit: true });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const method = (name) => service.methods.find((m) => m.name === name);

function improbable(transport) {
  const definition = (m) => ({
    methodName: m.name,
    service: { serviceName: SERVICE },
    requestStream: false,
    responseStream: m.methodKind === "server_streaming",
    requestType: {},
    responseType: { deserializeBinary: (b) => json(m.output, fromBinary(m.output, b)) },
  });
  const request = (m, init) => ({ serializeBinary: () => toBinary(m.input, create(m.input, init)) });
  return {
    unary(name, init = {}) {
      const m = method(name);
      return new Promise((resolve) => {
        let res = null;
        grpc.invoke(definition(m), {
          request: request(m, init),
          host: baseUrl,
          metadata: keyed,
          transport,
          onMessage: (msg) => (res = msg),
          onEnd: (code, message) => resolve({ code, message, res }),
        });
      });
    },
    stream(name, onMessage, init = {}) {
      const m = method(name);
      let finish;
      const done = new Promise((r) => (finish = r));
      const call = grpc.invoke(definition(m), {
        request: request(m, init),
        host: baseUrl,
        metadata: keyed,
        transport,
        onMessage,
        onEnd: (code, message) => finish({ code, message }),
      });
      return { close: () => call.close(), done };
    },
  };
}

function connect() {
  const withKey = (next) => (req) => {
    if (KEY) req.header.set("x-varnell-key", KEY);
    return next(req);
  };
  const client = createClient(service, createGrpcWebTransport({ baseUrl, interceptors: [withKey] }));
  const local = (name) => name[0].toLowerCase() + name.slice(1);
  return {
    async unary(name, init = {}) {
      const m = method(name);
      try {
        const res = await client[local(name)](create(m.input, init));
        return { code: 0, message: "", res: json(m.output, res) };
      } catch (e) {
        const ce = ConnectError.from(e);
        return { code: ce.code, message: ce.rawMessage, res: null };
      }
    },
    stream(name, onMessage, init = {}) {
      const m = method(name);
      const ac = new AbortController();
      const done = (async () => {
        try {
          for await (const msg of client[local(name)](create(m.input, init), { signal: ac.signal })) {
            onMessage(json(m.output, msg));
          }
          return { code: 0, message: "" };
        } catch (e) {
          const ce = ConnectError.from(e);
          return { code: ce.code, message: ce.rawMessage };
        }
      })();
      return { close: () => ac.abort(), done };
    },
  };
}

const clients = {
  "improbable-http": improbable(NodeHttpTransport()),
  "improbable-ws": improbable(grpc.WebsocketTransport()),
  connect: connect(),
};

async function until(cond, ms, what) {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await sleep(10);
  }
}

// A request through our own HTTP proxy: the router resolves the name.
function viaProxy(host) {
  return new Promise((resolve) => {
    const req = http.request({ host: "127.0.0.1", port, path: `http://${host}/`, headers: { Host: host } }, (res) => {
      res.resume();
      res.on("end", resolve);
    });
    req.on("error", resolve);
    req.end();
  });
}

async function stateStream(c) {
  const out = { received: [] };
  const t0 = Date.now();
  const s = c.stream("GetState", (m) => out.received.push({ at: Date.now() - t0, state: m }));
  await until(() => out.received.length >= 1, 10000, "the first State");
  await sleep(500);
  out.beforeChange = out.received.length;
  // One change: one State with the new value, then quiet again.
  const toggled = await c.unary("SysProxyToggle");
  out.toggle = toggled;
  if (toggled.code === 0) {
    await until(() => out.received.length > out.beforeChange, 10000, "the State after the toggle");
    await sleep(500);
    out.afterChange = out.received.length;
    out.toggleBack = await c.unary("SysProxyToggle");
    await until(() => out.received.length > out.afterChange, 10000, "the State after the second toggle");
  }
  s.close();
  return out;
}

async function connectionInfo(c) {
  const got = [];
  const t0 = Date.now();
  const s = c.stream("GetConnectionInfo", (m) => got.push({ at: Date.now() - t0, info: m }));
  await until(() => got.length >= 3, 10000, "three ConnectionInfoRes");
  s.close();
  return got;
}

async function all() {
  const result = { hostname: os.hostname(), clients: {} };
  // Every client's GetRoutes open at once: each resolved name reaches all.
  const routes = {};
  const routeStreams = Object.entries(clients).map(([name, c]) => {
    routes[name] = [];
    return c.stream("GetRoutes", (m) => routes[name].push(m));
  });
  // The router announces a name once in a while, so the managed name is
  // resolved only when every stream is known to listen: each has seen one
  // of the probe names first.
  const seen = (name) => Object.values(routes).every((r) => r.some((m) => m.routes[0]?.hostname === name));
  const probes = [];
  for (let i = 0; i < 100 && !probes.some(seen); i++) {
    probes.push(`probe-${i}.invalid`);
    await viaProxy(probes[probes.length - 1]);
    await sleep(100);
  }
  await viaProxy("app.corp.internal");
  await until(() => seen("app.corp.internal"), 10000, "app.corp.internal on every GetRoutes").catch(() => {});
  routeStreams.forEach((s) => s.close());

  for (const [name, c] of Object.entries(clients)) {
    const r = {};
    r.routes = routes[name];
    r.state = await stateStream(c);
    r.listVisibleServices = await c.unary("ListVisibleServices");
    r.toggleVpn = await c.unary("ToggleVpn");
    r.login = await c.unary("Login");
    r.connectionInfo = await connectionInfo(c);
    r.deviceStatus = await c.unary("GetDeviceStatus");
    r.registerDevice = await c.unary("RegisterDevice", { ownership: 1, assetId: "e2e-" + name });
    r.deviceStatusAfter = await c.unary("GetDeviceStatus");
    result.clients[name] = r;
  }
  return result;
}

async function critical() {
  const result = { clients: {} };
  const streams = {};
  for (const [name, c] of Object.entries(clients)) {
    const got = [];
    streams[name] = { got, s: c.stream("GetState", (m) => got.push(m)) };
  }
  await until(() => Object.values(streams).every((x) => x.got.length >= 1), 10000, "the first States");
  // The browser came back from the authorize page with a code the
  // controller does not know.
  const authorize = new URL(readFileSync(arg, "utf8").split(/\s+/).find((u) => u.includes("redirect_uri")));
  const callback = new URL(authorize.searchParams.get("redirect_uri"));
  callback.searchParams.set("code", "refused-code");
  callback.searchParams.set("state", authorize.searchParams.get("state"));
  const answer = await fetch(callback).then((r) => r.status).catch((e) => String(e));
  const hasMessage = () => Object.values(streams).every((x) => x.got.some((m) => m.message));
  await until(hasMessage, 10000, "a State with a message").catch(() => {});
  for (const [name, x] of Object.entries(streams)) {
    x.s.close();
    result.clients[name] = x.got;
  }
  result.callbackStatus = answer;
  return result;
}

async function connections() {
  const port = Number(arg);
  const result = { clients: {} };
  const streams = {};
  const t0 = Date.now();
  for (const [name, c] of Object.entries(clients)) {
    const got = [];
    streams[name] = { got, s: c.stream("GetConnections", (m) => got.push({ at: Date.now() - t0, rows: m.connections ?? [] })) };
  }
  // The caller starts the transfer once every stream has its first table,
  // so that a slow start here cannot miss it.
  await until(() => Object.values(streams).every((x) => x.got.length > 0), 30000, "the first tables");
  process.stderr.write("streams open\n");
  const listed = (m) => m.rows.some((r) => r.port === port);
  const seenAndGone = (got) => {
    const first = got.findIndex(listed);
    return first >= 0 && got.slice(first).some((m) => !listed(m));
  };
  await until(() => Object.values(streams).every((x) => seenAndGone(x.got)), 30000, "the connection listed and gone").catch(
    () => {},
  );
  for (const [name, x] of Object.entries(streams)) {
    x.s.close();
    result.clients[name] = x.got;
  }
  return result;
}

async function login() {
  const out = {};
  for (const [name, c] of Object.entries(clients)) out[name] = await c.unary("Login");
  return out;
}

// Every method once; a refused stream ends without a message.
async function refused() {
  const out = {};
  for (const [name, c] of Object.entries(clients)) {
    const r = {};
    for (const m of service.methods) {
      if (m.methodKind === "server_streaming") {
        let messages = 0;
        const s = c.stream(m.name, () => messages++);
        const end = await Promise.race([s.done, sleep(10000).then(() => ({ code: "open" }))]);
        s.close();
        r[m.name] = { ...end, messages };
      } else {
        r[m.name] = await c.unary(m.name, m.name === "RegisterDevice" ? { ownership: 1, assetId: "refused" } : {});
      }
    }
    out[name] = r;
  }
  return out;
}

const run = { all, critical, connections, login, refused }[scenario];
const timer = setTimeout(() => {
  console.error("dashboard_clients: overall timeout");
  process.exit(3);
}, 120000);
run()
  .then((r) => {
    clearTimeout(timer);
    process.stdout.write(JSON.stringify(r) + "\n");
    process.exit(0);
  })
  .catch((e) => {
    console.error(e?.stack || String(e));
    process.exit(2);
  });
