"""End-to-end checks of the application's test build against the fixture web client.

The fixture server (tests/fixture/server.mjs) serves the stand-in chat page over HTTPS with a
throw-away certificate and stands in for the Zalo chat origin; the test build (torvane_e2e) points
its Zalo views at it and takes commands on a Unix socket, run as the interface's web view would.

    python3 zalo_e2e.py --binary build/tests/e2e/torvane_e2e --helper build/tests/e2e/e2e_helper \
        --server tests/fixture/server.mjs SCENARIO
"""

import atexit
import html
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import WAIT, Fail, Running, check, skip  # noqa: E402

ME = "Tester Một"
PNG_1x1 = ("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJ"
           "ggg==")
PNG = {"name": "a.png", "mime": "image/png", "b64": PNG_1x1}


class Fixture:
    """The fixture server on 127.0.0.1 over HTTPS; the page's log entries arrive as records."""

    def __init__(self, ctx, foreign_frame=False, port=0, start=True, server_args=()):
        """With `start` false only the certificate is made; start() serves later on `port`."""
        self.cert = os.path.join(ctx.tmp, "fixture-cert.pem")
        self.key = os.path.join(ctx.tmp, "fixture-key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                        self.key, "-out", self.cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, capture_output=True, timeout=60)
        self.ctx, self.foreign_frame, self.proc = ctx, foreign_frame, None
        self.server_args = tuple(server_args)
        self.host = f"127.0.0.1:{port}"
        self.origin = f"https://{self.host}"
        if start:
            self.start(port)

    def start(self, port=0):
        ctx = self.ctx
        cmd = [ctx.args.node, ctx.args.server, str(port), "--cert", self.cert, "--key", self.key]
        if self.foreign_frame:
            cmd.append("--foreign-frame")
        cmd.extend(self.server_args)
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        check(len(line) == 2 and line[0] == "listening", f"fixture server said {line}")
        self.host = f"127.0.0.1:{line[1]}"
        self.origin = f"https://{self.host}"
        self.tls = ssl.create_default_context(cafile=self.cert)
        e2e.LAUNCHES_CLEANUP.append(self.stop)

    def records(self, op=None):
        with urllib.request.urlopen(self.origin + "/__records", context=self.tls, timeout=10) as r:
            rows = json.load(r)
        return [row for row in rows if op is None or row.get("op") == op]

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


class CommandError(Exception):
    pass


class Control:
    """The test build's command socket: one command at a time, answers in order."""

    def __init__(self, path):
        deadline = time.monotonic() + WAIT
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                check(time.monotonic() < deadline, f"no command socket at {path}")
                time.sleep(0.1)
        self.sock.settimeout(WAIT * 2)
        self.reader = self.sock.makefile("r", encoding="utf-8")

    def answer(self, cmd, args=None):
        line = json.dumps({"cmd": cmd, "args": args if args is not None else {}}) + "\n"
        self.sock.sendall(line.encode("utf-8"))
        got = self.reader.readline()
        check(got, f"the application closed the command socket during {cmd}")
        return json.loads(got)

    def call(self, cmd, args=None):
        answer = self.answer(cmd, args)
        if "err" in answer:
            raise CommandError(f"{cmd}: {answer['err']}")
        return answer["ok"]


class Notices:
    """A notification server (dunst, reading markup as it is installed) on the session bus; what
    it showed. Without dunst the notices are not checked, and the scenario reports itself skipped."""

    def __init__(self):
        self.proc = None
        if not shutil.which("dunst") or not shutil.which("dunstctl"):
            skip("desktop notices (dunst is not installed)")
            return
        conf = "/etc/xdg/dunst/dunstrc"
        self.proc = subprocess.Popen(["dunst"] + (["-conf", conf] if os.path.exists(conf) else []),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        atexit.register(self.proc.terminate)
        # Asked of the bus itself: a call to the server would start another one through the bus.
        ask = ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
               "--object-path", "/org/freedesktop/DBus", "--method",
               "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.Notifications"]
        wait_for("the notification server", lambda: "true" in subprocess.run(
            ask, capture_output=True, text=True).stdout)
        check(self.proc.poll() is None, "dunst ended at once")

    def shown(self):
        """(title, text as laid out) of every notice shown so far."""
        subprocess.run(["dunstctl", "close-all"], check=True)
        out = subprocess.run(["dunstctl", "history"], capture_output=True, text=True, check=True)
        return [(n["summary"]["data"], n["message"]["data"])
                for n in json.loads(out.stdout)["data"][0]]


def launch(ctx, fixture, extra_env=None):
    path = os.path.join(ctx.tmp, "control.sock")
    env = {"TORVANE_E2E_CHAT_ORIGIN": fixture.origin, "TORVANE_E2E_TRUST_CERT": fixture.cert,
           "TORVANE_E2E_CONTROL": path}
    env.update(extra_env or {})
    app = Running(ctx, env)
    app.wait_line(r"control socket at")
    return app, Control(path)


def wait_for(what, probe, timeout=WAIT, every=0.3):
    """Polls `probe` until it answers something true; that answer."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        try:
            last = probe()
        except CommandError as e:
            last = e
        if last and not isinstance(last, Exception):
            return last
        if time.monotonic() > deadline:
            raise Fail(f"timed out waiting for {what}; last: {last}")
        time.sleep(every)


def logged_in(ctl, account_id):
    def probe():
        status = ctl.call("zalo_status", {"accountId": account_id})
        return status if status.get("loggedIn") is True else None
    return wait_for(f"account {account_id} to be logged in", probe)


def add_signed_in_account(app, ctl, name):
    account = ctl.call("add_account", {"name": name})
    app.wait_line(rf"bridge event ready from {account['id']}")
    return account, logged_in(ctl, account["id"])


# ---- scenarios


FOREIGN_ROUTES = {"message-handler", "guessed-secret", "parent-channel", "parent-bridge",
                  "top-channel"}


def scenario_bridge(ctx):
    """An account's Zalo view on the fixture: ready, logged in with the page's name, a page call
    answered, and a frame of another origin inside the page cannot reach the command channel."""
    fx = Fixture(ctx, foreign_frame=True)
    app, ctl = launch(ctx, fx)
    account, status = add_signed_in_account(app, ctl, "Tài khoản A")
    aid = account["id"]
    check(status["zaloName"] == ME, f"zaloName {status['zaloName']!r}")
    check(status["windowOpen"] is True and status["host"] == fx.host, f"status {status}")
    check(ctl.call("zalo_call", {"accountId": aid, "method": "ping"}) == "pong", "ping")

    # The ready event recorded the login on the account's row.
    rows = wait_for("the stored login", lambda: [a for a in ctl.call("list_accounts")
                                                 if a["id"] == aid and a["status"] == "logged_in"])
    check(rows[0].get("zaloName") == ME, f"stored account {rows[0]}")
    answer = ctl.answer("zalo_call", {"accountId": aid, "method": "noSuchMethod"})
    check("noSuchMethod" in answer.get("err", ""), f"unknown method answered {answer}")

    attempts = wait_for("the foreign frame's attempts", lambda: (
        lambda got: got if {r["route"] for r in got} >= FOREIGN_ROUTES else None)(
            fx.records("foreign")))
    outcomes = {r["route"]: (r["outcome"], r["detail"]) for r in attempts}
    print(json.dumps(outcomes, ensure_ascii=False, indent=1))
    for route, (outcome, detail) in outcomes.items():
        check(outcome != "answered", f"the foreign frame reached the channel via {route}: {detail}")
    if outcomes["message-handler"][0] == "refused":
        app.wait_line(rf"refused a message without the channel secret in zalo-{aid}")
    # The page's own events still arrive; the probe never does.
    app.wait_line(rf"bridge event status from {aid}", timeout=30)
    check(not app.has_line(r"foreign-probe"), "the probe event reached the core")
    check(app.stop() == 0, "quitting did not end cleanly")


ROUTES = [
    ({"query": "Nguyễn Văn An", "targetId": "2000000001"}, "2000000001", "convrow"),
    ({"query": "Lê Văn Minh", "targetId": "2000000011"}, "2000000011", "search"),
    ({"query": "Nhóm Bán Hàng", "targetId": "g3000000001"}, "g3000000001", "convrow"),
    ({"query": "Bí", "targetId": "2000000008", "hidden": True, "hiddenPin": "1234"}, "2000000008",
     "hidden"),
    ({"phone": "091 234.5678", "query": "ignored", "targetId": ""}, "2000000006", "phone"),
    ({"viaGroupId": "g3000000001", "viaGroupName": "Nhóm Bán Hàng", "query": "Dung",
      "targetId": "2000000005"}, "2000000005", "group"),
]


def scenario_send(ctx):
    """sendMessage in WebKitGTK on every opening route: text and one PNG reach the fixture, text
    pasted first, then the image, then the send."""
    fx = Fixture(ctx)
    app, ctl = launch(ctx, fx)
    account, _ = add_signed_in_account(app, ctl, "Tài khoản gửi")
    aid = account["id"]
    for target, conv, via in ROUTES:
        text = f"Chào {conv},\nđơn hàng đã gửi."
        mark = len(fx.records())
        reply = ctl.call("zalo_call", {"accountId": aid, "method": "sendMessage", "timeoutMs": 60000,
                                       "params": {**target, "text": text, "images": [PNG]}})
        check(reply.get("sent") is True and reply.get("images") == 1, f"{conv}: reply {reply}")
        check(reply["opened"]["via"] == via, f"{conv}: opened {reply['opened']}")
        got = wait_for(f"{conv}: the send record",
                       lambda: (lambda rs: rs if any(r["op"] == "send" for r in rs) else None)(
                           fx.records()[mark:]))
        ops = [(r["op"], r.get("text"), [f"{f['name']} {f['type']}" for f in
                                         r.get("files", r.get("images", []))]) for r in got]
        want = [("paste-text", text, []), ("paste-images", None, ["a.png image/png"]),
                ("send", text, ["a.png image/png"])]
        check(ops == want, f"{conv}: the page saw {ops}")
        check(got[-1]["convId"] == conv, f"{conv}: sent to {got[-1]['convId']}")
        check(all(f["size"] > 0 for f in got[1]["files"]), f"{conv}: an empty image")
    check(app.stop() == 0, "quitting did not end cleanly")


def sends(fx):
    return [r for r in fx.records("send")]


def scenario_batch(ctx):
    """A batch of three goes out in order and no earlier than each job's time; a job left running
    by a killed process is pending with the interruption note at the next start, then sent."""
    fx = Fixture(ctx)
    notices = Notices()
    app, ctl = launch(ctx, fx)
    account, _ = add_signed_in_account(app, ctl, "Tài khoản lịch")
    aid = account["id"]
    targets = [{"id": "2000000001", "name": "Nguyễn Văn An"},
               {"id": "g3000000001", "name": "Nhóm Bán Hàng"},
               {"id": "2100000001", "name": "Khách hàng 01"}]
    batch = '<i>Khuyến mãi</i> & "Tết" <b'
    jobs = ctl.call("add_jobs", {"accountId": aid, "targets": targets, "text": "Xin chào {name}",
                                 "gapSecs": 6, "batchName": batch})
    check([j["targetId"] for j in jobs] == [t["id"] for t in targets], f"jobs {jobs}")
    run_at = [j["runAt"] for j in jobs]
    # Each time is its slot (6 s apart) plus a jitter of 0 to 3 s.
    check(all(3 <= b - a <= 9 for a, b in zip(run_at, run_at[1:])), f"run times {run_at}")

    def all_done():
        rows = ctl.call("list_jobs", {"accountId": aid})
        bad = [r for r in rows if r["status"] in ("failed", "cancelled")]
        check(not bad, f"jobs failed: {bad}")
        return rows if all(r["status"] == "done" for r in rows) else None
    wait_for("the batch to finish", all_done, timeout=WAIT * 2, every=1)
    got = sends(fx)
    check([r["convId"] for r in got] == [t["id"] for t in targets], f"sent to {got}")
    check([r["text"] for r in got] == [f"Xin chào {t['name']}" for t in targets], f"texts {got}")
    for job, sent in zip(jobs, got):
        check(sent["at"] >= job["runAt"] * 1000 - 1000,
              f"{job['targetId']} sent at {sent['at']} ms before its time {job['runAt']} s")
    spacing = [(b["at"] - a["at"]) / 1000 for a, b in zip(got, got[1:])]
    print(json.dumps({"runAt": run_at, "sent_ms": [r["at"] for r in got], "spacing_s": spacing}))
    # The batch's notice shows its name as written, under the server's bold title.
    if notices.proc:
        title = "Torvane: chiến dịch xong"
        want = (title, f"<b>{title}</b>\n" + html.escape(f"{batch}: đã gửi xong 3 tin", quote=False))
        shown = wait_for("the batch's notice", lambda: [n for n in notices.shown() if n[0] == title])
        check(shown == [want], f"notice shown as {shown}")

    # Crash recovery: kill the process while a job is running. The account is paused first, so
    # the recovered job waits as pending for the check.
    job = ctl.call("add_jobs", {"accountId": aid, "targets": [targets[0]],
                                "text": "Sau sự cố", "batchName": "Sự cố"})[0]

    def running():
        rows = ctl.call("list_jobs", {"accountId": aid})
        return [r for r in rows if r["id"] == job["id"] and r["status"] == "running"]
    wait_for("the job to run", running, every=0.05)
    settings = ctl.call("account_settings", {"accountId": aid})
    ctl.call("save_account_settings", {"accountId": aid,
                                       "settings": {**settings, "schedulerPaused": True}})
    app.proc.send_signal(signal.SIGKILL)
    app.proc.wait(WAIT)

    app, ctl = launch(ctx, fx)
    app.wait_line(r"1 job\(s\) were left running by a previous run; back to pending")
    rows = [r for r in ctl.call("list_jobs", {"accountId": aid}) if r["id"] == job["id"]]
    check(rows and rows[0]["status"] == "pending", f"after the restart: {rows}")
    check(rows[0].get("error") == "Gián đoạn khi app tắt, sẽ gửi lại", f"note: {rows[0]}")
    ctl.call("save_account_settings", {"accountId": aid,
                                       "settings": {**settings, "schedulerPaused": False}})

    def sent_again():
        rows = [r for r in ctl.call("list_jobs", {"accountId": aid}) if r["id"] == job["id"]]
        check(rows[0]["status"] not in ("failed", "cancelled"), f"recovered job {rows[0]}")
        return rows if rows[0]["status"] == "done" else None
    wait_for("the recovered job to be sent", sent_again, timeout=WAIT * 2, every=1)
    check(any(r["text"] == "Sau sự cố" for r in sends(fx)), "the recovered job never reached the page")
    check(app.stop() == 0, "quitting did not end cleanly")


def scenario_two_accounts(ctx):
    """Two signed-in accounts; the first is selected and its Zalo page lies over the Zalo tab."""
    fx = Fixture(ctx)
    app, ctl = launch(ctx, fx)
    app.wait_line(r"interface loaded")
    first, _ = add_signed_in_account(app, ctl, "Cửa hàng Hoa")
    add_signed_in_account(app, ctl, "Shop Bình")
    # The interface reloads its list on accounts-changed, selects the first account and places
    # its page over the Zalo tab.
    app.wait_line(r"command set_zalo_viewport from ui")
    # The pill shows the answer of the interface's 5 s status poll: wait for a poll made after both
    # pages were signed in.
    polls = app.count_lines(r"command zalo_status from ui")
    wait_for("the next status poll", lambda: app.count_lines(r"command zalo_status from ui") > polls)
    time.sleep(1)
    shot = os.environ.get("TORVANE_E2E_ACCOUNTS_SCREENSHOT", "/tmp/torvane-e2e-accounts.png")
    colours = int(ctx.helper_run("screenshot", shot))
    check(colours > 50, f"the screenshot has {colours} colours")
    print(json.dumps({"screenshot": shot, "selected": first["id"]}))
    check(app.stop() == 0, "quitting did not end cleanly")


SCENARIOS = {
    "bridge": scenario_bridge,
    "send": scenario_send,
    "batch": scenario_batch,
    "two-accounts": scenario_two_accounts,
}


def add_args(parser):
    parser.add_argument("--server", required=True, help="tests/fixture/server.mjs")
    parser.add_argument("--node", default="node")


if __name__ == "__main__":
    sys.exit(e2e.main(SCENARIOS, add_args))
