"""End-to-end checks of what the bridge script adds to the Zalo page, in the application's test
build against the fixture web client: the busy overlay under real input, and the bars.

    python3 page_e2e.py --binary build/tests/e2e/torvane_e2e --helper build/tests/e2e/e2e_helper \
        --server tests/fixture/server.mjs SCENARIO

The test build runs with TORVANE_E2E_PAGE_DEBUG, so the scenarios can read and drive the fixture
page through the page's `eval` method. Real clicks come from xdotool on the Xvfb display.
"""

import json
import os
import subprocess
import sys
import time
from datetime import datetime
from zoneinfo import ZoneInfo

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import WAIT, Fail, check  # noqa: E402
from zalo_e2e import Fixture, add_args, add_signed_in_account, launch, wait_for  # noqa: E402

MINH = {"id": "2000000011", "name": "Lê Văn Minh"}  # opened through the search box
AN = {"id": "2000000001", "name": "Nguyễn Văn An"}  # in the conversation list
PAGE_DEBUG = {"TORVANE_E2E_PAGE_DEBUG": "1"}


def page(ctl, aid, code):
    """The value of a JavaScript expression in the account's page (promises are awaited)."""
    return ctl.call("zalo_call", {"accountId": aid, "method": "eval", "params": {"code": code},
                                  "timeoutMs": 15000})


def overlay_state(ctl, aid):
    return page(ctl, aid, "(document.getElementById('qx-busy') || {style: {display: 'absent'}})"
                          ".style.display || 'absent'")


def user_clicks(ctl, aid):
    return page(ctl, aid, "window.__fixture ? window.__fixture.userClicks.length : -1")


def ui_tab(ctl, label):
    """Opens a tab of the interface."""
    script = (f"(() => {{ const b = [...document.querySelectorAll('.tabs button')].find((x) =>"
              f" x.textContent.startsWith({json.dumps(label)})); if (b) b.click(); return !!b; }})()")
    check(ctl.call("e2e_eval", {"label": "ui", "script": script}), f"no tab {label}")


def job_rows(ctl, aid, job_id):
    return [r for r in ctl.call("list_jobs", {"accountId": aid}) if r["id"] == job_id]


class Mouse:
    """Real clicks into window `main` at a point that lies on the account's Zalo page."""

    def __init__(self):
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Torvane$"],
                               capture_output=True, text=True, timeout=30).stdout.split()
        check(found, "xdotool found no window named Torvane")
        self.window = found[0]
        geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", self.window],
                                  capture_output=True, text=True, timeout=30).stdout
        values = dict(line.split("=", 1) for line in geometry.split() if "=" in line)
        self.width, self.height = int(values["WIDTH"]), int(values["HEIGHT"])
        self.point = None

    def click_at(self, x, y):
        subprocess.run(["xdotool", "mousemove", "--window", self.window, str(x), str(y),
                        "click", "1"], check=True, timeout=30)

    def click(self):
        self.click_at(*self.point)

    def find_page(self, ctl, aid):
        """Tries points across the window until a click reaches the page's own listener."""
        for fx, fy in [(0.6, 0.55), (0.75, 0.5), (0.5, 0.6), (0.85, 0.7), (0.65, 0.8)]:
            x, y = int(self.width * fx), int(self.height * fy)
            before = user_clicks(ctl, aid)
            self.click_at(x, y)
            time.sleep(0.5)
            if user_clicks(ctl, aid) > before:
                self.point = (x, y)
                return
        raise Fail("no point of the window reaches the Zalo page")


def signed_in_page(ctx, name, extra_env=None):
    fx = Fixture(ctx)
    app, ctl = launch(ctx, fx, {**PAGE_DEBUG, **(extra_env or {})})
    app.wait_line(r"interface loaded")
    account, _ = add_signed_in_account(app, ctl, name)
    # The interface selects the new account and lays its page over the Zalo tab.
    app.wait_line(r"command set_zalo_viewport from ui")
    # The first login starts a contact sync that drives the page: let it finish first.
    app.wait_line(rf"auto sync {account['id']}")
    return fx, app, ctl, account["id"]


