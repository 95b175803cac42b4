"""End-to-end checks of the real application binary.

Each scenario runs inside its own X display and session bus (CTest starts it through
`xvfb-run -a dbus-run-session`), with its own data folder and runtime folder:

    python3 e2e.py --binary build/torvane --helper build/tests/e2e/e2e_helper SCENARIO
"""

import argparse
import http.server
import json
import os
import queue
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

TITLE = "Torvane"
WAIT = 90  # seconds; generous, CI machines are slow when busy


class Fail(Exception):
    pass


class Skip(Exception):
    """A tool the whole scenario needs is missing: CTest counts the scenario as skipped."""


def check(cond, what):
    if not cond:
        raise Fail(what)


SKIPPED = []  # checks that could not run here; the scenario then ends with SKIP_CODE
SKIP_CODE = 77  # the tests' SKIP_RETURN_CODE: CTest reports the test as skipped


def skip(what):
    """Notes a check that cannot run on this machine; the scenario runs on, and if nothing fails it
    reports itself skipped rather than passed."""
    print(f"skipped: {what}")
    SKIPPED.append(what)


LAUNCHES = []
LAUNCHES_CLEANUP = []  # callables that stop helpers (servers) a scenario started


class Running:
    """One launch of the application with its log lines collected as they arrive."""

    def __init__(self, ctx, extra_env=None):
        LAUNCHES.append(self)
        env = dict(os.environ)
        env.update(ctx.env)
        env.update(extra_env or {})
        self.started = time.monotonic()
        self.proc = subprocess.Popen([ctx.binary], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append((time.monotonic(), line.rstrip("\n")))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def wait_line(self, pattern, timeout=WAIT):
        """Seconds from launch until a log line matching `pattern` appeared."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for t, line in self.lines:
                    if rx.search(line):
                        return t - self.started
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader_busy()):
                    raise Fail(f"no log line /{pattern}/; log:\n" + self.text())
                self.cond.wait(min(left, 0.5))

    def _reader_busy(self):
        return False

    def has_line(self, pattern):
        rx = re.compile(pattern)
        with self.cond:
            return any(rx.search(line) for _, line in self.lines)

    def count_lines(self, pattern):
        rx = re.compile(pattern)
        with self.cond:
            return sum(1 for _, line in self.lines if rx.search(line))

    def text(self):
        with self.cond:
            return "\n".join(line for _, line in self.lines)

    def wait_exit(self, timeout=WAIT):
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Fail("the application did not end; log:\n" + self.text())
        # The last lines may still be in the pipe; a child process that outlives the application
        # can hold it open, so the wait for them is bounded.
        self.reader.join(5)
        return rc

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            return self.wait_exit()
        return self.proc.returncode


class Context:
    def __init__(self, args):
        self.args = args
        self.binary = os.path.abspath(args.binary)
        self.helper = os.path.abspath(args.helper)
        self.tmp = tempfile.mkdtemp(prefix="torvane-e2e-")
        runtime = os.path.join(self.tmp, "run")
        os.mkdir(runtime, 0o700)
        self.data = os.path.join(self.tmp, "fresh", "share", "com.quillon.torvane")
        self.env = {
            "TORVANE_DATA_DIR": self.data,
            "XDG_RUNTIME_DIR": runtime,
            "XDG_CONFIG_HOME": os.path.join(self.tmp, "config"),
            "XDG_DATA_HOME": os.path.join(self.tmp, "share"),
            "TORVANE_LOG": "debug",
        }

    def helper_run(self, *args):
        out = subprocess.run([self.helper, *args], capture_output=True, text=True, timeout=60)
        if out.returncode != 0:
            raise Fail(f"e2e_helper {' '.join(args)} failed: {out.stderr}")
        return out.stdout.strip()

    def window_state(self):
        return self.helper_run("window-state", TITLE)

    def wait_window(self, state, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while True:
            now = self.window_state()
            if now == state:
                return
            if time.monotonic() > deadline:
                raise Fail(f"window is {now}, expected {state}")
            time.sleep(0.1)

    def cleanup(self):
        shutil.rmtree(self.tmp, ignore_errors=True)


def webkit_children(pid):
    """Process ids of every descendant of `pid`."""
    kids = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        kids.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        for child in kids.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def memory_report(pid):
    rows = [{"process": "torvane", "pss_kib": pss_kib(pid)}]
    for child in webkit_children(pid):
        name = comm(child)
        if name.startswith("WebKit"):
            rows.append({"process": name, "pss_kib": pss_kib(child)})
    return rows


EXPECTED_TABLES = {"accounts", "jobs", "batches", "contacts", "contact_tags", "templates",
                   "auto_replies", "auto_reply_log", "kv", "friend_requests", "thread_notes",
                   "thread_autoreply"}


def db_alone(ctx):
    """The database file copied without its -wal and -shm files, as a backup of the file takes it,
    opened; the application has ended."""
    path = os.path.join(ctx.data, "torvane.db")
    check(not os.path.exists(path + "-wal"), "the write-ahead log is left beside the database")
    folder = tempfile.mkdtemp(dir=ctx.tmp, prefix="alone-")
    copy = os.path.join(folder, "torvane.db")
    shutil.copyfile(path, copy)
    return sqlite3.connect(copy)


def table_names(db):
    return {r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type='table'")}


# ---- scenarios


def scenario_startup(ctx):
    """Fresh data folder: database with the schema, window with the interface, second launch."""
    check(not os.path.exists(os.path.dirname(ctx.data)), "the data folder exists already")
    app = Running(ctx)
    shown = app.wait_line(r"main window shown")
    loaded = app.wait_line(r"interface loaded")
    app.wait_line(r"db at .*torvane\.db")
    check(ctx.window_state() == "viewable", "window main is not shown")

    db = sqlite3.connect(os.path.join(ctx.data, "torvane.db"))
    tables = {r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type='table'")}
    journal = db.execute("PRAGMA journal_mode").fetchone()[0]
    db.close()
    check(EXPECTED_TABLES <= tables, f"tables missing: {EXPECTED_TABLES - tables}")
    check(journal == "wal", f"journal mode {journal}")
    check(not app.has_line(r"seeded|left running"), "a fresh database logged seeding or recovery")

    # The interface reaches the core through the page channel (its version query) and draws: the
    # screen shows more than the bare background once the page has rendered.
    app.wait_line(r"command shell_app_version from ui")
    shot = os.environ.get("TORVANE_E2E_SCREENSHOT", "/tmp/torvane-e2e-window.png")
    deadline = time.monotonic() + WAIT
    while int(ctx.helper_run("screenshot", shot)) < 50:
        check(time.monotonic() < deadline, "the interface never drew")
        time.sleep(0.2)
    memory = memory_report(app.proc.pid)

    second = subprocess.run([ctx.binary], env={**os.environ, **ctx.env}, capture_output=True,
                            text=True, timeout=WAIT)
    check(second.returncode == 0, f"second launch ended with {second.returncode}")
    app.wait_line(r"second instance launched; focusing the running one")
    check(app.proc.poll() is None, "the first instance ended")

    # A launch that sees another runtime folder (a session without XDG_RUNTIME_DIR) still reaches
    # the instance working on the data folder, and opens no database of its own.
    other = {k: v for k, v in {**os.environ, **ctx.env}.items() if k != "XDG_RUNTIME_DIR"}
    other["XDG_CACHE_HOME"] = os.path.join(ctx.tmp, "cache")
    third = subprocess.run([ctx.binary], env=other, capture_output=True, text=True, timeout=WAIT)
    check(third.returncode == 0, f"launch from another runtime folder ended with {third.returncode}"
          f":\n{third.stderr}")
    check("db at" not in third.stderr, "a launch from another runtime folder opened the database")
    deadline = time.monotonic() + WAIT
    while app.count_lines(r"second instance launched") < 2:
        check(time.monotonic() < deadline, "the launch from another runtime folder did not hand over")
        time.sleep(0.1)
    # When the running instance cannot be reached, such a launch ends with a message instead.
    runtime = ctx.env["XDG_RUNTIME_DIR"]
    os.rename(runtime, runtime + "-away")
    try:
        fourth = subprocess.run([ctx.binary], env=other, capture_output=True, text=True,
                                timeout=WAIT)
    finally:
        os.rename(runtime + "-away", runtime)
    check(fourth.returncode not in (0, None), "a launch that reached nobody ended with 0")
    check("Thư mục dữ liệu" in fourth.stderr and "đang được một phiên khác dùng" in fourth.stderr,
          f"no message for a data folder in use:\n{fourth.stderr}")
    check("db at" not in fourth.stderr, "a second core opened the database")
    check(app.proc.poll() is None, "the first instance ended")

    check(app.stop() == 0, "SIGTERM did not end the application cleanly")
    left = [p for p in webkit_children(app.proc.pid)]
    check(not left, f"processes left behind: {left}")
    db = db_alone(ctx)
    check(EXPECTED_TABLES <= table_names(db), "the database file alone lacks tables after SIGTERM")
    db.close()
    print(json.dumps({"window_shown_s": round(shown, 3), "interface_loaded_s": round(loaded, 3),
                      "memory": memory, "screenshot": shot}, indent=1))


def scenario_damaged_db(ctx):
    """A damaged database stops start-up with a fatal error before any window."""
    os.makedirs(ctx.data)
    with open(os.path.join(ctx.data, "torvane.db"), "wb") as f:
        f.write(b"this is not a database" * 200)
    app = Running(ctx)
    rc = app.wait_exit()
    check(rc != 0, "start-up went on over a damaged database")
    check(app.has_line(r"error while running Torvane: .+"), "no fatal message:\n" + app.text())
    check(not app.has_line(r"main window shown"), "a window was shown")
    check(ctx.window_state() == "absent", "a window exists")


def scenario_close_without_tray(ctx):
    """Without a tray host, closing window main ends the application."""
    app = Running(ctx)
    app.wait_line(r"interface loaded")
    ctx.helper_run("close", TITLE)
    check(app.wait_exit() == 0, "closing did not end the application cleanly")
    db = db_alone(ctx)
    check(EXPECTED_TABLES <= table_names(db), "the database file alone lacks tables after closing")
    db.close()


class TrayHost:
    def __init__(self, ctx):
        self.proc = subprocess.Popen([ctx.helper, "tray-host"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env={**os.environ, **ctx.env})
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.expect(r"^watching$")

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.strip())

    def expect(self, pattern, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.1, deadline - time.monotonic()))
            except queue.Empty:
                raise Fail(f"tray host: no line /{pattern}/")
            if re.search(pattern, line):
                return line
            if time.monotonic() > deadline:
                raise Fail(f"tray host: no line /{pattern}/")

    def click(self, label):
        self.proc.stdin.write(f"click {label}\n")
        self.proc.stdin.flush()
        line = self.expect(r"^(clicked|no item|error)")
        check(line == f"clicked {label}", f"tray: {line}")

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(10)


def scenario_restart_with_tray(ctx):
    """A second start seeds accounts and recovers running jobs; with a tray host, closing hides
    the window, and the tray menu shows it, pauses every account and quits."""
    first = Running(ctx)
    first.wait_line(r"db at")
    check(first.stop() == 0, "first run did not end cleanly")
    # Two accounts from an earlier run, one already paused, one with a stored PIN that pausing
    # must leave exactly as it is, and a job that run left running.
    db = sqlite3.connect(os.path.join(ctx.data, "torvane.db"))
    db.execute("INSERT INTO accounts (id, name, status, created_at) VALUES "
               "('a1', 'Một', 'new', 1), ('a2', 'Hai', 'new', 2)")
    db.execute("INSERT INTO kv (key, value) VALUES ('hidden_pin:a1', 'stored-pin-bytes'), "
               "('scheduler_paused:a2', '1')")
    db.execute("INSERT INTO jobs (id, account_id, target_id, target_name, text, run_at, status, "
               "result, created_at) VALUES ('j1', 'a1', 't', 'T', 'x', 4102444800, 'running', "
               "'half', 1)")
    db.commit()
    db.close()

    host = TrayHost(ctx)
    try:
        app = Running(ctx)
        host.expect(r"^registered ")
        app.wait_line(r"seeded 10 default templates for Một")
        app.wait_line(r"seeded 9 default auto-reply rules for Hai")
        app.wait_line(r"1 job\(s\) were left running by a previous run; back to pending")
        db = sqlite3.connect(os.path.join(ctx.data, "torvane.db"))
        job = db.execute("SELECT status, result, error FROM jobs WHERE id = 'j1'").fetchone()
        db.close()
        check(job == ("pending", None, "Gián đoạn khi app tắt, sẽ gửi lại"), f"job {job}")
        app.wait_line(r"interface loaded")
        ctx.helper_run("close", TITLE)
        ctx.wait_window("unmapped")
        check(app.proc.poll() is None, "closing ended the application")

        host.click("Mở Torvane")
        ctx.wait_window("viewable")

        db = sqlite3.connect(os.path.join(ctx.data, "torvane.db"))
        before = dict(db.execute("SELECT key, value FROM kv"))
        host.click("Tạm dừng gửi (mọi tài khoản)")
        deadline = time.monotonic() + WAIT
        while dict(db.execute("SELECT key, value FROM kv")).get("scheduler_paused:a1") != "1":
            check(time.monotonic() < deadline, "pause did not reach account a1")
            time.sleep(0.1)
        after = dict(db.execute("SELECT key, value FROM kv"))
        db.close()
        changed = {k for k in set(before) | set(after) if before.get(k) != after.get(k)}
        check(changed == {"scheduler_paused:a1"}, f"pause changed {changed}")

        host.click("Thoát Torvane")
        check(app.wait_exit() == 0, "quit from the tray did not end cleanly")
        # What this run wrote is in the database file alone: the seeded rows and the pause.
        db = db_alone(ctx)
        templates = db.execute("SELECT COUNT(*) FROM templates").fetchone()[0]
        paused = db.execute("SELECT value FROM kv WHERE key = 'scheduler_paused:a1'").fetchone()
        db.close()
        check(templates == 20, f"the database file alone holds {templates} templates")
        check(paused == ("1",), f"the database file alone holds the pause as {paused}")
    finally:
        host.stop()

    # The same after SIGTERM: the job that this run puts back to pending.
    db = sqlite3.connect(os.path.join(ctx.data, "torvane.db"))
    db.execute("UPDATE jobs SET status = 'running', error = NULL WHERE id = 'j1'")
    db.commit()
    db.close()
    app = Running(ctx)
    app.wait_line(r"1 job\(s\) were left running by a previous run; back to pending")
    check(app.stop() == 0, "SIGTERM did not end the application cleanly")
    db = db_alone(ctx)
    job = db.execute("SELECT status, error FROM jobs WHERE id = 'j1'").fetchone()
    db.close()
    check(job == ("pending", "Gián đoạn khi app tắt, sẽ gửi lại"), f"the file alone holds job {job}")


PANEL_CONFIG = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="28"/>
      <property name="plugin-ids" type="array"><value type="int" value="1"/></property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
"""
ICON_BLUE = "0068ff"  # the tile of the application's icon


class Desktop:
    """A real desktop on the test's display and bus: the openbox window manager and an xfce4 panel
    holding only its tray, which hosts status-notifier items (with its settings daemon, started
    here so that it reads the test's configuration folder)."""

    def __init__(self, ctx, panel=True):
        """Without `panel`, only the window manager."""
        self.env = env = {**os.environ, **ctx.env}
        self.procs = []
        self.panel = None
        LAUNCHES_CLEANUP.append(self.stop)
        if panel:
            channel = os.path.join(ctx.env["XDG_CONFIG_HOME"], "xfce4", "xfconf",
                                   "xfce-perchannel-xml")
            os.makedirs(channel, exist_ok=True)
            with open(os.path.join(channel, "xfce4-panel.xml"), "w") as f:
                f.write(PANEL_CONFIG)
            self._start(env, [self._xfconfd()])
            self._wait_name("org.xfce.Xfconf")
        self._start(env, ["openbox"])
        deadline = time.monotonic() + WAIT
        while ctx.helper_run("workarea") == "":
            check(time.monotonic() < deadline, "openbox did not start")
            time.sleep(0.2)
        if panel:
            self.start_panel()

    def start_panel(self):
        self._start(self.env, ["xfce4-panel", "--disable-wm-check"])
        self.panel = self.procs[-1]
        self._wait_name("org.kde.StatusNotifierWatcher")

    def kill_panel(self):
        """Ends the panel as a crash would; its tray's watcher leaves the bus with it."""
        self.panel.kill()
        self.panel.wait(10)
        deadline = time.monotonic() + WAIT
        while name_owned("org.kde.StatusNotifierWatcher"):
            check(time.monotonic() < deadline, "the watcher outlived the panel")
            time.sleep(0.2)

    @staticmethod
    def _xfconfd():
        with open("/usr/share/dbus-1/services/org.xfce.Xfconf.service") as f:
            return re.search(r"^Exec=(\S+)", f.read(), re.M).group(1)

    def _start(self, env, cmd):
        self.procs.append(subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL))

    @staticmethod
    def _wait_name(name):
        out = subprocess.run(["gdbus", "wait", "--session", "--timeout", str(WAIT), name],
                             capture_output=True, text=True, timeout=WAIT + 10)
        check(out.returncode == 0, f"{name} never appeared on the bus: {out.stderr}")

    def stop(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()


def name_owned(name):
    out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                          "--object-path", "/org/freedesktop/DBus", "--method",
                          "org.freedesktop.DBus.NameHasOwner", name],
                         capture_output=True, text=True, timeout=30)
    check(out.returncode == 0, f"asking the bus for {name}: {out.stderr}")
    return "true" in out.stdout


