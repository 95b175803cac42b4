"""End-to-end checks of window `main` itself: native dialogs above every web view, the layers of the
Zalo views, toasts, the window's size on a small screen and the page shown when Zalo cannot be
reached. Runs the test build against the fixture chat page, like zalo_e2e.py:

    python3 window_e2e.py --binary build/tests/e2e/torvane_e2e --helper build/tests/e2e/e2e_helper \
        --server tests/fixture/server.mjs SCENARIO
"""

import json
import os
import re
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import TITLE, WAIT, Fail, check  # noqa: E402
from zalo_e2e import Fixture, add_args, add_signed_in_account, launch, wait_for  # noqa: E402

FIXTURE_BACKGROUND = "fbf0ff"  # the fixture page's background; the interface never uses it
TOAST_BACKGROUND = "222222"


# ---- the interface and the X display


def ui_eval(ctl, script):
    return ctl.call("e2e_eval", {"label": "ui", "script": script})


def find_button(within, text, enabled=True):
    return f"""[...document.querySelectorAll({json.dumps(within + ' button')})].find(
        (x) => x.textContent.trim() === {json.dumps(text)} && {'!x.disabled' if enabled else 'true'})"""


def click(ctl, text, within="body"):
    """Clicks the button reading `text` from a timer, so that a dialog it opens cannot hold the
    evaluation."""
    wait_for(f"an enabled button {text!r}", lambda: ui_eval(ctl, f"""(() => {{
      const b = {find_button(within, text)};
      if (!b) return false;
      setTimeout(() => b.click(), 0);
      return true;
    }})()"""))


def button_rect(ctl, text, within="body"):
    """The button's rectangle once scrolled into view within its own scrolling box, or None."""
    return ui_eval(ctl, f"""(() => {{
      const b = {find_button(within, text, enabled=False)};
      if (!b) return null;
      b.scrollIntoView({{block: 'nearest', inline: 'nearest'}});
      const r = b.getBoundingClientRect();
      return {{x: r.left, y: r.top, w: r.width, h: r.height}};
    }})()""")


def rect_of(ctl, selector):
    """The element's rectangle in the window's logical pixels, or None."""
    return ui_eval(ctl, f"""(() => {{
      const el = document.querySelector({json.dumps(selector)});
      if (!el) return null;
      const r = el.getBoundingClientRect();
      return {{x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width),
               h: Math.round(r.height)}};
    }})()""")


def windows(ctx):
    """Top-level X windows, bottom first: dicts with id, state, x, y, w, h, transient, title."""
    out = []
    for line in ctx.helper_run("windows").splitlines():
        parts = line.split(" ", 7)
        if len(parts) < 7:
            continue
        wid, state, x, y, w, h, transient = parts[:7]
        out.append({"id": wid, "state": state, "x": int(x), "y": int(y), "w": int(w),
                    "h": int(h), "transient": transient, "title": parts[7] if len(parts) > 7 else ""})
    return out


def main_window(ctx):
    for w in windows(ctx):
        if w["title"] == TITLE and w["transient"] == "0x0" and w["state"] == "viewable":
            return w
    raise Fail(f"no window {TITLE}: {windows(ctx)}")


def dialog_over(ctx, main, title):
    """The viewable dialog titled `title` that belongs to window main and lies above it."""
    stack = windows(ctx)
    ids = [w["id"] for w in stack]
    for w in stack:
        if (w["title"] == title and w["state"] == "viewable" and w["transient"] == main["id"]
                and ids.index(w["id"]) > ids.index(main["id"])):
            return w
    return None


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True, capture_output=True, timeout=30)


def press(ctx, window, *keys):
    xdotool("windowfocus", "--sync", str(int(window["id"], 16)))
    xdotool("key", "--clearmodifiers", *keys)


def shot(ctx, name):
    path = os.path.join(os.environ.get("TORVANE_E2E_SHOTS", ctx.tmp), name)
    ctx.helper_run("screenshot", path)
    return path


def colour(ctx, path, rgb, rect):
    """(pixels of colour `rgb` on the screen, those of them inside `rect` in screen pixels)."""
    total, inside = ctx.helper_run("colour-count", path, rgb, *(str(rect[k]) for k in "xywh")).split()
    return int(total), int(inside)


def on_screen(main, rect):
    return {"x": main["x"] + rect["x"], "y": main["y"] + rect["y"], "w": rect["w"], "h": rect["h"]}


def zalo_rect(ctl):
    return wait_for("the Zalo tab's box", lambda: rect_of(ctl, ".zalo-host"))


