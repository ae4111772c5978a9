"""Runs the varnell executable with the command lines a user would type and
checks which mode ran, where it logged and how it ended, and what the
administrator's managed settings make of it.

Usage: cmd_modes_test.py /path/to/varnell [BUILD_DIR]

With the build folder, a client also signs in to the sandbox (tests/kit).
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from kit.procs import wait_for  # noqa: E402
from kit.sandbox import Sandbox, record, records  # noqa: E402

VARNELL = None
BUILD = None

SIGNAL_BITS = (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGTERM - 1))


def caught_signals(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return int(line.split()[1], 16)
    except FileNotFoundError:
        pass
    return 0


class Run:
    """One process of the program in a working directory of its own."""

    def __init__(self, cwd, args, env=None, stdin=subprocess.DEVNULL):
        self.proc = subprocess.Popen([VARNELL] + args, cwd=cwd, stdin=stdin,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env or os.environ.copy())

    def wait_watching_signals(self):
        """Waits until the signal watcher has replaced the default action."""
        deadline = time.time() + 20
        while time.time() < deadline:
            if caught_signals(self.proc.pid) & SIGNAL_BITS == SIGNAL_BITS:
                return
            if self.proc.poll() is not None:
                raise AssertionError("exited early: %s" % self.finish()[2])
            time.sleep(0.02)
        raise AssertionError("signal watcher never installed")

    def finish(self, timeout=30):
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
            raise AssertionError("did not end: stderr=%s" % err.decode(errors="replace"))
        return self.proc.returncode, out.decode(errors="replace"), err.decode(errors="replace")


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="varnell-e2e-")
        # A user of our own: the defaults land in this home, and the
        # machine's managed settings play no part.
        self.home = os.path.join(self.dir, "home")
        os.mkdir(self.home)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        self.env.update(HOME=self.home, VARNELL_MANAGED_SETTINGS=os.path.join(self.dir, "no-settings.json"))
        self.default_logs = os.path.join(self.home, ".local", "state", "varnell", "logs")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_until_signal(self, args, sig=signal.SIGINT, times=1, stdin=subprocess.DEVNULL, env=None):
        run = Run(self.dir, args, stdin=stdin, env=env or self.env)
        run.wait_watching_signals()
        for _ in range(times):
            run.proc.send_signal(sig)
        return run.finish()

    def assert_stopped_in_mode(self, log_dir, mode):
        recs = records(log_dir)
        self.assertTrue(recs, "no log file in %s" % log_dir)
        self.assertEqual({r["mode"] for r in recs}, {mode})
        msgs = [r["message"] for r in recs]
        self.assertIn("stopping", msgs)
        stopping = recs[msgs.index("stopping")]
        self.assertEqual(stopping["level"], "info")
        # The browser sign-in and the tray start beside the stop: against the
        # unreachable default controller the sign-in may fail after the stop
        # began, and the tray may find no tray host (no session bus) after it.
        # The child's pipe opens on a task of its own, which may come second.
        late = {"failed to login", "no tray host, running without a tray icon", "listening ipc socket"}
        self.assertEqual([m for m in msgs[msgs.index("stopping") + 1:] if m not in late], [])

    def test_running_modes_stop_in_order_on_a_signal(self):
        d = os.path.join(self.dir, "D")
        # The elevated child takes only absolute folders that exist (its
        # parent made them).
        c, c2 = os.path.join(self.dir, "c"), os.path.join(self.dir, "c2")
        os.mkdir(c)
        os.mkdir(c2)
        cases = [
            # args, signal, log directory, mode
            ([], signal.SIGINT, self.default_logs, "standalone"),
            (["--logDir", d], signal.SIGTERM, d, "standalone"),
            (["--logDir", "plugin"], signal.SIGINT, "plugin", "standalone"),
            (["standalone", "-l", "s"], signal.SIGTERM, "s", "standalone"),
            (["child", "--port", "10800", "--logDir", c, "--cfgDir", self.dir], signal.SIGINT, c, "child"),
            (["child", "--port", "10800", "--logDir", c2, "--cfgDir", self.dir], signal.SIGTERM, c2, "child"),
        ]
        for args, sig, log_dir, mode in cases:
            with self.subTest(args=args, signal=sig.name):
                code, out, err = self.run_until_signal(args, sig)
                self.assertEqual(code, 0, err)
                self.assert_stopped_in_mode(os.path.join(self.dir, log_dir), mode)
                # Outside plugin mode every record is also a line on stdout.
                self.assertIn("stopping", out)
                self.assertIn("mode=" + mode, out.replace("\x1b[0m", ""))

    def test_plugin_mode_keeps_stdout_clean_and_reports_its_exit_code(self):
        for args in (["--insecure", "plugin"], ["plugin"]):
            with self.subTest(args=args):
                shutil.rmtree(self.default_logs, ignore_errors=True)
                # A host keeps its end of the input open: the signal alone ends the mode.
                r, w = os.pipe()
                try:
                    code, out, err = self.run_until_signal(args, signal.SIGTERM, stdin=r)
                finally:
                    os.close(r)
                    os.close(w)
                self.assertEqual(code, 0, err)
                self.assertEqual(out, "")
                self.assertIn("exit code: 0", err)
                self.assert_stopped_in_mode(self.default_logs, "plugin")

    def test_only_the_first_signal_counts(self):
        code, _, err = self.run_until_signal([], signal.SIGINT, times=3)
        self.assertEqual(code, 0, err)

    def test_help_prints_and_runs_no_mode(self):
        for args in (["-h"], ["--help"], ["--logDir", "x", "-h"], ["plugin", "-h"]):
            with self.subTest(args=args):
                code, out, err = Run(self.dir, args, env=self.env).finish()
                self.assertEqual(code, 0, err)
                self.assertIn("Usage: varnell", out)
                self.assertEqual(os.listdir(self.home), [])
                self.assertFalse(os.path.exists(os.path.join(self.dir, "x")))
        code, out, _ = Run(self.dir, ["-h"], env=self.env).finish()
        self.assertIn("Varnell is a zero trust security software developed by the Corvane Security team.", out)
        self.assertIn("Start varnell in plugin mode.", out)
        self.assertNotIn("child", out)
        self.assertNotIn("controllerAddr", out)

    def test_each_command_explains_itself(self):
        """(arguments, texts the output must hold, texts it must not)."""
        cases = [
            (["--version"], ["2024.6.1"], ["Usage:"]),
            (["-h"], ["Usage: varnell [OPTIONS]", "runs when no command", "--version", "plugin       The client driven"],
             ["Usage: varnell plugin"]),
            (["plugin", "--help"], ["Usage: varnell plugin", "host application",
                                    "Options (inherited from varnell):", "-l,--logDir TEXT",
                                    "Log Directory [$XDG_STATE_HOME/varnell/logs]",
                                    "Configuration File Directory [$XDG_CONFIG_HOME/varnell]"],
             ["Usage: varnell [OPTIONS]"]),
            (["standalone", "-h"], ["Usage: varnell standalone", "Runs when varnell is started without a command",
                                    "--logMaxMB MIB"], ["Usage: varnell [OPTIONS]"]),
            (["help", "plugin"], ["Usage: varnell plugin", "Options (inherited from varnell):"], ["Usage: varnell [OPTIONS]"]),
            (["help", "standalone"], ["Usage: varnell standalone"], ["Usage: varnell [OPTIONS]"]),
            (["help", "completion"], ["Usage: varnell completion", "Shells: bash, powershell."], []),
            (["help"], ["Usage: varnell [OPTIONS]"], []),
            (["help", "nope"], ["Unknown help topic [nope]", "Usage: varnell [OPTIONS]"], []),
        ]
        for args, want, never in cases:
            with self.subTest(args=args):
                code, out, err = Run(self.dir, args, env=self.env).finish()
                self.assertEqual(code, 0, err)
                for text in want:
                    self.assertIn(text, out)
                for text in never:
                    self.assertNotIn(text, out)
        self.assertEqual(Run(self.dir, ["--version"], env=self.env).finish()[1].strip().count("\n"), 0)

    def test_bad_command_lines_fail_with_status_one(self):
        cases = [
            (["foo"], 'unknown command "foo" for "varnell"'),
            (["--bogus"], "--bogus"),
            (["child"], "--port is required"),
            (["child", "--port", "ten"], "--port"),
            (["child", "--port", "10800", "--logDir", "c", "--cfgDir", "/"], "folder c is not an absolute path"),
            (["child", "--port", "10800", "--logDir", "/", "--cfgDir", "./"], "folder ./ is not an absolute path"),
            (["--logDir"], "--logDir"),
            (["completion", "fish"], 'unknown shell "fish"'),
            (["help", "--bogus"], "--bogus"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                code, out, err = Run(self.dir, args, env=self.env).finish()
                self.assertEqual(code, 1, err)
                self.assertIn("Error: ", err)
                self.assertIn(text, err)
                self.assertIn("exit with error", err + out)

    def test_help_and_completion_are_commands(self):
        code, out, err = Run(self.dir, ["help", "plugin"], env=self.env).finish()
        self.assertEqual(code, 0, err)
        self.assertIn("Usage: varnell plugin", out)
        # onInitialize ran before the command: the default log directory exists.
        self.assertTrue(os.path.isdir(self.default_logs))

        code, script, err = Run(self.dir, ["completion", "bash"], env=self.env).finish()
        self.assertEqual(code, 0, err)
        path = os.path.join(self.dir, "varnell.bash")
        with open(path, "w") as f:
            f.write(script)
        for words, want in ((["varnell", "pl"], "plugin"), (["varnell", "plugin", "--logD"], "--logDir"),
                            (["varnell", "--ver"], "--version")):
            with self.subTest(words=words):
                bash = subprocess.run(
                    ["bash", "-c", 'source "$1"; COMP_WORDS=(%s); COMP_CWORD=%d; _varnell; echo "${COMPREPLY[*]}"'
                     % (" ".join(words), len(words) - 1), "bash", path],
                    capture_output=True, text=True, timeout=20)
                self.assertEqual(bash.stdout.strip(), want, bash.stderr)

    def test_without_folders_on_the_command_line_the_users_own_are_made_for_it_alone(self):
        """(XDG variables, log folder, configuration folder) relative to the temporary home."""
        cases = [
            ({"XDG_STATE_HOME": "st", "XDG_CONFIG_HOME": "cf"}, "st/varnell/logs", "cf/varnell"),
            ({}, ".local/state/varnell/logs", ".config/varnell"),
        ]
        for xdg, logs, cfg in cases:
            with self.subTest(xdg=xdg):
                shutil.rmtree(self.home)
                os.mkdir(self.home)
                env = dict(self.env, **{k: os.path.join(self.home, v) for k, v in xdg.items()})
                code, _, err = self.run_until_signal([], signal.SIGTERM, env=env)
                self.assertEqual(code, 0, err)
                logs, cfg = os.path.join(self.home, logs), os.path.join(self.home, cfg)
                self.assert_stopped_in_mode(logs, "standalone")
                for folder in (logs, os.path.dirname(logs), cfg):
                    self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700, folder)
                # Nothing in the folder it was started in.
                self.assertEqual(sorted(os.listdir(self.dir)), ["home"])

    def test_the_controller_comes_from_the_flag_then_the_managed_file_then_the_default(self):
        """(file text or None, extra arguments, address, source, a problem is logged)."""
        settings = os.path.join(self.dir, "settings.json")
        cases = [
            ('{"ControllerAddr": "managed.test:3002"}', ["--controllerAddr", "flag.test:1"],
             "flag.test:1", "command line", False),
            ('{"ControllerAddr": "managed.test:3002", "Mode": "proxy"}', [], "managed.test:3002", "managed", False),
            (None, [], None, "built-in", False),
            ('{"ControllerAddr": "managed.test:3002",', [], None, "built-in", True),
            ('{"ControllerAddr": "no-port"}', [], None, "built-in", True),
        ]
        logs = os.path.join(self.dir, "logs")
        for text, extra, addr, source, problem in cases:
            with self.subTest(text=text, extra=extra):
                shutil.rmtree(logs, ignore_errors=True)
                if os.path.exists(settings):
                    os.remove(settings)
                if text is not None:
                    with open(settings, "w") as f:
                        f.write(text)
                env = dict(self.env, VARNELL_MANAGED_SETTINGS=settings)
                code, _, err = self.run_until_signal(["--logDir", logs] + extra, signal.SIGTERM, env=env)
                self.assertEqual(code, 0, err)
                recs = records(logs)
                chosen = [r for r in recs if r.get("message") == "settings"]
                self.assertEqual(len(chosen), 1, recs)
                self.assertEqual(chosen[0]["controllerSource"], source)
                if addr:
                    self.assertEqual(chosen[0]["controllerAddr"], addr)
                else:
                    self.assertNotEqual(chosen[0]["controllerAddr"], "managed.test:3002")
                bad = [r for r in recs if r.get("message") == "malformed managed settings"]
                self.assertEqual(bool(bad), problem, bad)
                for r in bad:
                    self.assertEqual(r["level"], "error")
                    self.assertIn(settings, r["error"])

    def test_a_managed_autostart_writes_or_removes_the_users_entry_and_only_ours(self):
        """(managed settings, entry before the run, entry after it); each run
        starts from the entry the case names ("ours" is what the first run wrote)."""
        settings = os.path.join(self.dir, "settings.json")
        config = os.path.join(self.home, "cf")
        entry = os.path.join(config, "autostart", "varnell.desktop")
        foreign = "[Desktop Entry]\nType=Application\nName=Varnell\nExec=varnell standalone --insecure\n"
        written = {}
        cases = [
            ({"Autostart": True}, None, "ours"),
            ({"Autostart": True}, "ours", "ours"),
            ({"Autostart": False}, "ours", None),
            ({"Autostart": False}, "foreign", "foreign"),
            ({"Autostart": False}, None, None),
            ({"Mode": "off"}, "ours", "ours"),
            ({"Mode": "off"}, "foreign", "foreign"),
            ({"Autostart": True}, "foreign", "ours"),
        ]
        logs = os.path.join(self.dir, "logs")
        for managed, before, after in cases:
            with self.subTest(managed=managed, before=before):
                shutil.rmtree(logs, ignore_errors=True)
                if os.path.exists(entry):
                    os.remove(entry)
                if before:
                    with open(entry, "w") as f:
                        f.write(written["ours"] if before == "ours" else foreign)
                with open(settings, "w") as f:
                    json.dump(managed, f)
                env = dict(self.env, VARNELL_MANAGED_SETTINGS=settings, XDG_CONFIG_HOME=config)
                code, _, err = self.run_until_signal(["--logDir", logs], signal.SIGTERM, env=env)
                self.assertEqual(code, 0, err)
                failed = [r for r in records(logs) if r.get("message") == "failed to set autostart"]
                self.assertEqual(failed, [])
                if after is None:
                    self.assertFalse(os.path.exists(entry))
                    continue
                with open(entry) as f:
                    text = f.read()
                if after == "foreign":
                    self.assertEqual(text, foreign)
                    continue
                written.setdefault("ours", text)
                self.assertEqual(text, written["ours"])
                self.assertIn("\nExec=varnell standalone\n", text)
                self.assertIn("\nHidden=false\n", text)
                self.assertNotIn("Hidden=true", text)
                if shutil.which("desktop-file-validate"):
                    check = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
                    self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_an_unusable_log_directory_is_reported_and_the_mode_still_runs(self):
        blocker = os.path.join(self.dir, "file")
        with open(blocker, "w") as f:
            f.write("not a directory")
        code, _, err = self.run_until_signal(["--logDir", os.path.join(blocker, "logs")], signal.SIGTERM)
        self.assertEqual(code, 0, err)
        self.assertIn("logging: could not write record: open ", err)


def status(runtime_dir):
    r = subprocess.run([VARNELL, "status", "--json"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       env=dict(os.environ, XDG_RUNTIME_DIR=runtime_dir), timeout=60)
    return json.loads(r.stdout) if r.returncode == 0 else {}


class ManagedStartMode(unittest.TestCase):
    def setUp(self):
        if not BUILD:
            self.skipTest("needs the build folder for the sandbox")

    def test_a_managed_mode_is_reached_after_the_sign_in(self):
        with Sandbox(BUILD, prefix="varnell-e2e-managed-") as sb:
            sb.start()
            settings = os.path.join(sb.dir, "settings.json")
            with open(settings, "w") as f:
                json.dump({"Mode": "proxy"}, f)
            runtime_dir = tempfile.mkdtemp(dir=sb.dir, prefix="run-")
            # The system-proxy switch writes to a settings file of the test's own.
            env = dict(VARNELL_MANAGED_SETTINGS=settings, GSETTINGS_BACKEND="keyfile",
                       XDG_CONFIG_HOME=os.path.join(sb.dir, "config"), XDG_RUNTIME_DIR=runtime_dir)
            c = sb.client(VARNELL, env=env)
            st = wait_for(lambda: (lambda s: s if s.get("mode") == "proxy" else None)(status(runtime_dir)), 30,
                          "proxy mode")
            self.assertEqual((st["sysProxy"], st["vpn"], st["signedIn"]), (True, "off", True))
            gs = subprocess.run(["gsettings", "get", "org.gnome.system.proxy", "mode"], capture_output=True,
                                text=True, env=dict(os.environ, **env))
            self.assertEqual(gs.stdout.strip(), "'manual'", gs.stderr)
            reached = record(c.logs, "start mode reached")
            self.assertEqual(reached["mode"], "proxy")


if __name__ == "__main__":
    VARNELL = os.path.abspath(sys.argv.pop(1))
    if len(sys.argv) > 1 and os.path.isdir(sys.argv[1]):
        BUILD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
