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
import sqlite3
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import TITLE, WAIT, Fail, check  # noqa: E402
from features_e2e import page_command  # noqa: E402
from zalo_e2e import (Fixture, add_args, add_signed_in_account, launch, logged_in,  # noqa: E402
                      wait_for)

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


TABLE_SIZES = ((1024, 640), (1280, 800), (1366, 768), (1920, 1080))
LONG_TEXT = ("Chào {anh/chị|mình} {name}, shop vừa về hàng mới: áo khoác gió, giày thể thao và túi "
             "xách. Giảm 20% cho đơn từ 300k đến hết Chủ nhật, nhắn shop để được tư vấn nhé!")

# The columns of the table in a box: text, width and whether the header's text fits its padding;
# whether the box scrolls sideways; and the texts of the cells of column `cut` that do not fit.
MEASURE_TABLE = """((box, cut) => {
  const fits = (cell) => {
    const range = document.createRange();
    range.selectNodeContents(cell);
    const s = getComputedStyle(cell);
    const room = cell.getBoundingClientRect().width - parseFloat(s.paddingLeft)
      - parseFloat(s.paddingRight);
    return range.getBoundingClientRect().width <= room + 0.01;
  };
  const el = document.querySelector(box);
  if (!el || !el.querySelector('tbody tr[data-index]')) return null;
  return {
    cols: [...el.querySelectorAll('thead th')].map((th) => ({
      text: th.textContent, width: th.getBoundingClientRect().width, fits: fits(th)})),
    sideways: el.scrollWidth > el.clientWidth + 1,
    cut: [...el.querySelectorAll(`tbody tr[data-index] td:nth-child(${cut})`)]
      .filter((td) => !fits(td)).map((td) => td.textContent),
  };
})"""

# Words (runs of letters and digits) of the texts in `selector` that the layout splits over two
# lines: pieces of one word on the same line overlap vertically, those on two lines do not.
SPLIT_WORDS = """((selector) => {
  const out = [];
  for (const el of document.querySelectorAll(selector)) {
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const re = /[\\p{L}\\p{M}\\p{N}]+/gu;
      for (let m = re.exec(node.data); m; m = re.exec(node.data)) {
        const range = document.createRange();
        range.setStart(node, m.index);
        range.setEnd(node, m.index + m[0].length);
        const rects = [...range.getClientRects()].filter((r) => r.width > 0);
        if (rects.some((a) => rects.some((b) => b.top >= a.bottom - 1))) out.push(m[0]);
      }
    }
  }
  return out;
})"""


def click_starting(ctl, text, within):
    """Clicks the first button in `within` whose text starts with `text`."""
    wait_for(f"a button {text!r}", lambda: ui_eval(ctl, f"""(() => {{
      const b = [...document.querySelectorAll({json.dumps(within + ' button')})].find(
        (x) => x.textContent.trim().startsWith({json.dumps(text)}));
      if (!b) return false;
      setTimeout(() => b.click(), 0);
      return true;
    }})()"""))