def placed(app, account_id, rect):
    """Waits until the shell's last placement of the account's view is `rect` (within a pixel)."""
    rx = re.compile(rf"placed zalo-{account_id} at ([-\d.]+),([-\d.]+) ([\d.]+)x([\d.]+)")

    def last():
        found = [m for m in map(rx.search, app.text().splitlines()) if m]
        if not found:
            return None
        got = dict(zip("xywh", map(float, found[-1].groups())))
        return got if all(abs(got[k] - rect[k]) <= 1 for k in "xywh") else None
    wait_for(f"zalo-{account_id} placed at {rect}", last)


def signed_in_on_zalo_tab(ctx, fx, name="Cửa hàng Hoa"):
    app, ctl = launch(ctx, fx)
    app.wait_line(r"interface loaded")
    account, _ = add_signed_in_account(app, ctl, name)
    rect = zalo_rect(ctl)
    placed(app, account["id"], rect)
    wait_drawn(ctx, on_screen(main_window(ctx), rect))
    return app, ctl, account


def wait_drawn(ctx, zalo, name="window-zalo.png"):
    """Waits until the Zalo page fills much of `zalo` (screen pixels) and shows nowhere else."""
    def drawn():
        total, inside = colour(ctx, shot(ctx, name), FIXTURE_BACKGROUND, zalo)
        return inside > zalo["w"] * zalo["h"] // 4 and inside == total
    wait_for(f"the Zalo page drawn over {zalo} only", drawn, every=0.5)


# ---- scenarios


def scenario_dialogs(ctx):
    """The interface's confirmation and prompt are native dialogs above the Zalo view: Escape
    keeps the account, the prompt's answer names the new one."""
    fx = Fixture(ctx)
    app, ctl, account = signed_in_on_zalo_tab(ctx, fx)
    main = main_window(ctx)
    zalo = on_screen(main, zalo_rect(ctl))

    click(ctl, "Xoá", ".topbar")
    question = (f'Xoá "{account["name"]}"? Phiên đăng nhập, danh bạ và lịch gửi của tài khoản này '
                "sẽ bị xoá.")
    app.wait_line(re.escape(f"script dialog in ui: {question}"))
    dialog = wait_for("the confirmation above window main", lambda: dialog_over(ctx, main, TITLE))
    path = shot(ctx, "window-dialog-confirm.png")
    # The dialog lies over the Zalo view's rectangle, and none of the page shows through it.
    overlap = {"x": max(dialog["x"], zalo["x"]), "y": max(dialog["y"], zalo["y"])}
    overlap["w"] = min(dialog["x"] + dialog["w"], zalo["x"] + zalo["w"]) - overlap["x"]
    overlap["h"] = min(dialog["y"] + dialog["h"], zalo["y"] + zalo["h"]) - overlap["y"]
    check(overlap["w"] > 0 and overlap["h"] > 0, f"dialog {dialog} is not over the Zalo view {zalo}")
    total, inside = colour(ctx, path, FIXTURE_BACKGROUND, dialog)
    check(total > 0 and inside == 0, f"page pixels: {total} on screen, {inside} inside the dialog")

    press(ctx, dialog, "Escape")
    wait_for("the dialog to close", lambda: dialog_over(ctx, main, TITLE) is None)
    time.sleep(1)
    ids = [a["id"] for a in ctl.call("list_accounts")]
    check(account["id"] in ids, "Escape removed the account")
    check(not app.has_line(r"command remove_account"), "the interface asked to remove the account")

    click(ctl, "+ Thêm tài khoản")
    app.wait_line(r"script dialog in ui: Tên gợi nhớ cho tài khoản mới")
    prompt = wait_for("the prompt above window main", lambda: dialog_over(ctx, main, TITLE))
    shot(ctx, "window-dialog-prompt.png")
    xdotool("windowfocus", "--sync", str(int(prompt["id"], 16)))
    xdotool("type", "--delay", "40", "Shop Moi")
    press(ctx, prompt, "Return")
    names = wait_for("the account named in the prompt", lambda: (lambda n: n if "Shop Moi" in n else None)(
        [a["name"] for a in ctl.call("list_accounts")]))
    check(len(names) == 2, f"accounts {names}")

    # Without a tray host, closing would stop a scheduled send: the window asks first.
    ctl.call("add_jobs", {"accountId": account["id"], "targets": [{"id": "2000000001",
             "name": "Nguyễn Văn An"}], "text": "Sau", "runAt": int(time.time()) + 86400})
    # A close request sent while the X server is busy can be dropped on the way; the window only
    # has to answer one that arrived.
    for _ in range(5):
        ctx.helper_run("close", main["id"])
        try:
            app.wait_line(r"close requested", timeout=5)
            break
        except e2e.Fail:
            continue
    app.wait_line(r"asking before quitting: Còn 1 tin nhắn đang chờ gửi\.")
    ask = wait_for("the question before quitting", lambda: dialog_over(ctx, main, TITLE))
    shot(ctx, "window-dialog-quit.png")
    press(ctx, ask, "Escape")
    wait_for("the question to close", lambda: dialog_over(ctx, main, TITLE) is None)
    time.sleep(0.5)
    check(app.proc.poll() is None and main_window(ctx), "Escape on the question quit")
    check(app.stop() == 0, "quitting did not end cleanly")


