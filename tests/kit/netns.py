"""Running a test or benchmark again in a network namespace of its own, so
that its ports, routes and devices are its alone and nothing of the
machine's changes."""
import os
import shutil
import subprocess
import sys

IP = shutil.which("ip") or next((p for p in ("/usr/sbin/ip", "/sbin/ip") if os.path.exists(p)), "/usr/sbin/ip")


def skip(reason):
    """Ends a test that cannot run here as skipped (ctest's SKIP_RETURN_CODE)."""
    print("skipped: " + reason)
    sys.exit(77)


def needs(root=None, tun=False, tools=()):
    """Skips unless this runs as root (root: what for), with /dev/net/tun and the tools."""
    if root and os.geteuid() != 0:
        skip(root)
    if tun and not os.path.exists("/dev/net/tun"):
        skip("no /dev/net/tun")
    for tool in tools:
        if not shutil.which(tool):
            skip("%s is missing" % tool)


def enter(marker, markers=(), mount=False, then="", required=None):
    """Runs this script again (same interpreter, same arguments) in a network
    namespace of its own with loopback up, marked by the environment
    variable marker=1 (and each of markers); returns only there. mount: a
    mount namespace of its own too; then: shell commands run there first.
    Root makes the namespace directly, others in a user namespace of their
    own. Where none can be made: required(reason) when given, else it
    returns and the run goes on outside."""
    if os.environ.get(marker) == "1":
        return
    flags = ["-n" if os.geteuid() == 0 else "-rn"] + (["-m", "--propagation", "private"] if mount else [])
    if not shutil.which("unshare") or subprocess.run(["unshare", *flags, IP, "link", "set", "lo", "up"],
                                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode:
        if required:
            required("cannot make a network namespace (unshare %s)" % " ".join(flags))
        return
    env = dict(os.environ, **{m: "1" for m in (marker, *markers)})
    script = '"%s" link set lo up && %s exec "$@"' % (IP, then + " &&" if then else "")
    os.execvpe("unshare", ["unshare", *flags, "sh", "-c", script, "sh", sys.executable] + sys.argv, env)