def seed_tables(ctx, ctl, aid):
    """Jobs of every status with long texts, an image and the lines under the name; invitations
    of every status; a template and an auto-reply rule with a long text."""
    image = shot(ctx, "seed-image.png")
    targets = [{"id": f"u{i}", "name": "Nguyễn Thị Thanh Hương"} for i in range(4)]
    targets.append({"id": "u9", "name": "Trần Văn Phúc", "viaGroupId": "g1",
                    "viaGroupName": "Nhóm Sỉ Lẻ Quần Áo"})
    targets.append({"id": "p:0901234567", "name": "Khách theo số", "phone": "0901234567"})
    later = int(time.time()) + 30 * 86400
    # Run later than the filler, so that the list (latest first) opens on them.
    ctl.call("add_jobs", {"accountId": aid, "targets": targets, "text": LONG_TEXT,
                          "runAt": later + 86400, "gapSecs": 8, "images": [image],
                          "batchName": "Khuyến mãi cuối tuần"})
    filler = [{"id": f"f{i}", "name": f"Khách {i}"} for i in range(25)]
    ctl.call("add_jobs", {"accountId": aid, "targets": filler, "text": "Chào {name}",
                          "runAt": later, "gapSecs": 8, "batchName": "Tết"})
    now = int(time.time())
    db = sqlite3.connect(os.path.join(ctx.data, "torvane.db"), timeout=30)
    db.execute("UPDATE jobs SET status = 'done', sent_at = ?, result = 'ok' "
               "WHERE target_id IN ('u1', 'f1', 'f2', 'f3')", (now,))
    db.execute("UPDATE jobs SET status = 'failed', attempts = 2, error = 'Hết thời gian chờ trang "
               "Zalo trả lời khi mở hội thoại' WHERE target_id = 'u2'")
    db.execute("UPDATE jobs SET status = 'cancelled' WHERE target_id = 'u3'")
    rows = [("r1", "Trần Văn Phúc Hậu", "queued", None, None, None),
            ("r2", "Lê Thị Minh Khai", "sent", now - 600, None, None),
            ("r3", "Phạm Quốc Bảo", "recalled", now - 7200, None, None),
            ("r4", "Đỗ Hoàng Yến", "failed", None, "Không tìm thấy người này", None),
            ("r5", "Vũ Thanh Tâm", "accepted", now - 86400, None, None),
            ("r6", "Khách theo số", "queued", None, None, "0912345678")]
    for rid, name, status, sent_at, error, phone in rows:
        group = ("", "") if phone else ("g1", "Hội những người yêu cây cảnh Sài Gòn")
        db.execute("INSERT INTO friend_requests (id, account_id, uid, name, group_id, group_name, "
                   "status, error, created_at, sent_at, recalled_at, updated_at, phone) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   (rid, aid, f"uid-{rid}", name, *group, status, error, now - 3 * 86400,
                    sent_at, now - 600 if status == "recalled" else None, now - 3600, phone))
    db.commit()
    db.close()
    ctl.call("save_template", {"accountId": aid, "name": "Chào khách mới", "text": LONG_TEXT,
                               "images": [], "splitImages": False})
    ctl.call("save_auto_reply", {"accountId": aid, "keywords": "giá, bảng giá, ship",
                                 "matchMode": "contains", "scope": "all", "reply": LONG_TEXT,
                                 "cooldownSecs": 0})


def check_table(ctl, box, cut, first, size):
    got = wait_for(f"the table in {box}",
                   lambda: ui_eval(ctl, f"{MEASURE_TABLE}({json.dumps(box)}, {cut})"))
    for col in got["cols"][first:first + 5]:
        check(col["fits"] and col["width"] >= 90, f"{size}: column {col} of {box}")
    check(not got["cut"], f"{size}: cells cut in column {cut} of {box}: {got['cut']}")
    if size[0] >= 1280:
        check(not got["sideways"], f"{size}: {box} scrolls sideways")
    return got


