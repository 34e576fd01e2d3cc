#!/usr/bin/env python3
"""The station window read from another process, as a screen reader or an
independent check reads it: through the desktop's accessibility bus (AT-SPI).

The test starts everything it needs and stops it again: a virtual X server
(Xvfb), a private D-Bus session bus, the AT-SPI bus launcher (which starts the
accessibility bus and its registry), veltrane-sim fixtures on pseudo-terminals
and veltrane-station on the X server. This process then finds the station's
application in the registry's tree by its process id and reads the window by
accessible names; a label's text is its accessible description (Qt's label
keeps its text from the bridge once it has a name).

    test_stationwin_atspi.py VELTRANE_STATION VELTRANE_SIM

Exit 77 (skipped, with the reason) only where the machine has no X server to
start or AT-SPI cannot be started at all; anything else that goes wrong fails.
Each wait is for what the window shows, bounded generously; nothing is timed.
"""

import os
import queue
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import warnings

SKIP = 77
WAIT = 90  # seconds: the bound of every wait, kept far from what any takes

STATION = SIM = ""


class Unavailable(Exception):
    """The machine cannot run the rig (the reason says what is missing)."""


def atspi_module():
    try:
        import gi

        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi, GLib
    except (ImportError, ValueError) as e:
        raise Unavailable(
            f"{sys.executable} cannot load AT-SPI's bindings ({e}); "
            "scripts/deps.sh installs python3-gi and gir1.2-atspi-2.0"
        )
    return Atspi, GLib


def bus_launcher():
    for d in ("/usr/libexec", "/usr/lib/at-spi2-core", "/usr/lib/at-spi2", "/usr/lib/x86_64-linux-gnu/at-spi2-core"):
        p = os.path.join(d, "at-spi-bus-launcher")
        if os.access(p, os.X_OK):
            return p
    raise Unavailable("at-spi-bus-launcher not found (scripts/deps.sh installs at-spi2-core)")


