"""A sandbox for a test written in another language (the page tests in
JavaScript): started from a description, it prints one JSON line with what
the test needs (Sandbox.describe()) and runs until its standard input ends
or it is terminated, then stops what it started.

Usage: serve.py DESCRIPTION_JSON

The description: {"controller": PATH, "gateway": PATH, "sandbox": {more of
Sandbox's parameters}, "user": {fields of the signing-in user, e.g. avatar},
"gateways": [{"name": N, "address": A, "key": K}...], "destinations":
[{"name", "aliases", "fake_ip", "gateways", "upstream"}...], "device":
{...}, "sections": [[HEADER, {fields}]...]}.
"""
import json
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from kit.sandbox import Sandbox  # noqa: E402


def main():
    d = json.loads(sys.argv[1])
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    sb = Sandbox(controller_bin=d["controller"], gateway_bin=d.get("gateway"), **d.get("sandbox", {}))
    try:
        sb.add_user(sb.user, sb.code, **d.get("user", {}))
        for g in d.get("gateways", []):
            sb.gateway(g.pop("name"), **g)
        for dest in d.get("destinations", []):
            sb.destination(**dest)
        sb.device.update(d.get("device", {}))
        for header, fields in d.get("sections", []):
            sb.section(header, **fields)
        sb.start()
        print(json.dumps(sb.describe()), flush=True)
        sys.stdin.read()
    finally:
        # The test removes the folder once it is done with the logs in it.
        sb.close(keep=True)


if __name__ == "__main__":
    main()