def scenario_tables(ctx):
    """At 1024x640, 1280x800, 1366x768 and 1920x1080 every column of the jobs and friends tables
    is wide enough to read, their times are whole, neither scrolls sideways from 1280 px, and
    templates and auto-reply rules wrap their words at spaces; a picture of each."""
    fx = Fixture(ctx)
    app, ctl, account = signed_in_on_zalo_tab(ctx, fx)
    aid = account["id"]
    seed_tables(ctx, ctl, aid)
    main = main_window(ctx)
    figures = {}
    for width, height in TABLE_SIZES:
        size = (width, height)
        name = f"{width}x{height}"
        click(ctl, "Lịch gửi", "nav.tabs")
        xdotool("windowmove", "--sync", str(int(main["id"], 16)), "0", "0")
        xdotool("windowsize", "--sync", str(int(main["id"], 16)), str(width), str(height))
        wait_for(f"the interface at {name}",
                 lambda: ui_eval(ctl, "[innerWidth, innerHeight]") == [width, height])
        jobs = check_table(ctl, ".jobs", 2, 1, size)
        time.sleep(0.5)
        shot(ctx, f"tables-jobs-{name}.png")
        click(ctl, "Kết bạn", "nav.tabs")
        friends = check_table(ctl, ".friends-table", 4, 0, size)
        shot(ctx, f"tables-friends-{name}.png")
        click(ctl, "Cài đặt", "nav.tabs")
        click_starting(ctl, "Mẫu tin nhắn", ".settings-seg")
        wait_for("the templates", lambda: rect_of(ctl, ".tpl-list pre"))
        shot(ctx, f"tables-templates-{name}.png")
        split = ui_eval(ctl, f"{SPLIT_WORDS}('.tpl-list pre')")
        check(split == [], f"{name}: words split in the templates: {split}")
        click(ctl, "Trả lời tự động", "nav.tabs")
        wait_for("the rules", lambda: rect_of(ctl, ".reply-rules .tpl-list pre"))
        shot(ctx, f"tables-rules-{name}.png")
        split = ui_eval(ctl, f"{SPLIT_WORDS}('.reply-rules .tpl-list pre')")
        check(split == [], f"{name}: words split in the rules: {split}")
        figures[name] = {"jobs": [round(c["width"]) for c in jobs["cols"]],
                         "friends": [round(c["width"]) for c in friends["cols"]]}
    print(json.dumps({"column widths": figures}, ensure_ascii=False))
    check(app.stop() == 0, "quitting did not end cleanly")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def scenario_offline(ctx):
    """With the chat origin refusing connections the view shows the Vietnamese page and the status
    says so; "Thử lại" loads Zalo once it can be reached. An untrusted certificate and a server that
    never answers are named too."""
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
    certificate = status["error"]
    check(app.stop() == 0, "quitting did not end cleanly")

    # A server that takes the connection and never answers: the load gives up, as a time-out.
    silent = socket.create_server(("127.0.0.1", 0))
    try:
        origin = f"https://127.0.0.1:{silent.getsockname()[1]}"
        app, ctl = launch(ctx, fx, {"TORVANE_E2E_CHAT_ORIGIN": origin})
        status = wait_for("the status of a page whose server never answers",
                          lambda: (lambda s: s if s.get("loadFailed") else None)(
                              ctl.call("zalo_status", {"accountId": aid})))
        check(status["error"].startswith("Không kết nối được Zalo: Hết thời gian chờ máy chủ trả "
                                         "lời ("), f"status {status}")
        check(app.stop() == 0, "quitting did not end cleanly")
    finally:
        silent.close()
    print(json.dumps({"pill": pill, "certificate": certificate, "silent": status["error"]},
                     ensure_ascii=False))