def scenario_layering(ctx):
    """While a batch is sending with the jobs tab open, no pixel of the Zalo page is on screen; a
    toast raised on the Zalo tab shows above the Zalo view."""
    fx = Fixture(ctx)
    app, ctl, account = signed_in_on_zalo_tab(ctx, fx)
    aid = account["id"]
    main = main_window(ctx)

    click(ctl, "Lịch gửi", "nav.tabs")
    wait_for("the jobs tab", lambda: rect_of(ctl, ".zalo-host") is None)
    # The parked page stays visible to the engine: its animation frames keep coming.
    frames = {"label": f"zalo-{aid}", "script": "window.__frames = 0; (function tick() { "
              "window.__frames++; requestAnimationFrame(tick); })(); document.visibilityState"}
    check(ctl.call("e2e_eval", frames) == "visible", "the parked page counts as hidden")
    targets = [{"id": "2000000001", "name": "Nguyễn Văn An"},
               {"id": "g3000000001", "name": "Nhóm Bán Hàng"},
               {"id": "2100000001", "name": "Khách hàng 01"}]
    ctl.call("add_jobs", {"accountId": aid, "targets": targets, "text": "Xin chào {name}",
                          "gapSecs": 4, "batchName": "Lớp"})
    whole = {"x": main["x"], "y": main["y"], "w": main["w"], "h": main["h"]}
    shots = 0
    deadline = time.monotonic() + WAIT * 2
    while True:
        rows = ctl.call("list_jobs", {"accountId": aid})
        if all(r["status"] in ("done", "failed", "cancelled") for r in rows):
            break
        check(time.monotonic() < deadline, f"the batch did not finish: {rows}")
        path = shot(ctx, f"window-jobs-{shots % 3}.png")
        shots += 1
        total, _ = colour(ctx, path, FIXTURE_BACKGROUND, whole)
        check(total == 0, f"{total} pixels of the Zalo page on the jobs tab (screenshot {shots})")
        time.sleep(0.3)
    check([r["status"] for r in rows] == ["done"] * 3, f"jobs {rows}")
    check(shots >= 3, f"only {shots} screenshots during the sends")
    drawn = ctl.call("e2e_eval", {"label": f"zalo-{aid}", "script": "window.__frames"})
    check(drawn > 30, f"the parked page drew {drawn} animation frames during the sends")

    click(ctl, "Zalo", "nav.tabs")
    rect = zalo_rect(ctl)
    placed(app, aid, rect)
    click(ctl, "⟳ Đồng bộ từ Zalo")
    app.wait_line(r"toast: Đồng bộ xong: \d+ bạn bè, \d+ nhóm")
    time.sleep(0.5)
    path = shot(ctx, "window-zalo-toast.png")
    zalo = on_screen(main, rect)
    # The view lies over the tab (placed above), so toast pixels there were drawn above it.
    total, inside = colour(ctx, path, TOAST_BACKGROUND, zalo)
    check(inside > 1000, f"the toast is not drawn over the Zalo view ({inside} of {total} pixels)")
    print(json.dumps({"screenshots": shots, "parked_frames": drawn, "toast_pixels": inside}))
    check(app.stop() == 0, "quitting did not end cleanly")


