#!/usr/bin/env bash
# Tries the client end to end on this machine, on loopback only:
#
#   sample web service "app"  <-  sandbox gateways gw1, gw2  <-  varnell (standalone)
#                                                                  |
#                                      sandbox controller  <-------+  (sign-in, destinations)
#
# It builds what it needs (a Release build in build/release unless
# VARNELL_BUILD names another build directory), makes a throwaway CA, a
# gateway certificate and a session signing key under <build>/demo, starts
# the three sandbox processes and the client, signs in through the sandbox's
# authorize page with curl in the browser's place, and prints what to try.
# Ctrl+C stops everything it started.
#
# The client runs with --insecure: plaintext to the controller and no
# certificate check towards the gateway. Acceptable for a loopback demo; the
# product build trusts only the system roots and its built-in CA.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VARNELL_BUILD:-$root/build/release}
case "$build" in /*) ;; *) build=$root/$build ;; esac
state=$build/demo

say() { printf '\033[1;34mdemo:\033[0m %s\n' "$*"; }
die() { printf '\033[1;31mdemo:\033[0m %s\n' "$*" >&2; exit 1; }

# ---- set up -----------------------------------------------------------------
bash "$root/scripts/bootstrap.sh" demo
if [ ! -f "$build/build.ninja" ]; then
  say "configuring $build"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNELL_TESTS=OFF >/dev/null
fi
say "building the client and the sandbox (first run takes a while)"
# Ninja's own status line, with the share done; on a terminal it stays one line.
NINJA_STATUS="[%p %f/%t] " \
  cmake --build "$build" --target varnell varnell-sandbox-controller varnell-sandbox-gateway -j"${VARNELL_JOBS:-2}"

varnell=$build/src/varnell
controller_bin=$build/sandbox/controller/varnell-sandbox-controller
gateway_bin=$build/sandbox/gateway/varnell-sandbox-gateway

rm -rf "$state"
mkdir -p "$state/bin" "$state/logs" "$state/cfg"

# ---- processes, stopped in reverse order on exit -------------------------------
pids=()
cleanup() {
  trap - INT TERM EXIT
  if ((${#pids[@]})); then
    say "stopping"
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[i]}" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits until file $1 has a line matching the extended regex $2 and prints it.
wait_line() {
  local file=$1 pattern=$2 pid=$3 what=$4
  for _ in $(seq 1 600); do
    if [ -f "$file" ] && grep -Eq "$pattern" "$file"; then
      grep -Em1 "$pattern" "$file"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || die "$what exited; see $file"
    sleep 0.1
  done
  die "timed out waiting for $what; see $file"
}

# ---- certificates and keys -------------------------------------------------------
say "making a sandbox CA, a gateway certificate and a signing key in $state"
(
  cd "$state"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=Varnell sandbox CA" -keyout ca.key -out ca.pem 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=sandbox gateway" \
    -keyout gateway.key -out gateway.csr 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n' >gateway.ext
  openssl x509 -req -in gateway.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile gateway.ext -out gateway.pem 2>/dev/null
  # The controller signs session tokens with it and the gateway checks them.
  head -c 32 /dev/urandom | base64 >signing.key
  chmod 600 ca.key gateway.key signing.key
)

# ---- the sample service ------------------------------------------------------------
python3 "$root/sandbox/sample/sample_service.py" --name app --listen 127.0.0.1:0 \
  >"$state/sample.out" 2>"$state/sample.err" &
pids+=($!)
app_port=$(wait_line "$state/sample.out" '^listening [0-9]+' "${pids[-1]}" "the sample service" | awk '{print $2}')
say "sample service \"app\" on 127.0.0.1:$app_port"

# ---- the gateways -----------------------------------------------------------------------
# Two for the one destination, preferred in order: the client moves to the
# second while the first is down. As an organisation's gateways learn from
# their controller, they take the destination (its names, its fake address
# and where it is served) and the signing key from the controller's settings.
start_gateway() { # NAME PORT
  "$gateway_bin" --listen "127.0.0.1:$2" --cert "$state/gateway.pem" --key "$state/gateway.key" \
    --config "$state/controller.conf" >"$state/$1.out" 2>&1 &
  pids+=($!)
  wait_line "$state/$1.out" 'gateway listening' "${pids[-1]}" "gateway $1" >/dev/null
}
gw_port=$(free_port)
gw2_port=$(free_port)

# ---- the controller ---------------------------------------------------------------------
cb1=$(free_port)
cb2=$(free_port)
cat >"$state/controller.conf" <<EOF
# Written by scripts/demo.sh.
listen = 127.0.0.1:0
signing_key_file = signing.key
session_lifetime = 8h
fake_ip_subnet = 100.80.0.0/16
managed_domain = corp.internal

[oauth]
client_id = varnell-demo
scopes = openid, profile
callback_ports = $cb1, $cb2
callback_path = /oauth/callback
authorize_listen = 127.0.0.1:0
default_user = alice

[user alice]
passport = alice@corp.internal
name = Alice
codes = demo-plugin-code

[gateway gw1]
address = 127.0.0.1:$gw_port

[gateway gw2]
address = 127.0.0.1:$gw2_port

[destination app]
aliases = app.corp.internal
fake_ip = 100.80.0.10
gateways = gw1, gw2
address = 127.0.0.1:$app_port

[service app]
hostname = app.corp.internal
port = 80
action = accept

[device]
ownership = unknown
EOF
start_gateway gateway "$gw_port"
gw1_pid=${pids[-1]}
start_gateway gateway2 "$gw2_port"
say "gateways gw1 on 127.0.0.1:$gw_port and gw2 on 127.0.0.1:$gw2_port (app.corp.internal and 100.80.0.10 -> 127.0.0.1:$app_port)"

"$controller_bin" --config "$state/controller.conf" >"$state/controller.out" 2>"$state/controller.err" &
pids+=($!)
line=$(wait_line "$state/controller.out" '^grpc [0-9]+ authorize [0-9]+' "${pids[-1]}" "the controller")
read -r _ grpc_port _ authorize_port <<<"$line"
say "controller on 127.0.0.1:$grpc_port (authorize page on 127.0.0.1:$authorize_port)"

# ---- the browser stand-in ------------------------------------------------------------------
# The client opens URLs with xdg-open; this one notes each URL and, for the
# sandbox's authorize page, follows it with curl (which lands on the client's
# OAuth callback, signing the demo user in). Everything else (the dashboard,
# from the start and from the tray's 打开控制台) goes to the real browser
# when this session has a display and a browser to show it.
browser=""
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then browser=$(command -v xdg-open || true); fi
open_rest=""
[ -n "$browser" ] && open_rest="exec \"$browser\" \"\$1\""
cat >"$state/bin/xdg-open" <<EOF
#!/bin/sh
echo "\$1" >>"$state/opened-urls.txt"
case "\$1" in
  http://127.0.0.1:$authorize_port/*) exec curl -s -L -o /dev/null "\$1" ;;
esac
$open_rest
EOF
chmod +x "$state/bin/xdg-open"

# ---- the client ------------------------------------------------------------------------------
PATH="$state/bin:$PATH" "$varnell" standalone --controllerAddr "127.0.0.1:$grpc_port" --insecure \
  --logDir "$state/logs" --cfgDir "$state/cfg" >"$state/client.out" 2>&1 &
pids+=($!)
client_pid=${pids[-1]}

logs() { cat "$state"/logs/*_service_proxy.log 2>/dev/null || true; }
for _ in $(seq 1 300); do
  logs | grep -q '"message":"initialized"' && break
  kill -0 "$client_pid" 2>/dev/null || die "the client exited; see $state/client.out"
  sleep 0.1
done
port=$(logs | grep '"message":"initialized"' | sed -E 's/.*"port":([0-9]+).*/\1/' | head -1)
[ -n "$port" ] || die "the client did not start; see $state/client.out"
say "client serving 127.0.0.1:$port (SOCKS5, HTTP proxy and gRPC on one port)"