def scenario_overlay(ctx):
    """While a send holds the window the overlay swallows a real click on the page; after the
    release clicks reach the page again. A job that gives up while the page is still loading
    (before it has a body) leaves no overlay behind once the page is there."""
    fx, app, ctl, aid = signed_in_page(ctx, "Tài khoản overlay")
    mouse = Mouse()
    wait_for("the page's click log", lambda: user_clicks(ctl, aid) >= 0)
    mouse.find_page(ctl, aid)

    # A send that takes a while: the search results of the fixture come 5 s after typing.
    page(ctl, aid, "window.__fixture.slow = 5000")
    job = ctl.call("add_jobs", {"accountId": aid, "targets": [MINH], "text": "Chờ kết quả tìm",
                                "batchName": "Overlay"})[0]
    wait_for("the overlay", lambda: overlay_state(ctl, aid) == "flex", every=0.1)
    before = user_clicks(ctl, aid)
    mouse.click()
    time.sleep(0.5)
    check(user_clicks(ctl, aid) == before, "a real click went through the overlay")
    check(job_rows(ctl, aid, job["id"])[0]["status"] == "running", "the send ended too early")

    def done():
        row = job_rows(ctl, aid, job["id"])[0]
        check(row["status"] not in ("failed", "cancelled"), f"the send failed: {row}")
        return row if row["status"] == "done" else None
    wait_for("the send", done, timeout=WAIT * 2, every=0.5)
    # The job is written as done just before its window is released.
    wait_for("the overlay to go after the release", lambda: overlay_state(ctl, aid) == "none")
    mouse.click()
    wait_for("the click after the release", lambda: user_clicks(ctl, aid) == before + 1)
    check([r["convId"] for r in fx.records("send")] == [MINH["id"]], "the send went elsewhere")

    # Another tab parks the view: its page drops the overlay while the send goes on, and shows it
    # again as soon as the Zalo tab brings the view back.
    page(ctl, aid, "window.__fixture.slow = 5000")
    job = ctl.call("add_jobs", {"accountId": aid, "targets": [MINH], "text": "Lần hai",
                                "batchName": "Overlay 2"})[0]
    wait_for("the overlay", lambda: overlay_state(ctl, aid) == "flex", every=0.1)
    ui_tab(ctl, "Lịch gửi")
    wait_for("the overlay gone from the parked view", lambda: overlay_state(ctl, aid) == "none",
             every=0.1)
    check(job_rows(ctl, aid, job["id"])[0]["status"] == "running", "the second send ended early")
    ui_tab(ctl, "Zalo")
    wait_for("the overlay back over the Zalo tab", lambda: overlay_state(ctl, aid) == "flex",
             every=0.1)
    check(job_rows(ctl, aid, job["id"])[0]["status"] == "running", "the second send ended early")
    wait_for("the second send", lambda: job_rows(ctl, aid, job["id"])[0]["status"] == "done",
             timeout=WAIT * 2, every=0.5)
    wait_for("the overlay to go after the release", lambda: overlay_state(ctl, aid) == "none")

    # A slow page load: everything before <body> at once, the rest 90 s later. A job taken now
    # waits for a ready page and gives up after 60 s, while the page still has no body.
    page(ctl, aid, "setTimeout(() => { location.href = '/?slowHead=90000'; }, 50), true")
    def slow_page():
        got = page(ctl, aid, "({body: document.body !== null, url: location.search,"
                             " state: document.readyState})")
        return got if not got["body"] and "slowHead" in got["url"] else None
    wait_for("the slow page", slow_page, every=0.2)
    started = time.monotonic()
    job = ctl.call("add_jobs", {"accountId": aid, "targets": [AN], "text": "Trang chưa tải",
                                "batchName": "Trang chậm"})[0]
    wait_for("the job to hold the window",
             lambda: job_rows(ctl, aid, job["id"])[0]["status"] == "running", every=0.2)
    check(page(ctl, aid, "document.body === null"), "the page got its body before the job began")

    def gave_up():
        row = job_rows(ctl, aid, job["id"])[0]
        return row if row["status"] != "running" and row.get("error") else None
    row = wait_for("the job to give up", gave_up, timeout=100, every=0.5)
    check("không sẵn sàng" in row["error"], f"the job ended with {row}")
    ctl.call("cancel_job", {"id": job["id"]})  # no retry once the page is there
    check(page(ctl, aid, "document.body === null"), "the page got its body before the release")
    check(overlay_state(ctl, aid) == "absent", "an overlay exists before the page has a body")

    wait_for("the page to finish loading", lambda: page(
        ctl, aid, "document.readyState === 'complete' && !!window.__fixture"),
        timeout=max(10, 120 - (time.monotonic() - started)), every=0.5)
    time.sleep(1)
    check(overlay_state(ctl, aid) in ("absent", "none"), "the overlay appeared after its release")
    before = user_clicks(ctl, aid)
    mouse.click()
    wait_for("a click on the loaded page", lambda: user_clicks(ctl, aid) == before + 1)
    check(app.stop() == 0, "quitting did not end cleanly")


def bar_text(ctl, aid, selector):
    return page(ctl, aid, f"Array.from(document.querySelectorAll({json.dumps(selector)}), "
                          "e => e.textContent)")


def open_conversation(ctl, aid, conv):
    page(ctl, aid, f"window.__fixture.openConv({json.dumps(conv['id'])}), true")
    # The bar asks the core for the conversation's info; the note button works once it is there.
    wait_for(f"the bar of {conv['name']}", lambda: page(
        ctl, aid, "(() => { const b = document.querySelectorAll('#qx-head button')[1];"
                  " return !!b && !b.disabled; })()"))