def scenario_small_screen(ctx):
    """On a 1280x800 screen the window fits, and so do the sidebar, the top bar's buttons and the
    composer's send buttons; resizing moves the Zalo view with the window."""
    fx = Fixture(ctx)
    app, ctl, account = signed_in_on_zalo_tab(ctx, fx)
    main = main_window(ctx)
    screen = ui_eval(ctl, "[screen.width, screen.height]")
    check(main["x"] >= 0 and main["y"] >= 0 and main["x"] + main["w"] <= screen[0]
          and main["y"] + main["h"] <= screen[1], f"window {main} on a {screen} screen")
    inner = ui_eval(ctl, "[innerWidth, innerHeight]")

    def inside(what, rect):
        check(rect is not None, f"{what} is missing")
        check(rect["x"] >= 0 and rect["y"] >= 0 and rect["x"] + rect["w"] <= inner[0]
              and rect["y"] + rect["h"] <= inner[1], f"{what} {rect} outside {inner}")

    inside("the sidebar's links", rect_of(ctl, ".sidebar .side-links"))
    inside("the version line", rect_of(ctl, ".sidebar .version"))
    for text in ("Đổi tên", "Xoá"):
        inside(text, button_rect(ctl, text, ".topbar"))
    shot(ctx, "window-small-zalo.png")

    click(ctl, "Danh bạ", "nav.tabs")
    for text in ("Gửi ngay", "Lên lịch"):
        inside(text, wait_for(f"the button {text}", lambda: button_rect(ctl, text, ".compose-body")))
    shot(ctx, "window-small-contacts.png")
    click(ctl, "Lịch gửi", "nav.tabs")
    wait_for("the jobs tab", lambda: rect_of(ctl, ".zalo-host") is None)
    time.sleep(1)
    shot(ctx, "window-small-jobs.png")

    click(ctl, "Zalo", "nav.tabs")
    before = zalo_rect(ctl)
    xdotool("windowsize", "--sync", str(int(main["id"], 16)), "1100", "700")
    after = wait_for("the Zalo box to follow the window",
                     lambda: (lambda r: r if r and r != before else None)(rect_of(ctl, ".zalo-host")))
    check(after["w"] < before["w"] and after["h"] < before["h"], f"box {before} -> {after}")
    placed(app, account["id"], after)
    check(ui_eval(ctl, "[innerWidth, innerHeight]") == [1100, 700], "the interface did not reflow")
    wait_drawn(ctx, on_screen(main_window(ctx), after), "window-small-resized.png")
    check(app.stop() == 0, "quitting did not end cleanly")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def scenario_offline(ctx):
    """With the chat origin refusing connections the view shows the Vietnamese page and the status
    says so; "Thử lại" loads Zalo once it can be reached."""
    port = free_port()
    fx = Fixture(ctx, port=port, start=False)
    app, ctl = launch(ctx, fx)
    app.wait_line(r"interface loaded")
    account = ctl.call("add_account", {"name": "Ngoại tuyến"})
    aid = account["id"]
    app.wait_line(rf"zalo-{aid} could not load")
    status = wait_for("the status of a page that cannot load",
                      lambda: (lambda s: s if s.get("loadFailed") else None)(
                          ctl.call("zalo_status", {"accountId": aid})))
    check(status["windowOpen"] is True and status["loggedIn"] is False, f"status {status}")
    check(status["error"].startswith("Không kết nối được Zalo: Máy chủ từ chối kết nối (Could not "
                                     "connect to 127.0.0.1"), f"status {status}")
    pill = wait_for("the pill", lambda: ui_eval(ctl, """(() => {
      const el = document.querySelector('.topbar .status');
      return el && el.textContent.includes('Chưa kết nối được Zalo') ? el.textContent : null;
    })()"""))
    rect = zalo_rect(ctl)
    placed(app, aid, rect)
    time.sleep(1)
    shot(ctx, "window-offline.png")

    fx.start(port)
    main = main_window(ctx)
    # A real click on "Thử lại", found in the account's view.
    button = ctl.call("e2e_eval", {"label": f"zalo-{aid}", "script": """(() => {
      const b = document.getElementById('retry');
      if (!b || b.textContent.trim() !== 'Thử lại') return null;
      const r = b.getBoundingClientRect();
      return {x: r.left + r.width / 2, y: r.top + r.height / 2};
    })()"""})
    check(button is not None, "the failure page has no button Thử lại")
    x = main["x"] + rect["x"] + int(button["x"])
    y = main["y"] + rect["y"] + int(button["y"])
    xdotool("mousemove", "--sync", str(x), str(y), "click", "1")
    status = wait_for("the signed-in page", lambda: (lambda s: s if s.get("loggedIn") else None)(
        ctl.call("zalo_status", {"accountId": aid})))
    check("loadFailed" not in status, f"status {status}")
    check(app.stop() == 0, "quitting did not end cleanly")

    # A certificate the view does not trust: the account's page fails again, for that reason.
    app, ctl = launch(ctx, fx, {"TORVANE_E2E_TRUST_CERT": ""})
    status = wait_for("the status of a page with an untrusted certificate",
                      lambda: (lambda s: s if s.get("loadFailed") else None)(
                          ctl.call("zalo_status", {"accountId": aid})))
    check(status["error"].startswith("Không kết nối được Zalo: Chứng chỉ bảo mật của máy chủ không "
                                     "hợp lệ ("), f"status {status}")
    print(json.dumps({"pill": pill, "certificate": status["error"]}, ensure_ascii=False))
    check(app.stop() == 0, "quitting did not end cleanly")


SCENARIOS = {
    "dialogs": scenario_dialogs,
    "layering": scenario_layering,
    "small-screen": scenario_small_screen,
    "offline": scenario_offline,
}


if __name__ == "__main__":
    sys.exit(e2e.main(SCENARIOS, add_args))
