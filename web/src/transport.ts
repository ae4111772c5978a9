// The page's only way to the client: DashboardService over gRPC-web on the
// page's own origin. Every call goes over the "grpc-websockets" WebSocket
// transport except in Safari on macOS, which gets plain HTTP gRPC-web.
// Every call carries the run's key, which the client put into the address
// it opened: a header over HTTP, the first message's metadata over WebSocket.
import { grpc } from "@improbable-eng/grpc-web";
import { create, fromBinary, toBinary, type DescMessage, type MessageShape } from "@bufbuild/protobuf";
import { EmptySchema } from "@bufbuild/protobuf/wkt";
import { Observable } from "rxjs";
import { DashboardService } from "./gen/dashboard/service_pb";
import type {
  ConnectionInfoRes,
  Connections,
  DeviceStatus,
  ListVisibleServicesRes,
  LoginRes,
  Routes,
  State,
} from "./gen/dashboard/message_pb";
import { RegisterDeviceReqSchema } from "./gen/client/v1/message_pb";
import type { DeviceOwnership } from "./gen/shared/v1/shared_pb";
import { bundleFileName } from "./logic/connections";
import { takeKey } from "./logic/key";
import { prefersHttpTransport } from "./logic/platform";

/** A call that ended with a gRPC status other than OK. */
export class RpcError extends Error {
  constructor(
    readonly code: grpc.Code,
    message: string,
  ) {
    super(message);
    this.name = grpc.Code[code] ?? `code ${code}`;
  }
}

// The gRPC-web client speaks in terms of objects that serialise themselves;
// these wrap the generated schemas to that shape.
class Wire<Desc extends DescMessage> implements grpc.ProtobufMessage {
  constructor(
    readonly schema: Desc,
    readonly value: MessageShape<Desc>,
  ) {}
  serializeBinary(): Uint8Array {
    return toBinary(this.schema, this.value);
  }
  toObject(): {} {
    return this.value as {};
  }
}

function wireType<Desc extends DescMessage>(schema: Desc): grpc.ProtobufMessageClass<Wire<Desc>> {
  const cls = class extends Wire<Desc> {
    constructor() {
      super(schema, create(schema));
    }
    static deserializeBinary(bytes: Uint8Array): Wire<Desc> {
      return new Wire(schema, fromBinary(schema, bytes));
    }
  };
  return cls;
}

type Method = (typeof DashboardService.method)[keyof typeof DashboardService.method];

function definition(method: Method, responseStream: boolean): grpc.MethodDefinition<Wire<DescMessage>, Wire<DescMessage>> {
  return {
    methodName: method.name,
    service: { serviceName: DashboardService.typeName },
    requestStream: false,
    responseStream,
    requestType: wireType(method.input),
    responseType: wireType(method.output),
  };
}

const transport: grpc.TransportFactory = prefersHttpTransport(globalThis.navigator?.userAgent ?? "")
  ? grpc.CrossBrowserHttpTransport({ withCredentials: false })
  : grpc.WebsocketTransport();

const host = () => globalThis.location.origin;

const keyHeader = "x-varnell-key";

function tabStorage(): Storage | undefined {
  try {
    return globalThis.sessionStorage;
  } catch {
    return undefined;
  }
}

const readKey = () =>
  takeKey(globalThis.location, tabStorage(), (url) => globalThis.history.replaceState(globalThis.history.state, "", url));
// Taken when the page starts, before anything else reads the address, and
// again when the address of this tab changes to one with a new key (a
// restarted client's), which the next call and every retry then carry.
let key = readKey();
globalThis.addEventListener?.("hashchange", () => {
  key = readKey();
});
const metadata = () => new grpc.Metadata({ [keyHeader]: key });

/** A server stream as an Observable: each subscription opens the call, unsubscribing closes it. */
function stream<O>(method: Method, request: Wire<DescMessage>): Observable<O> {
  const def = definition(method, true);
  return new Observable<O>((sub) => {
    let done = false;
    const call = grpc.invoke(def, {
      host: host(),
      transport,
      metadata: metadata(),
      request,
      onMessage: (m) => sub.next((m as Wire<DescMessage>).value as O),
      onEnd: (code, message) => {
        done = true;
        if (code === grpc.Code.OK) sub.complete();
        else sub.error(new RpcError(code, message));
      },
    });
    return () => {
      if (!done) call.close();
    };
  });
}

function unary<O>(method: Method, request: Wire<DescMessage>): Promise<O> {
  const def = definition(method, false);
  return new Promise<O>((resolve, reject) => {
    let reply: O | undefined;
    grpc.invoke(def, {
      host: host(),
      transport,
      metadata: metadata(),
      request,
      onMessage: (m) => {
        reply = (m as Wire<DescMessage>).value as O;
      },
      onEnd: (code, message) => {
        if (code !== grpc.Code.OK) reject(new RpcError(code, message));
        else if (reply !== undefined) resolve(reply);
        else if (method.output.typeName === EmptySchema.typeName) resolve(create(EmptySchema) as O);
        else reject(new RpcError(grpc.Code.Internal, "response without a message"));
      },
    });
  });
}

const empty = () => new Wire(EmptySchema, create(EmptySchema));
const m = DashboardService.method;

/** The diagnostics bundle from the page's own origin. A POST carries the
 * page's Origin and the key, which the client requires before it hands the
 * bundle out. */
async function diagnosticsBundle(): Promise<{ blob: Blob; fileName: string }> {
  const res = await fetch(`${host()}/diagnostics`, {
    method: "POST",
    credentials: "omit",
    cache: "no-store",
    headers: { [keyHeader]: key },
  });
  if (!res.ok) throw new Error(`${res.status} ${res.statusText}`.trim());
  return { blob: await res.blob(), fileName: bundleFileName(res.headers.get("content-disposition"), new Date()) };
}

export const dashboard = {
  getState: () => stream<State>(m.getState, empty()),
  getConnections: () => stream<Connections>(m.getConnections, empty()),
  diagnosticsBundle,
  getConnectionInfo: () => stream<ConnectionInfoRes>(m.getConnectionInfo, empty()),
  getRoutes: () => stream<Routes>(m.getRoutes, empty()),
  login: () => unary<LoginRes>(m.login, empty()),
  sysProxyToggle: () => unary<unknown>(m.sysProxyToggle, empty()).then(() => undefined),
  toggleVpn: () => unary<unknown>(m.toggleVpn, empty()).then(() => undefined),
  getDeviceStatus: () => unary<DeviceStatus>(m.getDeviceStatus, empty()),
  listVisibleServices: () => unary<ListVisibleServicesRes>(m.listVisibleServices, empty()),
  registerDevice: (ownership: DeviceOwnership, assetId: string) =>
    unary<unknown>(
      m.registerDevice,
      new Wire(RegisterDeviceReqSchema, create(RegisterDeviceReqSchema, { provisioning: false, ownership, assetId })),
    ).then(() => undefined),
};

export type Dashboard = typeof dashboard;