def scenario_bars(ctx):
    """The quick-reply bar fills the composer; a note being typed when the runner opens another
    conversation is saved to its own; "send later" makes a job at the chosen time, the machine's
    zone being far from UTC+7, and says when in UTC+7."""
    zone = "America/New_York"
    fx, app, ctl, aid = signed_in_page(ctx, "Tài khoản thanh", {"TZ": zone})

    # Quick reply: a saved template shows as a chip; its text, for the open conversation, fills
    # the composer.
    ctl.call("save_template", {"accountId": aid, "name": "Cảm ơn",
                               "text": "Cảm ơn {name} đã nhắn cho shop!"})
    open_conversation(ctl, aid, AN)
    wait_for("the template chip", lambda: "Cảm ơn" in bar_text(ctl, aid, "#qx-quick .qx-chip"))
    page(ctl, aid, "Array.from(document.querySelectorAll('#qx-quick .qx-chip'))"
                   ".find(c => c.textContent === 'Cảm ơn').click(), true")
    want = f"Cảm ơn {AN['name']} đã nhắn cho shop!"
    wait_for("the composer to be filled", lambda: page(
        ctl, aid, "document.getElementById('richInput').innerText.trim()") == want)
    check(fx.records("send") == [], "the quick reply was sent")

    # Send later, at a chosen time of the machine's zone; the job runs then and the page's toast
    # names the time in UTC+7.
    page(ctl, aid, "document.querySelector('#qx-quick .qx-sched').click(), true")
    page(ctl, aid, "(() => { const i = document.querySelector('.qx-pop input[type=\"datetime-local\"]');"
                   " i.value = '2027-06-15T09:30'; document.querySelector('.qx-pop .qx-primary')"
                   ".click(); return true; })()")
    run_at = int(datetime(2027, 6, 15, 9, 30, tzinfo=ZoneInfo(zone)).timestamp())
    jobs = wait_for("the scheduled job", lambda: [
        r for r in ctl.call("list_jobs", {"accountId": aid}) if r["targetId"] == AN["id"]])
    # The jobs code spreads sends by a jitter of up to half its default 8 s gap.
    check(len(jobs) == 1 and (jobs[0]["text"], jobs[0]["status"]) == (want, "pending") and
          run_at <= jobs[0]["runAt"] <= run_at + 4, f"scheduled {jobs}, want runAt {run_at}")
    toast = wait_for("the toast", lambda: page(
        ctl, aid, "(document.getElementById('qx-toast') || {}).textContent || ''"), every=0.1)
    check(toast == f"Đã lên lịch gửi cho {AN['name']} lúc 20:30 15/06 (xem tab Lịch gửi)",
          f"toast {toast!r}")
    ctl.call("cancel_job", {"id": jobs[0]["id"]})

    # A note typed for An while the runner opens Minh's conversation: typing goes on until the
    # editor closes with the switch, so its save is still waiting then.
    page(ctl, aid, "document.querySelectorAll('#qx-head button')[1].click(), true")
    page(ctl, aid, "(() => { const area = document.getElementById('qx-note');"
                   " window.__typed = 'Giao sau 17h'; area.value = window.__typed;"
                   " area.dispatchEvent(new Event('input', {bubbles: true}));"
                   " const t = setInterval(() => { if (!area.isConnected) return clearInterval(t);"
                   " window.__typed += '.'; area.value = window.__typed;"
                   " area.dispatchEvent(new Event('input', {bubbles: true})); }, 300);"
                   " return true; })()")
    job = ctl.call("add_jobs", {"accountId": aid, "targets": [MINH], "text": "Tin từ lịch",
                                "batchName": "Chuyển hội thoại"})[0]

    def sent():
        row = job_rows(ctl, aid, job["id"])[0]
        check(row["status"] not in ("failed", "cancelled"), f"the send failed: {row}")
        return row if row["status"] == "done" else None
    wait_for("the runner's send", sent, timeout=WAIT * 2, every=0.5)
    typed = page(ctl, aid, "window.__typed")
    check(page(ctl, aid, "!document.getElementById('qx-note')"), "the editor stayed open")

    snippet = "(() => { const s = document.querySelector('#qx-head .qx-note-snip');" \
              " return s ? s.title : ''; })()"
    check(page(ctl, aid, snippet) == "", "the note shows in the conversation opened since")
    open_conversation(ctl, aid, AN)
    got = wait_for("An's note", lambda: page(ctl, aid, snippet))
    check(got == typed, f"An's note is {got!r}, typed {typed!r}")
    open_conversation(ctl, aid, MINH)
    time.sleep(1)
    check(page(ctl, aid, snippet) == "", "Minh got a note")
    print(json.dumps({"note": typed, "runAt": run_at}, ensure_ascii=False))
    check(app.stop() == 0, "quitting did not end cleanly")


SCENARIOS = {
    "overlay": scenario_overlay,
    "bars": scenario_bars,
}


if __name__ == "__main__":
    sys.exit(e2e.main(SCENARIOS, add_args))