for _ in $(seq 1 300); do
  logs | grep -q '"message":"logged in"' && break
  kill -0 "$client_pid" 2>/dev/null || die "the client exited; see $state/client.out"
  sleep 0.1
done
logs | grep -q '"message":"logged in"' || die "the sign-in did not complete; see $state/logs"
say "signed in as alice@corp.internal (status 1: 隧道正常)"

# The destinations reach the client right after the sign-in.
ready=""
for _ in $(seq 1 100); do
  if curl -s -m 3 --socks5-hostname "127.0.0.1:$port" http://app.corp.internal/ | grep -q 'Hello from app'; then
    ready=1
    break
  fi
  sleep 0.1
done
[ -n "$ready" ] || die "app.corp.internal is not reachable through the client; see $state/logs"

# The address the client opened for its dashboard, with this run's key.
dashboard=$(grep -m1 "^http://127.0.0.1:$port/" "$state/opened-urls.txt" 2>/dev/null || true)
if [ -n "$dashboard" ]; then
  if [ -n "$browser" ]; then
    say "dashboard (opened in your browser): $dashboard"
  else
    say "dashboard (no display here: open it in a browser on this machine): $dashboard"
  fi
fi

# Global mode changes routes, so the demo also says how to try it in a
# network namespace of its own; run that way (VARNELL_DEMO_NETNS=1), it says
# how to open a shell there. A user namespace made by a user (uid_map
# "0 <uid> 1") is entered without sudo.
if [ "${VARNELL_DEMO_NETNS:-}" = 1 ]; then
  read -r _ outer_uid map_count </proc/self/uid_map
  if [ "$map_count" = 4294967295 ]; then
    enter="sudo nsenter --target $$ --net"
  else
    enter="nsenter --target $$ --user --net --preserve-credentials"
    [ "$outer_uid" = 0 ] && enter="sudo $enter"
  fi
  global_where="Here, in this namespace, that changes no route of the machine:"
  netns_hint="  This demo runs in a network namespace of its own: type the commands
  above in a shell there, which this opens from another terminal:

    $enter"