def gdbus_get(dest, path, interface, prop):
    out = subprocess.run(["gdbus", "call", "--session", "--dest", dest, "--object-path", path,
                          "--method", "org.freedesktop.DBus.Properties.Get", interface, prop],
                         capture_output=True, text=True, timeout=30)
    check(out.returncode == 0, f"reading {prop} of {dest}: {out.stderr}")
    return out.stdout.strip()


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True, capture_output=True, timeout=30)


def viewable_windows(ctx):
    return {line.split()[0] for line in ctx.helper_run("windows").splitlines()
            if " viewable " in line}


def open_tray_menu(ctx):
    """Right-clicks the icon under the pointer and waits for the panel's menu to show."""
    before = viewable_windows(ctx)
    xdotool("click", "3")
    deadline = time.monotonic() + WAIT
    while not viewable_windows(ctx) - before:
        check(time.monotonic() < deadline, "the panel showed no menu")
        time.sleep(0.1)
    time.sleep(0.3)  # mapped, and then given the keyboard


def work_area(ctx):
    return dict(zip("xywh", map(int, ctx.helper_run("workarea").split())))


def wait_frame_inside(ctx, area, timeout=WAIT):
    """Waits until window main with its window manager's frame lies inside `area`."""
    deadline = time.monotonic() + timeout
    while True:
        x, y, w, h, left, right, top, bottom = map(int, ctx.helper_run("frame", TITLE).split())
        outer = {"x": x - left, "y": y - top, "w": w + left + right, "h": h + top + bottom}
        fits = (outer["x"] >= area["x"] and outer["y"] >= area["y"]
                and outer["x"] + outer["w"] <= area["x"] + area["w"]
                and outer["y"] + outer["h"] <= area["y"] + area["h"])
        if top > 0 and fits:
            return outer
        check(time.monotonic() < deadline, f"framed window {outer} (title bar {top}) "
              f"outside the work area {area}")
        time.sleep(0.2)