def scenario_job_dialog(ctx):
    """An alert raised by an account's Zalo page is a native dialog that stays until the user
    answers it. A job due meanwhile waits like one for a page still loading, then goes back to
    pending with the reason, never failed; once the dialog is answered the job is sent."""
    fx = Fixture(ctx, server_args=("--extras",))
    app, ctl = launch(ctx, fx)
    app.wait_line(r"interface loaded")
    name = "Shop Hop Thoai"  # the title of the account's page dialogs
    account, _ = add_signed_in_account(app, ctl, name)
    aid = account["id"]
    app.wait_line(rf"auto sync {aid}", timeout=WAIT * 2)
    main = main_window(ctx)

    page_command(fx, {"op": "alert", "text": "Phiên làm việc sắp hết hạn"})
    wait_for("the page's alert above window main", lambda: dialog_over(ctx, main, name))
    job = ctl.call("add_jobs", {"accountId": aid, "text": "Chào {name}", "batchName": "Hộp thoại",
                                "targets": [{"id": "2000000001", "name": "Nguyễn Văn An"}]})[0]
    start = time.time()

    def row():
        rows = [r for r in ctl.call("list_jobs", {"accountId": aid}) if r["id"] == job["id"]]
        check(rows and rows[0]["status"] not in ("failed", "cancelled"), f"the job: {rows}")
        return rows[0]
    back = wait_for("the job back to pending", lambda: (lambda r: r if r["status"] == "pending"
                    and r.get("attempts") == 1 else None)(row()), timeout=WAIT * 2, every=1)
    print(json.dumps({"pending_after_s": round(time.time() - start, 1), "error": back["error"]},
                     ensure_ascii=False))
    check("hộp thoại chờ bạn trả lời" in back["error"], f"the job's error: {back['error']}")
    check(back["runAt"] >= start + 60, f"retried at {back['runAt']}, asked at {start}")
    dialog = dialog_over(ctx, main, name)
    check(dialog is not None, "the dialog went away without an answer")
    check(fx.records("send") == [], "a message went out while the page was held")

    press(ctx, dialog, "Return")
    wait_for("the dialog to close", lambda: dialog_over(ctx, main, name) is None)
    wait_for("the job to be sent", lambda: row()["status"] == "done", timeout=WAIT * 3, every=2)
    sent = fx.records("send")
    check([(r["convId"], r["text"]) for r in sent] == [("2000000001", "Chào Nguyễn Văn An")],
          f"sent: {sent}")
    check(app.stop() == 0, "quitting did not end cleanly")


def scenario_send_dialog(ctx):
    """An alert that the page raises just after a message left, answered only after the call's
    deadline: the message reached the conversation once, and the job failed for good with the
    reason, never to be sent again. An alert raised before a send: the job waits, and is sent once
    after the user answers."""
    fx = Fixture(ctx, server_args=("--extras",))
    app, ctl = launch(ctx, fx)
    app.wait_line(r"interface loaded")
    name = "Shop Hop Thoai Sau Gui"  # the title of the account's page dialogs
    account, _ = add_signed_in_account(app, ctl, name)
    aid = account["id"]
    app.wait_line(rf"auto sync {aid}", timeout=WAIT * 2)
    main = main_window(ctx)

    def job_row(job_id):
        rows = [r for r in ctl.call("list_jobs", {"accountId": aid}) if r["id"] == job_id]
        check(rows, f"the job {job_id} is gone")
        return rows[0]

    def texts():
        return [(r["convId"], r["text"]) for r in fx.records("send")]

    page_command(fx, {"op": "alertAfterSend", "text": "Phiên làm việc sắp hết hạn", "afterMs": 50})
    first = ctl.call("add_jobs", {"accountId": aid, "text": "Chào {name}", "batchName": "Sau gửi",
                                  "targets": [{"id": "2000000001", "name": "Nguyễn Văn An"}]})[0]
    dialog = wait_for("the alert just after the message left", lambda: dialog_over(ctx, main, name),
                      timeout=WAIT * 2)
    check(texts() == [("2000000001", "Chào Nguyễn Văn An")], f"sent: {texts()}")
    # The call's deadline (120 s) passes with the alert open; the job ends for good meanwhile.
    ended = wait_for("the job to end", lambda: (lambda r: r if r["status"] in ("failed", "done")
                     or r.get("attempts") else None)(job_row(first["id"])), timeout=240, every=2)
    print(json.dumps({"first": {k: ended.get(k) for k in ("status", "attempts", "error")}},
                     ensure_ascii=False))
    check(ended["status"] == "failed", f"the job after the deadline: {ended}")
    check(ended["attempts"] == 1, f"attempts: {ended}")
    check(ended["error"].startswith("Bridge không trả lời sau 120s (method sendMessage)")
          and "hộp thoại chờ bạn trả lời" in ended["error"], f"the job's error: {ended['error']}")
    check(dialog_over(ctx, main, name) is not None, "the alert went away without an answer")
    ready = app.count_lines(rf"bridge event ready from {aid}")
    press(ctx, dialog_over(ctx, main, name), "Return")
    wait_for("the alert to close", lambda: dialog_over(ctx, main, name) is None)
    # The page that did not answer is reloaded once the alert lets it; wait for it to be back.
    try:
        wait_for("the page to load again",
                 lambda: app.count_lines(rf"bridge event ready from {aid}") > ready, timeout=30)
    except Fail:
        pass
    logged_in(ctl, aid)

    # An alert before the send: the job waits for the answer, then goes once.
    page_command(fx, {"op": "alert", "text": "Bạn có muốn tiếp tục?"})
    dialog = wait_for("the alert before the send", lambda: dialog_over(ctx, main, name))
    second = ctl.call("add_jobs", {"accountId": aid, "text": "Lần hai {name}",
                                   "batchName": "Trước gửi",
                                   "targets": [{"id": "2000000002", "name": "Lý Thị Bình"}]})[0]
    wait_for("the job to be picked", lambda: job_row(second["id"])["status"] == "running",
             timeout=WAIT * 2, every=0.5)
    time.sleep(5)
    check(len(texts()) == 1, f"a message went out while the page was held: {texts()}")
    press(ctx, dialog, "Return")
    wait_for("the alert to close", lambda: dialog_over(ctx, main, name) is None)
    wait_for("the job to be sent", lambda: job_row(second["id"])["status"] == "done",
             timeout=WAIT * 3, every=1)
    time.sleep(5)
    # Each exactly once. The page numbers its records from each load, and it may have been
    # loaded again between the two sends, so their order says nothing.
    sent = texts()
    check(sorted(sent) == [("2000000001", "Chào Nguyễn Văn An"),
                           ("2000000002", "Lần hai Lý Thị Bình")], f"sent: {sent}")
    check(job_row(first["id"])["status"] == "failed", "the first job did not stay failed")
    check(app.stop() == 0, "quitting did not end cleanly")