class Rig:
    """The X server, the session bus and the accessibility bus of one run."""

    def __init__(self):
        self.procs = []  # started in this order, stopped the other way round
        self.scratch = tempfile.mkdtemp(prefix="vt-atspi-")
        runtime = os.path.join(self.scratch, "runtime")
        os.mkdir(runtime, 0o700)
        env = dict(os.environ)
        # Nothing of the desktop this runs in: its own X server and buses only.
        for k in ("WAYLAND_DISPLAY", "AT_SPI_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS", "QT_QPA_PLATFORM"):
            env.pop(k, None)
        env.update(
            XDG_RUNTIME_DIR=runtime,
            XDG_CONFIG_HOME=os.path.join(self.scratch, "config"),
            XDG_DATA_HOME=os.path.join(self.scratch, "data"),
            VELTRANE_COM_DIR=os.path.join(self.scratch, "ports"),
        )
        self.env = env

    def path(self, name):
        return os.path.join(self.scratch, name)

    def spawn(self, args, **kw):
        p = subprocess.Popen(args, env=self.env, **kw)
        self.procs.append(p)
        return p

    def start(self):
        if not shutil.which("Xvfb"):
            raise Unavailable("no display server: Xvfb is not installed (scripts/deps.sh installs xvfb)")
        if not shutil.which("dbus-daemon"):
            raise Unavailable("dbus-daemon is not installed (scripts/deps.sh installs dbus-daemon)")
        launcher = bus_launcher()

        r, w = os.pipe()
        xlog = open(self.path("xvfb.log"), "wb")
        x = self.spawn(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
            pass_fds=[w], stdout=xlog, stderr=xlog,
        )
        os.close(w)
        number = b""
        deadline = time.monotonic() + WAIT
        while not number.endswith(b"\n") and time.monotonic() < deadline and x.poll() is None:
            if select.select([r], [], [], 0.2)[0]:
                chunk = os.read(r, 64)
                if not chunk:
                    break
                number += chunk
        os.close(r)
        if not number.strip().isdigit():
            with open(self.path("xvfb.log"), errors="replace") as f:
                raise Unavailable("the display server (Xvfb) did not start: " + f.read().strip()[-500:])
        self.env["DISPLAY"] = ":" + number.decode().strip()

        bus = self.spawn(
            ["dbus-daemon", "--session", "--nofork", "--print-address=1", "--address=unix:path=" + self.path("bus")],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
        )
        address = bus.stdout.readline().strip()
        if not address:
            raise Unavailable("the D-Bus session bus (dbus-daemon --session) did not start")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address

        # The launcher starts the accessibility bus at once; the bus starts
        # the registry when the first program asks for it.
        self.spawn([launcher, "--launch-immediately"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # This process is the reader: the bindings connect on first use, to
        # the buses named here.
        for k in ("WAYLAND_DISPLAY", "AT_SPI_BUS_ADDRESS"):
            os.environ.pop(k, None)
        os.environ.update(DISPLAY=self.env["DISPLAY"], DBUS_SESSION_BUS_ADDRESS=address)
        Atspi, _ = atspi_module()
        deadline = time.monotonic() + WAIT
        while True:
            try:
                desktop = Atspi.get_desktop(0)
                if desktop is not None and desktop.get_role() == Atspi.Role.DESKTOP_FRAME:
                    desktop.get_child_count()
                    return
            except Exception as e:  # the registry not there yet, or never
                why = str(e)
            else:
                why = "no desktop from the registry"
            if time.monotonic() > deadline:
                raise Unavailable("AT-SPI could not be started (at-spi-bus-launcher, at-spi2-registryd): " + why)
            time.sleep(0.2)

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(20)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.procs.clear()
        shutil.rmtree(self.scratch, ignore_errors=True)


class Fixture:
    """A veltrane-sim fixture: its ports in the rig's port folder, commanded
    on its standard input ("insert 3"), each command answered "ok ..."."""

    def __init__(self, rig, args):
        self.proc = rig.spawn(
            [SIM, "--dir", rig.env["VELTRANE_COM_DIR"], "--control"] + args,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        )
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self._wait(lambda l: " ready in " in l, "ready")

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def _wait(self, match, what):
        while True:
            try:
                line = self.lines.get(timeout=WAIT)
            except queue.Empty:
                raise AssertionError(f"veltrane-sim: no '{what}' in {WAIT} s")
            if line is None:
                raise AssertionError(f"veltrane-sim ended before '{what}'")
            if match(line):
                return line

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self._wait(lambda l: l.startswith(("ok ", "error")), line)
        assert answer.startswith("ok "), answer


class StationWindowOverAtspi(unittest.TestCase):
    """Three slots: COM3 passes (its write takes some seconds on the line),
    COM4 fails, COM5 has no port. Everything is read over AT-SPI; Stop is
    pressed through its action there, as a screen reader's user presses it."""

    @classmethod
    def setUpClass(cls):
        cls.Atspi, cls.GLib = atspi_module()

    def setUp(self):
        self.rig = RIG
        self.image = self.rig.path("image.bin")
        # 512 blocks: about 6.6 s on the paced line, a WRITING that no reader misses.
        subprocess.run([SIM, "--write-image", self.image, "--start", "0", "--end", "FFFF"],
                       check=True, stdout=subprocess.DEVNULL)
        self.good = Fixture(self.rig, ["--absent", "3", "--pacing", "on"])
        self.bad = Fixture(self.rig, ["--absent", "4", "--pacing", "off", "--fault", "silent:block>=3"])
        env = self.rig.env
        # What Qt needs to put its tree on the bus: the X server, not offscreen.
        env.update(QT_QPA_PLATFORM="xcb", QT_ACCESSIBILITY="1", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        # Under AddressSanitizer (./test.sh --sanitize): the X platform's
        # keyboard map (libxkbcommon-x11) copies each atom name out of its X
        # reply with strndup(name, length), no NUL behind the name; that is
        # sound, but strict_string_checks makes strndup's check demand the
        # NUL. Off for this program only; every other check stays.
        if "strict_string_checks=1" in env.get("ASAN_OPTIONS", ""):
            env["ASAN_OPTIONS"] = env["ASAN_OPTIONS"].replace("strict_string_checks=1", "strict_string_checks=0")
        self.out = open(self.rig.path("station.out"), "w+")
        self.err = open(self.rig.path("station.err"), "w+")
        self.station = self.rig.spawn(
            [STATION, self.image, "--port", "COM3", "--port", "COM4", "--port", "COM5", "--no-record",
             "--station", "bench-1", "--operator", "ann"],
            stdout=self.out, stderr=self.err,
        )
        self.app = None

    def tearDown(self):
        if self.station.poll() is None:
            self.station.kill()
            self.station.wait()
        self.out.close()
        self.err.close()

    # -- reading the tree -------------------------------------------------

    def pump(self):
        ctx = self.GLib.MainContext.default()
        while ctx.iteration(False):
            pass

    def wait_until(self, done, what):
        deadline = time.monotonic() + WAIT
        while True:
            self.pump()
            got = done()
            if got:
                return got
            if self.station.poll() is not None:
                self.fail(f"veltrane-station ended (exit {self.station.returncode}) before {what}: " + self.stderr())
            if time.monotonic() > deadline:
                self.fail(f"not within {WAIT} s: {what}")
            time.sleep(0.05)

    def stderr(self):
        self.err.seek(0)
        return self.err.read()

    def application(self):
        desktop = self.Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            a = desktop.get_child_at_index(i)
            try:
                if a is not None and a.get_process_id() == self.station.pid:
                    return a
            except Exception:  # an application going away meanwhile
                continue
        return None

    @staticmethod
    def named(root, name):
        """Every object under root (root too) whose accessible name is name."""
        hits, todo = [], [root]
        while todo:
            o = todo.pop()
            try:
                if o.get_name() == name:
                    hits.append(o)
                todo.extend(o.get_child_at_index(i) for i in range(o.get_child_count()))
            except Exception:  # an object gone while the window builds its tiles
                continue
        return hits

    def one(self, root, name):
        hits = self.named(root, name)
        self.assertEqual(len(hits), 1, f"objects named '{name}'")
        return hits[0]

    def text(self, name):
        """The text of the one label named name: its description."""
        hits = self.named(self.app, name)
        return hits[0].get_description() if len(hits) == 1 else f"({len(hits)} objects named '{name}')"

    def wait_text(self, name, want):
        self.wait_until(lambda: self.text(name) == want, f"'{name}' reads '{want}' (it reads '{self.text(name)}')")

    # -- the test ---------------------------------------------------------

    def test_names_and_a_board_that_passes_read_from_another_process(self):
        Role = self.Atspi.Role
        self.app = self.wait_until(self.application, "veltrane-station in the AT-SPI registry")
        title = "Veltrane Station - image.bin"
        self.wait_until(lambda: self.named(self.app, title), f"a window named '{title}'")
        window = self.one(self.app, title)
        self.assertEqual(window.get_parent().get_role(), Role.APPLICATION, "the window is a top level")
        # The station starts its slots a moment after the window shows.
        self.wait_until(lambda: all(self.named(window, "Slot " + l) for l in ("COM3", "COM4", "COM5")), "three tiles")
        for label in ("COM3", "COM4", "COM5"):
            tile = self.one(window, "Slot " + label)
            for part in ("state", "unit", "reason", "last"):
                o = self.one(tile, f"{label} {part}")
                self.assertEqual(o.get_role(), Role.LABEL, f"{label} {part}")
        for name in ("Counters", "Yield"):
            self.assertEqual(self.one(window, name).get_role(), Role.LABEL, name)
        stop = self.one(window, "Stop")
        self.assertEqual(stop.get_role(), Role.PUSH_BUTTON)

        self.wait_text("COM3 state", "WAITING")
        self.wait_text("COM4 state", "WAITING")
        self.wait_text("COM5 state", "NO PORT")
        self.assertEqual(self.text("Counters"), "0 OK  0 failed  0 boards  - boards/h")
        self.assertEqual(self.text("Yield"), "first-pass yield -")

        # COM3's state word as a screen reader follows it: on each change the
        # bridge announces, and between them.
        state = self.one(self.one(window, "Slot COM3"), "COM3 state")
        seen = []

        def note(_event=None):
            v = state.get_description()
            if not seen or seen[-1] != v:
                seen.append(v)

        listener = self.Atspi.EventListener.new(
            lambda e: note() if e.source is not None and e.source.get_name() == "COM3 state" else None)
        listener.register("object:property-change:accessible-description")
        note()
        self.good.command("insert 3")
        self.bad.command("insert 4")
        self.wait_until(lambda: (note(), seen[-1] == "PASS")[1], "COM3 state reads PASS")
        listener.deregister("object:property-change:accessible-description")
        self.assertEqual(seen, ["WAITING", "WRITING", "PASS"])

        unit = self.text("COM3 unit")
        self.assertRegex(unit, r"^unit \d+$")
        self.wait_text("COM4 state", "FAIL")
        reason = self.text("COM4 reason")
        self.assertRegex(reason, r"^block \d+ at 0x[0-9A-F]+ not acknowledged")
        self.assertTrue(reason.endswith("\nremove the board"), reason)
        self.wait_text("Counters", "1 OK  1 failed  2 boards  - boards/h")
        self.assertEqual(self.text("Yield"), "first-pass yield 50.0 %")

        self.good.command("remove 3")
        self.wait_text("COM3 state", "WAITING")
        self.assertEqual(self.text("COM3 last"), f"last: {unit} PASS")
        self.assertEqual(self.text("COM3 unit"), "")

        # Stop, pressed through the bridge: no new board, the summary shows.
        with warnings.catch_warnings():
            # Its newer name, get_name, is hidden in the bindings by the object's own.
            warnings.simplefilter("ignore", DeprecationWarning)
            actions = [stop.get_action_name(i) for i in range(stop.get_n_actions())]
        self.assertIn("Press", actions)
        self.assertTrue(stop.do_action(actions.index("Press")))
        self.wait_until(lambda: self.text("Summary").startswith("station: 2 boards, 1 OK, 1 failed\nCOM4: unit "),
                        f"the summary (it reads '{self.text('Summary')}')")
        self.wait_until(lambda: not stop.get_state_set().contains(self.Atspi.StateType.ENABLED), "Stop disabled")

        # A signal closes an ended station's window: exit with the failed unit's code.
        self.station.send_signal(signal.SIGTERM)
        try:
            code = self.station.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.fail("veltrane-station did not end after SIGTERM")
        self.assertEqual(code, 9, self.stderr())
        self.out.seek(0)
        out = self.out.read()
        self.assertIn("\nstation: 2 boards, 1 OK, 1 failed\n", out)


RIG = None


def main():
    global STATION, SIM, RIG
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    STATION, SIM = sys.argv[1], sys.argv[2]
    del sys.argv[1:]
    RIG = Rig()
    try:
        try:
            atspi_module()
            RIG.start()
        except Unavailable as e:
            print(f"SKIPPED: {e}")
            return SKIP
        result = unittest.main(exit=False, verbosity=2).result
        return 0 if result.wasSuccessful() else 1
    finally:
        RIG.stop()


if __name__ == "__main__":
    sys.exit(main())