else
  global_where="On this machine that changes its routes:"
  [ "$(id -u)" = 0 ] || global_where="On this machine that changes its routes, and the client asks for the
  administrator's password:"
  netns_hint="  Or leave this machine's network as it is: stop this demo and start it
  in a network namespace of its own (where users may not make user
  namespaces, put sudo in front, and afterwards sudo rm -rf $state):

    unshare -rn sh -c 'ip link set lo up && VARNELL_DEMO_NETNS=1 VARNELL_BUILD=$build GSETTINGS_BACKEND=keyfile XDG_CONFIG_HOME=$state/config exec bash $root/scripts/demo.sh'"
fi

cat <<EOF

  Try, in another terminal:

    curl --socks5-hostname 127.0.0.1:$port http://app.corp.internal/
    curl -x http://127.0.0.1:$port http://app.corp.internal/
    curl -x http://127.0.0.1:$port -I http://app.corp.internal/redirect

  app.corp.internal exists only behind the gateway: the client sends it there
  over TLS with the session token as the ticket. Any other target (for
  example http://127.0.0.1:$app_port/) is connected directly.

  Two gateways serve app.corp.internal. Stop the first: one connection waits
  for its time-out (10 s), the following ones go straight to the second (the
  log says "gateway down"; the dashboard's connection table names each
  connection's gateway). Let it go on and the client returns to it within
  its back-off (5 s, doubling up to 2 min):

    kill -STOP $gw1_pid     # the first gateway stops answering
    kill -CONT $gw1_pid     # and answers again

  Global mode: the VPN carries every application's traffic. The client
  brings up a device "varnell" with a route for 100.80.0.0/16 and answers
  the managed names at 100.80.0.1; the gateways know app.corp.internal's
  fake address 100.80.0.10 from the controller's settings.
  $global_where

    $varnell mode global
    curl http://100.80.0.10/
    curl --resolve "app.corp.internal:80:\$(dig +short @100.80.0.1 app.corp.internal)" http://app.corp.internal/
    $varnell mode off

$netns_hint

  Logs: $state/logs   Sandbox output: $state/*.out

  Press Ctrl+C to stop everything.
EOF

wait "$client_pid" || true