PILL = "(() => { const el = document.querySelector('.topbar .status'); " \
       "return el ? el.className + '|' + el.textContent : null; })()"


def scenario_status_pill(ctx):
    """While an account is connected the top bar's pill shows that, and nothing else, through every
    5 s status poll of 30 s."""
    fx = Fixture(ctx)
    app, ctl = launch(ctx, fx)
    app.wait_line(r"interface loaded")
    account, _ = add_signed_in_account(app, ctl, "Cửa hàng Hoa")
    aid = account["id"]
    app.wait_line(rf"auto sync {aid}:")
    connected = "status ok|Đang kết nối"
    wait_for("the connected pill", lambda: ui_eval(ctl, PILL) == connected)
    # Every state the pill passes through, however briefly.
    ui_eval(ctl, f"""(() => {{
      window.__pills = [];
      new MutationObserver(() => window.__pills.push({PILL})).observe(
        document.querySelector('.topbar'),
        {{subtree: true, childList: true, characterData: true, attributes: true}});
    }})()""")
    polls = app.count_lines(r"command zalo_status from ui")
    time.sleep(30)
    polled = app.count_lines(r"command zalo_status from ui") - polls
    check(polled >= 5, f"only {polled} status polls in 30 s")
    seen = ui_eval(ctl, "window.__pills")
    check(all(p == connected for p in seen) and ui_eval(ctl, PILL) == connected,
          f"the pill passed through {seen}")
    print(json.dumps({"polls": polled, "pill changes": len(seen)}))
    check(app.stop() == 0, "quitting did not end cleanly")


SCENARIOS = {
    "dialogs": scenario_dialogs,
    "layering": scenario_layering,
    "small-screen": scenario_small_screen,
    "tables": scenario_tables,
    "offline": scenario_offline,
    "job_dialog": scenario_job_dialog,
    "send_dialog": scenario_send_dialog,
    "status-pill": scenario_status_pill,
}


if __name__ == "__main__":
    sys.exit(e2e.main(SCENARIOS, add_args))