def scenario_tray_host(ctx):
    """Under openbox with an xfce4 panel's tray on a 1024x640 screen: the framed window fits the
    work area and carries the application's icon; the tray shows the icon with the tooltip
    "Torvane"; a hidden window comes back when the panel goes, and hides again under a new panel;
    a left click on the icon shows the hidden window, and its menu's "Thoát Torvane" quits."""
    desktop = Desktop(ctx)
    app = Running(ctx)
    app.wait_line(r"tray icon registered as ")
    app.wait_line(r"interface loaded")

    # The window with its frame lies inside the work area (the screen less the panel).
    area = work_area(ctx)
    wait_frame_inside(ctx, area)
    icons = ctx.helper_run("icon", TITLE).split()
    check({"16x16", "32x32", "48x48", "256x256"} <= set(icons), f"window icon sizes {icons}")

    # The real watcher lists the item; the tooltip is read as a host reads it.
    items = gdbus_get("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                      "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems")
    item = re.search(r"'(org\.kde\.StatusNotifierItem-[^'/]+)(/[^']*)?'", items)
    check(item is not None, f"the watcher lists {items}")
    service, path = item.group(1), item.group(2) or "/StatusNotifierItem"
    tooltip = gdbus_get(service, path, "org.kde.StatusNotifierItem", "ToolTip")
    check(re.search(r"'Torvane', ''\)", tooltip) is not None, f"tooltip {tooltip}")

    ctx.helper_run("close", TITLE)
    ctx.wait_window("unmapped")
    check(app.proc.poll() is None, "closing ended the application")

    # The panel goes while the window is hidden: nothing could show it any more, so it comes back
    # by itself, and the interface hears that there is no tray (its close switch shows off). A
    # panel that comes again hosts the icon again, and closing hides once more.
    app.wait_line(r"tray-host-changed: true")
    desktop.kill_panel()
    gone = time.monotonic()
    ctx.wait_window("viewable", timeout=15)
    app.wait_line(r"tray-host-changed: false")
    print(json.dumps({"shown_after_host_went_s": round(time.monotonic() - gone, 2)}))
    desktop.start_panel()
    deadline = time.monotonic() + WAIT
    while app.count_lines(r"tray-host-changed: true") < 2:
        check(time.monotonic() < deadline, "the new panel's tray never hosted the icon")
        time.sleep(0.2)
    ctx.helper_run("close", TITLE)
    ctx.wait_window("unmapped")
    check(app.proc.poll() is None, "closing under the new panel ended the application")

    # The icon as the panel draws it, found by its colour in the panel's strip above the work
    # area; the panel's own code turns the click's release into Activate.
    shot = os.path.join(os.environ.get("TORVANE_E2E_SHOTS", ctx.tmp), "tray-host.png")
    deadline = time.monotonic() + WAIT
    while True:
        ctx.helper_run("screenshot", shot)
        box = ctx.helper_run("colour-box", shot, ICON_BLUE, "0", "0", "1024", str(area["y"]))
        if box != "none":
            break
        check(time.monotonic() < deadline, "the panel shows no tray icon")
        time.sleep(0.3)
    bx, by, bw, bh = map(int, box.split())
    cx, cy = str(bx + bw // 2), str(by + bh // 2)
    xdotool("mousemove", "--sync", cx, cy)
    open_tray_menu(ctx)  # Escape closes it again and nothing else happens
    xdotool("key", "Escape")
    time.sleep(0.5)
    check(ctx.window_state() == "unmapped", "a right click showed the window")
    # The press of the left button does nothing yet; its release shows the window.
    xdotool("mousedown", "1")
    time.sleep(0.5)
    check(ctx.window_state() == "unmapped", "pressing the left button showed the window")
    xdotool("mouseup", "1")
    app.wait_line(r"tray icon: Activate")
    ctx.wait_window("viewable")

    # The menu through the panel: the last of its four items quits.
    open_tray_menu(ctx)
    xdotool("key", "Up")
    xdotool("key", "Return")
    check(app.wait_exit() == 0, "Thoát Torvane from the panel's menu did not end cleanly")


def scenario_late_panel(ctx):
    """Under openbox on a 1024x640 screen with no panel, a panel that reserves 24 px at the top
    after the window was shown: the framed window follows into the smaller work area, and back
    when the panel ends."""
    if shutil.which("openbox") is None:
        raise Skip("openbox is not installed")
    Desktop(ctx, panel=False)
    app = Running(ctx)
    app.wait_line(r"interface loaded")
    full = work_area(ctx)
    check(full == {"x": 0, "y": 0, "w": 1024, "h": 640}, f"work area without a panel {full}")
    wait_frame_inside(ctx, full)

    dock = subprocess.Popen([ctx.helper, "strut", "24"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True, env={**os.environ, **ctx.env})
    LAUNCHES_CLEANUP.append(dock.kill)
    check(dock.stdout.readline().strip() == "mapped", "the dock did not map")
    deadline = time.monotonic() + WAIT
    while (area := work_area(ctx)) != {"x": 0, "y": 24, "w": 1024, "h": 616}:
        check(time.monotonic() < deadline, f"the window manager keeps the work area {area}")
        time.sleep(0.2)
    outer = wait_frame_inside(ctx, area, timeout=15)
    shot = os.path.join(os.environ.get("TORVANE_E2E_SHOTS", ctx.tmp), "late-panel.png")
    ctx.helper_run("screenshot", shot)
    check(ctx.window_state() == "viewable", "window main is not shown")

    dock.stdin.close()
    dock.wait(10)
    deadline = time.monotonic() + WAIT
    while (area := work_area(ctx)) != full:
        check(time.monotonic() < deadline, f"the work area stays {area} after the dock ended")
        time.sleep(0.2)
    wait_frame_inside(ctx, full, timeout=15)
    print(json.dumps({"frame_under_panel": outer, "screenshot": shot}))
    check(app.stop() == 0, "SIGTERM did not end the application cleanly")


def scenario_frozen_holder(ctx):
    """While the running instance is stopped, fifteen launches at once each end within the
    hand-over's deadline with a message, none waits for ever; once it runs again a launch hands
    over as before."""
    app = Running(ctx)
    app.wait_line(r"interface loaded")
    env = {**os.environ, **ctx.env}
    os.kill(app.proc.pid, signal.SIGSTOP)
    try:
        started = time.monotonic()
        launches = [subprocess.Popen([ctx.binary], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True) for _ in range(15)]
        ended = []
        for launch in launches:
            try:
                out, err = launch.communicate(timeout=max(0.1, started + 30 - time.monotonic()))
            except subprocess.TimeoutExpired:
                for other in launches:
                    other.kill()
                raise Fail("a launch still waits 30 s after it started")
            ended.append((time.monotonic() - started, launch.returncode, err))
    finally:
        os.kill(app.proc.pid, signal.SIGCONT)
    slowest = max(t for t, _, _ in ended)
    print(json.dumps({"launches": len(ended), "slowest_s": round(slowest, 2)}))
    # The deadline is 5 s; starting fifteen processes on a busy machine adds a little.
    check(slowest < 8, f"the slowest launch took {slowest:.1f} s")
    for _, rc, err in ended:
        check(rc not in (0, None), f"a launch that reached no answer ended with {rc}")
        check("đang chạy nhưng không trả lời" in err, f"no message for a frozen instance:\n{err}")
        check("db at" not in err, "a launch opened the database")

    check(app.proc.poll() is None, "the running instance ended")
    again = subprocess.run([ctx.binary], env=env, capture_output=True, text=True, timeout=WAIT)
    check(again.returncode == 0, f"a launch after the instance ran again ended with "
          f"{again.returncode}:\n{again.stderr}")
    app.wait_line(r"second instance launched; focusing the running one")
    check(app.stop() == 0, "SIGTERM did not end the application cleanly")


STORE_PAGE = """<!doctype html><meta charset="utf-8"><title>store</title><script>
const q = new URLSearchParams(location.search);
const name = q.get('name'), phase = q.get('phase');
function idb(fn) {
  return new Promise((ok, bad) => {
    const open = indexedDB.open('e2e', 1);
    open.onupgradeneeded = () => open.result.createObjectStore('kv');
    open.onerror = () => bad(open.error);
    open.onsuccess = () => {
      const tx = open.result.transaction('kv', 'readwrite');
      const store = tx.objectStore('kv');
      const out = fn(store);
      tx.oncomplete = () => ok(out && out.result !== undefined ? out.result : null);
      tx.onerror = () => bad(tx.error);
    };
  });
}
async function write(key, value) {
  document.cookie = key + '=' + value + '; max-age=86400; path=/';
  localStorage.setItem(key, value);
  await idb((s) => s.put(value, key));
}
async function read(key) {
  const m = document.cookie.match(new RegExp('(?:^|; )' + key + '=([^;]*)'));
  return { cookie: m ? m[1] : null, local: localStorage.getItem(key),
           idb: await idb((s) => s.get(key)) };
}
async function report(what, data) {
  await fetch('/report', { method: 'POST', body: JSON.stringify({ name, what, data }) });
}
(async () => {
  try {
    if (phase === 'write') {
      await write('k', name);
      await report('written', null);
      await fetch('/wait?name=' + name);   // held until the test asks for the late write
      await write('late', name + '-late');
      await report('late-written', null);
    } else {
      await report('read', { k: await read('k'), late: await read('late') });
    }
  } catch (e) {
    await report('error', String(e));
  }
})();
</script>"""


class StoreServer:
    """Serves the storage page and collects its reports."""

    def __init__(self):
        self.reports = queue.Queue()
        self.release = threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                path = urllib.parse.urlparse(self.path).path
                if path == "/wait":
                    outer.release.wait(WAIT)
                body = STORE_PAGE.encode() if path == "/store" else b"ok"
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                length = int(self.headers.get("Content-Length", 0))
                outer.reports.put(json.loads(self.rfile.read(length)))
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"

    def expect(self, count, what):
        got = {}
        deadline = time.monotonic() + WAIT
        while len(got) < count:
            try:
                r = self.reports.get(timeout=max(0.1, deadline - time.monotonic()))
            except queue.Empty:
                raise Fail(f"reports {what}: got {got}")
            check(r["what"] != "error", f"page {r['name']}: {r['data']}")
            if r["what"] == what:
                got[r["name"]] = r["data"]
        return got

    def views(self, phase):
        return ";".join(f"{n}={self.base}/store?name={n}&phase={phase}" for n in ("a", "b"))


def scenario_profiles(ctx):
    """Two account profiles keep cookies, localStorage and IndexedDB apart and across a restart,
    including a write made just before quitting; a crashed web process is reloaded."""
    server = StoreServer()
    try:
        app = Running(ctx, {"TORVANE_TEST_WEBVIEWS": server.views("write")})
        server.expect(2, "written")
        server.release.set()
        server.expect(2, "late-written")
        check(app.stop() == 0, "quitting did not end cleanly")

        server.release.clear()
        app = Running(ctx, {"TORVANE_TEST_WEBVIEWS": server.views("read")})
        seen = server.expect(2, "read")

        # A web process that dies is replaced: the shell reloads its views.
        for pid in webkit_children(app.proc.pid):
            if comm(pid).startswith("WebKitWebProc"):
                os.kill(pid, signal.SIGKILL)
        app.wait_line(r"web process of zalo-a ended \(crashed\); reloading")
        app.wait_line(r"web process of zalo-b ended \(crashed\); reloading")
        again = server.expect(2, "read")
        check(again == seen, f"after the reload the pages read {again}")
        check(app.stop() == 0, "second run did not end cleanly")
        for name in ("a", "b"):
            for key, value in (("k", name), ("late", name + "-late")):
                for store in ("cookie", "local", "idb"):
                    got = seen[name][key][store]
                    check(got == value, f"profile {name}, {store} {key}: {got!r}, expected {value!r}")
    finally:
        server.server.shutdown()


SCENARIOS = {
    "startup": scenario_startup,
    "damaged-db": scenario_damaged_db,
    "close-without-tray": scenario_close_without_tray,
    "restart-with-tray": scenario_restart_with_tray,
    "tray-host": scenario_tray_host,
    "late-panel": scenario_late_panel,
    "frozen-holder": scenario_frozen_holder,
    "profiles": scenario_profiles,
}


def main(scenarios=None, add_args=None):
    scenarios = scenarios or SCENARIOS
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--helper", required=True)
    if add_args:
        add_args(parser)
    parser.add_argument("scenario", choices=sorted(scenarios))
    args = parser.parse_args()
    ctx = Context(args)
    try:
        scenarios[args.scenario](ctx)
    except Skip as e:
        print(f"SKIP {args.scenario}: {e}", file=sys.stderr)
        return SKIP_CODE
    except Fail as e:
        print(f"FAIL {args.scenario}: {e}", file=sys.stderr)
        for i, launch in enumerate(LAUNCHES):
            if launch.proc.poll() is None:
                launch.proc.kill()
            print(f"--- log of launch {i + 1} (exit {launch.proc.wait()}):\n{launch.text()}",
                  file=sys.stderr)
        return 1
    finally:
        for launch in LAUNCHES:
            if launch.proc.poll() is None:
                launch.proc.kill()
        for stop in LAUNCHES_CLEANUP:
            stop()
        ctx.cleanup()
    if SKIPPED:
        print(f"skipped {args.scenario}: not checked: {'; '.join(SKIPPED)}")
        return SKIP_CODE
    print(f"ok {args.scenario}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
