// Generates the message types of the dashboard protocol from proto/ into
// src/gen with protoc and the protobuf-es plugin. The generated files are
// build output and stay out of version control.
import { execFileSync } from "node:child_process";
import { mkdirSync, rmSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const web = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const protoRoot = resolve(web, "..", "proto");
const out = join(web, "src", "gen");
const plugin = join(web, "node_modules", ".bin", "protoc-gen-es");
const protoc = process.env.PROTOC || "protoc";

rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
const files = [
  "dashboard/message.proto",
  "dashboard/service.proto",
  "client/v1/message.proto",
  "shared/v1/shared.proto",
];
try {
  execFileSync(
    protoc,
    [
      `--plugin=protoc-gen-es=${plugin}`,
      `--es_out=${out}`,
      "--es_opt=target=ts,import_extension=none",
      `-I${protoRoot}`,
      ...files,
    ],
    { stdio: "inherit" },
  );
} catch (err) {
  if (err.code === "ENOENT") {
    console.error(`gen-proto: "${protoc}" not found; install protobuf-compiler (scripts/bootstrap.sh)`);
  }
  process.exit(1);
}
