"""How fast the interface draws long lists in WebKitGTK, the engine users run: the test build of
the application (its interface, its core and its database, an account signed in to the fixture
chat page) beside a bare WebKitGTK window (bench/list_bare.cpp) that draws a minimal windowed list
of the same answer, handed over the same kind of command channel. Run inside a display and a
session bus:

    xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- python3 bench/webkit_bench.py \
        --app build/tests/e2e/torvane_e2e --bare build/tests/e2e/list_bare

The account gets --contacts stored contacts and a campaign of --jobs jobs. Each figure alternates
the two sides --reps times after one unmeasured round and prints the medians and a line
`ratio NAME VALUE` (ours / bare). Timings are taken inside each page, from the action to the frame
that shows its outcome painted (bench/webkit_measure.js):

- contacts_open: the contacts tab is opened (its stored list and its silent refresh asked at
  once), until its rows and their count are drawn; the bare side asks for the list and draws it;
- contacts_filter_key: one key typed into the empty search box, until the filtered count and
  rows are drawn;
- contacts_scroll_frame: one scroll step of the list, until rows are drawn in the middle of it;
- jobs_campaign_open: a campaign picked in the jobs tab, until its summary and rows are drawn.
"""

import argparse
import json
import os
import random
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import e2e  # noqa: E402  (process helpers shared with the end-to-end tests)
import zalo_e2e  # noqa: E402  (the fixture server and the control socket)

FAMILY = ["Nguyễn", "Trần", "Lê", "Phạm", "Hoàng", "Huỳnh", "Phan", "Vũ", "Võ", "Đặng", "Bùi", "Đỗ"]
MIDDLE = ["Văn", "Thị", "Hữu", "Minh", "Ngọc", "Thanh", "Đức", "Quang"]
GIVEN = ["An", "Bình", "Chi", "Dũng", "Giang", "Hà", "Hải", "Hoa", "Khánh", "Lan", "Long", "Mai",
         "Nam", "Phúc", "Quân", "Sơn", "Tâm", "Thảo", "Trang", "Tuấn", "Vy", "Yến"]
TAGS = ["VIP", "Khách quen", "Sỉ", "Đã mua", "Hỏi giá"]
CAMPAIGN = "Khuyến mãi"
KEY = "h"
SCROLL_STEPS = 12
SCROLL_STEP_PX = 2200


class Fail(Exception):
    pass


def wait(what, probe, timeout=180, every=0.05):
    deadline = time.monotonic() + timeout
    while True:
        got = probe()
        if got is not None:
            return got
        if time.monotonic() > deadline:
            raise Fail(f"timed out waiting for {what}")
        time.sleep(every)


class Page:
    """One side: evaluates scripts in its page and runs the measuring script's timings."""

    def result(self, what):
        def probe():
            r = self.eval("window.__bench.result")
            return r if r else None
        got = wait(what, probe)
        if "error" in got:
            raise Fail(f"{self.name}: {what}: {got['error']}")
        return got["value"]

    def time(self, what, action, done):
        self.eval(f"window.__bench.time({json.dumps(action)}, {json.dumps(done)})")
        return self.result(what)

    def settle(self, what, done, quiet_ms=300):
        self.eval(f"window.__bench.settle({json.dumps(done)}, {quiet_ms})")
        return self.result(what)

    def scroll(self, box, row):
        self.eval(f"window.__bench.scroll({json.dumps(box)}, {json.dumps(row)}, {SCROLL_STEPS},"
                  f" {SCROLL_STEP_PX})")
        return self.result("scrolling")

    def install(self):
        with open(os.path.join(HERE, "webkit_measure.js"), encoding="utf-8") as f:
            self.eval(f.read())


class Ours(Page):
    name = "torvane"

    def __init__(self, ctl):
        self.ctl = ctl

    def eval(self, script):
        return self.ctl.call("e2e_eval", {"label": "ui", "script": script})


class Bare(Page):
    name = "bare WebKitGTK"

    def __init__(self, argv, env):
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, encoding="utf-8")
        self.lock = threading.Lock()
        line = self.proc.stdout.readline()
        if line.strip() != "page loaded":
            raise Fail(f"the bare window said {line!r}")

    def eval(self, script):
        # One line per script: the text goes as a string literal to an indirect eval.
        with self.lock:
            self.proc.stdin.write(f"(0, eval)({json.dumps(script)})\n")
            self.proc.stdin.flush()
            line = self.proc.stdout.readline()
        if line.startswith("= "):
            return json.loads(line[2:])
        raise Fail(f"bare window: {line.strip() or 'closed'}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()


# ---- data


def seed(db_path, account_id, count):
    """`count` stored contacts: Vietnamese names, a tenth of them groups, some pinned, unread,
    tagged, excluded or hidden, most with a message time."""
    rnd = random.Random(7)
    now = int(time.time())
    rows, tags = [], []
    for i in range(count):
        group = i % 10 == 0
        cid = f"g{i}" if group else f"u{i}"
        name = (f"Nhóm {rnd.choice(GIVEN)} {i}" if group else
                f"{rnd.choice(FAMILY)} {rnd.choice(MIDDLE)} {rnd.choice(GIVEN)}")
        last = now - rnd.randrange(60 * 86400) if rnd.random() < 0.6 else None
        unread = rnd.randrange(150) if i % 13 == 0 else 0
        rows.append((account_id, cid, "group" if group else "friend", name, None, "dom",
                     int(i % 97 == 0), None, now, int(i % 500 == 0), unread, last,
                     int(i % 211 == 0)))
        if rnd.random() < 0.1:
            tags.append((account_id, cid, rnd.choice(TAGS)))
    db = sqlite3.connect(db_path, timeout=60)
    try:
        with db:
            db.executemany(
                "INSERT OR REPLACE INTO contacts(account_id, id, kind, name, avatar, source, hidden,"
                " raw, updated_at, pinned, unread, last_msg_at, excluded)"
                " VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)", rows)
            db.executemany("INSERT OR IGNORE INTO contact_tags(account_id, contact_id, tag)"
                           " VALUES(?,?,?)", tags)
    finally:
        db.close()


def add_campaign(ctl, db_path, account_id, count):
    """A campaign of `count` jobs due in two days: three in ten sent, one in twenty failed."""
    targets = [{"id": f"u{i}", "name": f"Người nhận {i}"} for i in range(count)]
    jobs = ctl.call("add_jobs", {"accountId": account_id, "targets": targets,
                                 "text": "{Chào|Xin chào} {name}, shop có hàng mới",
                                 "runAt": int(time.time()) + 2 * 86400, "gapSecs": 8,
                                 "batchName": CAMPAIGN})
    ids = [j["id"] for j in jobs]  # excluded contacts get no job
    done, failed = ids[: len(ids) * 3 // 10], ids[len(ids) * 3 // 10: len(ids) * 7 // 20]
    db = sqlite3.connect(db_path, timeout=60)
    try:
        with db:
            db.executemany("UPDATE jobs SET status = 'done', sent_at = ?, sent_text = ?"
                           " WHERE id = ?", [(int(time.time()) - 60, "Chào bạn, shop có hàng mới",
                                              i) for i in done])
            db.executemany("UPDATE jobs SET status = 'failed', attempts = 2, error = ?"
                           " WHERE id = ?", [("Không mở được hội thoại", i) for i in failed])
    finally:
        db.close()
    return jobs[0]["batchId"], {"pending": len(ids) - len(done) - len(failed), "done": len(done),
                                "failed": len(failed)}


def normalise(text):
    return " ".join(text.split()).lower()


# ---- the figures


def button_with(text):
    return (f"[...document.querySelectorAll('button')].some((b) => b.textContent === "
            f"{json.dumps(text)})")


def click_tab(label):
    return (f"() => [...document.querySelectorAll('.tabs button')].find((b) => "
            f"b.textContent.startsWith({json.dumps(label)})).click()")


def compare(name, reps, ours, bare):
    """One unmeasured round, then `reps` rounds; each side gives a list of ms per round."""
    a, b = [], []
    for i in range(reps + 1):
        order = [(ours, a), (bare, b)] if i % 2 == 0 else [(bare, b), (ours, a)]
        for side, into in order:
            got = side()
            if i > 0:
                into.extend(got)
    ma, mb = statistics.median(a), statistics.median(b)

    def spread(xs):
        if len(xs) < 4:
            return ""
        q = statistics.quantiles(xs, n=4)
        return f" (quartiles {q[0]:.0f}-{q[2]:.0f})"
    print(f"# {name}: ours {ma:.1f} ms{spread(a)}, bare {mb:.1f} ms{spread(b)}"
          f" (medians of {len(a)} and {len(b)})", flush=True)
    print(f"ratio {name} {ma / mb:.2f}", flush=True)


def contacts_figures(args, ours, bare, total, names):
    rows = "document.querySelector('.list li.entry .name')"
    shown = lambda n: f"() => {rows} && {button_with(f'Chọn {n} đang hiện')}"  # noqa: E731
    refreshing = "[...document.querySelectorAll('.list button')].some((b) => b.disabled && " \
                 "b.textContent.includes('Đang đọc'))"
    settled_after = []

    def ours_open():
        ours.time("the settings tab", click_tab("Cài đặt"), "() => !document.querySelector('.list')")
        ours.settle("the settings tab", "() => !document.querySelector('.list')")
        ms = ours.time("the contacts tab", click_tab("Danh bạ"), shown(total))
        settled_after.append(ours.settle("the refresh", f"() => {rows} && !({refreshing})", 500))
        return [ms]

    bare_rows = "document.querySelector('#b-inner').firstChild"

    def bare_open():
        ms = bare.time("the bare list", "() => window.__bare.open('list_contacts', {}, 'contacts')",
                       f"() => document.querySelector('#b-count').textContent === '{total}' && "
                       f"{bare_rows}")
        bare.eval("window.__bare.close(), true")
        return [ms]

    if "open" in args.figures:
        compare("contacts_open_50k_webkit_vs_bare", args.reps, ours_open, bare_open)
        print(f"# the silent refresh's answer drawn a further "
              f"{statistics.median(settled_after):.0f} ms (median) after the rows", flush=True)
    else:
        ours_open()

    want = sum(1 for n in names if KEY in normalise(n))
    search = ".list .toolbar input.grow"
    bare.eval("window.__bare.open('list_contacts', {}, 'contacts'), true")
    bare.settle("the bare list", f"() => document.querySelector('#b-count').textContent === "
                                 f"'{total}'")

    def ours_key():
        ms = ours.time("a filter key", f"() => window.__bench.type({json.dumps(search)}, "
                                       f"{json.dumps(KEY)})", shown(want))
        ours.eval(f"window.__bench.type({json.dumps(search)}, ''), true")
        ours.settle("the whole list again", shown(total))
        return [ms]

    def bare_key():
        ms = bare.time("a filter key", f"() => window.__bench.type('#b-search', {json.dumps(KEY)})",
                       f"() => document.querySelector('#b-count').textContent === '{want}'")
        bare.eval("window.__bench.type('#b-search', ''), true")
        bare.settle("the whole list again",
                    f"() => document.querySelector('#b-count').textContent === '{total}'")
        return [ms]

    if "filter" in args.figures:
        compare("contacts_filter_key_50k_webkit_vs_bare", args.reps, ours_key, bare_key)

    def ours_scroll():
        return ours.scroll("() => document.querySelector('.list ul')",
                           "(el) => !!(el && el.closest && el.closest('li.entry'))")

    def bare_scroll():
        return bare.scroll("() => document.querySelector('#b-scroll')",
                           "(el) => !!(el && el.classList && el.classList.contains('row'))")

    if "scroll" in args.figures:
        compare("contacts_scroll_frame_50k_webkit_vs_bare", args.reps, ours_scroll, bare_scroll)
    bare.eval("window.__bare.close(), true")


def jobs_figures(args, ours, bare, counts):
    total = sum(counts.values())
    summary = "(document.querySelector('.jobs > .muted.small') || {}).textContent || ''"
    text = f'Chiến dịch "{CAMPAIGN}": {counts["pending"]} chờ · {counts["done"]} xong · ' \
           f'{counts["failed"]} lỗi'
    campaign = "document.querySelector('.batch:not(.batch-all)')"
    ours.time("the jobs tab", click_tab("Lịch gửi"), f"() => {campaign}")
    ours.settle("the jobs tab", f"() => {campaign}")

    def ours_open():
        ms = ours.time("the campaign", f"() => {campaign}.click()",
                       f"() => ({summary}) === {json.dumps(text)} && "
                       "document.querySelector('.job-row')")
        ours.eval("document.querySelector('.batch.batch-all').click(), true")
        ours.settle("every job again", f"() => !({summary}).startsWith('Chiến dịch')")
        return [ms]

    def bare_open():
        ms = bare.time("the bare campaign", "() => window.__bare.open('list_jobs', {}, 'jobs')",
                       f"() => document.querySelector('#b-count').textContent === '{total}' && "
                       "document.querySelector('#b-inner').firstChild")
        bare.eval("window.__bare.close(), true")
        return [ms]

    compare("jobs_campaign_open_5k_webkit_vs_bare", args.reps, ours_open, bare_open)


# ---- the run


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True, help="the test build, torvane_e2e")
    parser.add_argument("--bare", required=True, help="list_bare")
    parser.add_argument("--reps", type=int, default=7)
    parser.add_argument("--contacts", type=int, default=50000)
    parser.add_argument("--jobs", type=int, default=5000)
    parser.add_argument("--server", default=os.path.join(HERE, "..", "tests", "fixture",
                                                         "server.mjs"))
    parser.add_argument("--node", default="node")
    parser.add_argument("--figures", default="open,filter,scroll,jobs",
                        help="which figures: open, filter, scroll, jobs (comma-separated)")
    args = parser.parse_args()
    args.figures = set(args.figures.split(","))

    tmp = tempfile.mkdtemp(prefix="torvane-webkit-bench-")
    fixture = zalo_e2e.Fixture(argparse.Namespace(
        tmp=tmp, args=argparse.Namespace(node=args.node, server=os.path.abspath(args.server))))
    run_dir = os.path.join(tmp, "run")
    os.mkdir(run_dir, 0o700)
    data = os.path.join(tmp, "data")
    env = {"TORVANE_DATA_DIR": data, "XDG_RUNTIME_DIR": run_dir,
           "XDG_CONFIG_HOME": os.path.join(tmp, "config"), "TORVANE_LOG": "debug",
           "TORVANE_E2E_CHAT_ORIGIN": fixture.origin, "TORVANE_E2E_TRUST_CERT": fixture.cert,
           "TORVANE_E2E_CONTROL": os.path.join(tmp, "control.sock")}
    app = bare = None
    try:
        app = e2e.Running(argparse.Namespace(binary=os.path.abspath(args.app), env=env))
        app.wait_line(r"control socket at")
        app.wait_line(r"interface loaded")
        ctl = zalo_e2e.Control(env["TORVANE_E2E_CONTROL"])
        account, _ = zalo_e2e.add_signed_in_account(app, ctl, "Shop A")
        aid = account["id"]
        app.wait_line(rf"auto sync {aid}:", timeout=180)
        db_path = os.path.join(data, "torvane.db")
        seed(db_path, aid, args.contacts)
        batch_id, counts = add_campaign(ctl, db_path, aid, args.jobs)

        # What both sides draw: the list as the refresh answers it (the fixture's conversations
        # added), and the campaign.
        answers = os.path.join(tmp, "answers")
        os.mkdir(answers)
        contacts = ctl.call("refresh_threads", {"accountId": aid})
        jobs = ctl.call("list_jobs", {"accountId": aid, "batchId": batch_id, "limit": args.jobs})
        for name, value in (("list_contacts", contacts), ("list_jobs", jobs)):
            with open(os.path.join(answers, f"{name}.json"), "w", encoding="utf-8") as f:
                json.dump(value, f, ensure_ascii=False, separators=(",", ":"))
        print(f"# {len(contacts)} contacts, a campaign of {len(jobs)} jobs", flush=True)

        bare = Bare([os.path.abspath(args.bare), os.path.join(tmp, "bare"),
                     os.path.join(HERE, "list_bare.html"), answers], dict(os.environ, **env))
        ours = Ours(ctl)
        for side in (ours, bare):
            side.install()
        if {"open", "filter", "scroll"} & args.figures:
            contacts_figures(args, ours, bare, len(contacts), [c["name"] for c in contacts])
        if "jobs" in args.figures:
            jobs_figures(args, ours, bare, counts)
    except (Fail, e2e.Fail, zalo_e2e.CommandError) as e:
        print(f"FAIL {e}", file=sys.stderr)
        if app is not None:
            print(app.text()[-6000:], file=sys.stderr)
        return 1
    finally:
        if bare is not None:
            bare.stop()
        if app is not None and app.proc.poll() is None:
            app.stop()
        fixture.stop()
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
