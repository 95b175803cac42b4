"""End-to-end checks of the page features in the application's test build: contacts, friend
invitations, exports and auto-reply, each driven through the command socket against the fixture
chat page (served with its extras: a group of new customers, incoming messages on request, a
record of busy notes, and a login screen on request).

    python3 features_e2e.py --binary build/tests/e2e/torvane_e2e \
        --helper build/tests/e2e/e2e_helper --server tests/fixture/server.mjs SCENARIO
"""

import base64
import csv
import io
import json
import os
import resource
import struct
import subprocess
import sys
import time
import urllib.request
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import WAIT, check  # noqa: E402
from zalo_e2e import (ME, Fixture, add_args, add_signed_in_account, launch,  # noqa: E402
                      logged_in, wait_for)

HERE = os.path.dirname(os.path.abspath(__file__))


# ---- fixture helpers


def post(fx, path, body):
    req = urllib.request.Request(fx.origin + path, data=json.dumps(body).encode("utf-8"),
                                 method="POST", headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, context=fx.tls, timeout=10) as r:
        check(r.status == 204, f"POST {path} answered {r.status}")


def page_command(fx, body):
    """Posts a command for the page and waits until the page applied it; its 'applied' record."""
    fx.commands_posted = getattr(fx, "commands_posted", 0) + 1
    seq = fx.commands_posted
    post(fx, "/__command", body)
    got = wait_for(f"the page to apply {body['op']} #{seq}",
                   lambda: [r for r in fx.records("applied") if r["command"] == seq])
    check(got[0]["known"], f"the page does not know the command {body}")
    return got[0]


def busy_notes(fx, note):
    """Records of the window being taken with `note`, oldest first."""
    return [r for r in fx.records("busy") if r["busy"] and r["note"] == note]


def wait_busy_cycle(fx, note, since):
    """Waits until the window was taken with `note` and released again after `since` (ms)."""
    def probe():
        rows = [r for r in fx.records("busy") if r["at"] >= since]
        taken = [i for i, r in enumerate(rows) if r["busy"] and r["note"] == note]
        return taken and any(not r["busy"] for r in rows[taken[0] + 1:])
    wait_for(f"a pass holding the window as {note!r}", probe, timeout=WAIT)


def invites(fx):
    return [(r["kind"], r["uid"]) for r in fx.records("invite")]


def png(width, height, rgb):
    """A PNG of one colour, as bytes."""
    raw = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw))
            + chunk(b"IEND", b""))


def b64(data):
    return base64.b64encode(data).decode("ascii")


def by_id(rows):
    return {r["id"]: r for r in rows}


def now_ms():
    return int(time.time() * 1000)


# ---- contacts


def scenario_contacts(ctx):
    """The first sync starts by itself once the account signs in; a refresh brings new messages
    and a stranger's conversation; tags and exclusion survive later syncs, also one whose answer
    misses the contact; a group's members are listed with their ids."""
    fx = Fixture(ctx, server_args=("--extras", "--logged-out"))
    app, ctl = launch(ctx, fx)
    account = ctl.call("add_account", {"name": "Tài khoản danh bạ"})
    aid = account["id"]
    app.wait_line(rf"bridge event ready from {aid}")
    status = ctl.call("zalo_status", {"accountId": aid})
    check(status.get("loggedIn") is False, f"the QR page counts as logged in: {status}")
    # The page on its login screen starts no sync (the first one would start 5 s after a login).
    time.sleep(6.5)
    check(not busy_notes(fx, "Đang đồng bộ danh bạ từ Zalo") and not app.has_line(r"auto sync"),
          "a sync ran against the login screen")
    check(ctl.call("list_contacts", {"accountId": aid}) == [], "contacts before the login")

    post(fx, "/__session", {"loggedIn": True})
    logged_in(ctl, aid)
    app.wait_line(rf"auto sync {aid}: \d+ friends, \d+ groups", timeout=WAIT * 2)
    check(busy_notes(fx, "Đang đồng bộ danh bạ từ Zalo"), "the sync did not hold the window")
    first = by_id(ctl.call("list_contacts", {"accountId": aid}))
    an = first.get("2000000001", {})
    check((an.get("kind"), an.get("name"), an.get("pinned"), an.get("unread"), an.get("lastMsgAt"))
          == ("friend", "Nguyễn Văn An", True, 2, 1700000000), f"after the first sync: {an}")
    for cid, kind in [("g3000000001", "group"), ("g3000000009", "group"), ("2300000020", "friend"),
                      ("2100000021", "friend"), ("2000000012", "friend")]:
        check(first.get(cid, {}).get("kind") == kind, f"after the first sync: {first.get(cid)}")
    check(first["g3000000002"]["hidden"] is True, f"hidden group: {first['g3000000002']}")

    # A new message far down the list and a stranger writing first, then a refresh.
    came = page_command(fx, {"op": "incoming", "convId": "2100000015", "text": "Cho mình hỏi chút"})
    page_command(fx, {"op": "incoming", "convId": "2600000001", "name": "Khách Lạ",
                      "text": "Shop ơi"})
    refreshed = by_id(ctl.call("refresh_threads", {"accountId": aid}))
    row = refreshed["2100000015"]
    check((row["unread"], row.get("lastMsgAt")) == (1, came["msgAt"] // 1000),
          f"after the refresh: {row}")
    new = refreshed.get("2600000001", {})
    check((new.get("source"), new.get("kind"), new.get("hidden"), new.get("excluded"))
          == ("thread", "friend", False, False), f"the stranger's conversation: {new}")
    check(refreshed["2000000001"]["pinned"] is True, "the pin was lost by the refresh")

    # Tags and exclusion across syncs.
    kept = ["2000000010", "2000000012"]
    check(ctl.call("set_contacts_tag", {"accountId": aid, "ids": kept, "tag": " Khách VIP ",
                                        "add": True}) == 2, "tagging")
    check(ctl.call("set_contacts_excluded", {"accountId": aid, "ids": kept,
                                             "excluded": True}) == 2, "excluding")

    def marks(rows, cid):
        c = rows.get(cid)
        return (c["excluded"], c["tags"]) if c else None

    again = by_id(ctl.call("sync_contacts", {"accountId": aid}))
    for cid in kept:
        check(marks(again, cid) == (True, ["Khách VIP"]), f"after a second sync: {again.get(cid)}")
    check("2600000001" in again, "the refresh after the sync did not bring the stranger back")

    # A group's members, with the ids read from their profiles; the account itself left out.
    members = ctl.call("list_group_members", {"accountId": aid, "groupId": "g3000000001",
                                              "groupName": "Nhóm Bán Hàng"})
    want = [("2000000001", "Nguyễn Văn An"), ("2000000002", "Lý Thị Bình"), ("2000000003", "Cường"),
            ("2000000004", "Dung"), ("2000000005", "Dung")]
    want += [(str(2200000000 + i), f"Thành viên {i:02}") for i in range(1, 13)]
    check([(m["uid"], m["name"]) for m in members] == want, f"members: {members}")
    roles = {m["uid"]: (m["role"], m["isFriend"], m["me"]) for m in members}
    check(roles["2000000001"] == ("owner", True, False) and roles["2000000003"][1] is False,
          f"roles: {roles}")
    # A sync whose answer misses a contact, then one that has it again.
    page_command(fx, {"op": "dropFriend", "id": "2000000012"})
    missing = by_id(ctl.call("sync_contacts", {"accountId": aid}))
    check(marks(missing, "2000000010") == (True, ["Khách VIP"]),
          f"2000000010: {missing.get('2000000010')}")
    check("2000000012" not in missing or missing["2000000012"]["excluded"],
          f"a missing contact came back not excluded: {missing.get('2000000012')}")
    page_command(fx, {"op": "restoreFriend", "id": "2000000012"})
    back = by_id(ctl.call("sync_contacts", {"accountId": aid}))
    check(marks(back, "2000000012") == (True, ["Khách VIP"]),
          f"after a sync that missed it, 2000000012 is {back.get('2000000012')}")

    check(app.stop() == 0, "quitting did not end cleanly")


# ---- friend invitations


def friend_rows(ctl, aid):
    return {r["name"]: r for r in ctl.call("friend_list", {"accountId": aid})}


def scenario_friends(ctx):
    """Members exported from a group are queued; one invitation is sent and recalled, an accepted
    one is found, a bulk recall on Zalo names the people, and the loop keeps its spacing."""
    fx = Fixture(ctx, server_args=("--extras",))
    app, ctl = launch(ctx, fx)
    account, _ = add_signed_in_account(app, ctl, "Tài khoản kết bạn")
    aid = account["id"]
    out = os.path.join(ctx.tmp, "out")
    os.mkdir(out)
    exported = ctl.call("export_group_members", {"accountId": aid, "targetId": "g3000000009",
                                                 "targetName": "Nhóm Khách Mới", "outDir": out})
    imported = ctl.call("friend_import", {"accountId": aid, "path": exported["csv"]})
    check((imported["added"], imported["me"], imported["alreadyFriends"]) == (6, 1, 1),
          f"import: {imported}")
    rows = friend_rows(ctl, aid)
    check(rows["Khách Một"]["status"] == "queued" and rows["Khách Một"]["uid"] == "2500000001",
          f"queued: {rows['Khách Một']}")

    sent = ctl.call("friend_send_now", {"id": rows["Khách Một"]["id"]})
    check(sent["status"] == "sent" and sent.get("message"), f"after the send: {sent}")
    page_sent = [r for r in fx.records("invite") if r["kind"] == "send"]
    check(page_sent and page_sent[-1]["uid"] == "2500000001"
          and page_sent[-1]["message"] == sent["message"][:150], f"the page got {page_sent}")
    recalled = ctl.call("friend_recall_now", {"id": rows["Khách Một"]["id"]})
    check(recalled["status"] == "recalled" and not recalled.get("error"), f"recall: {recalled}")
    check(invites(fx) == [("send", "2500000001"), ("recall", "2500000001")], f"page: {invites(fx)}")

    # Accepted: the person takes the invitation on their side.
    ctl.call("friend_send_now", {"id": rows["Khách Hai"]["id"]})
    page_command(fx, {"op": "accept", "uid": "2500000002"})
    check(ctl.call("friend_check_accepted", {"accountId": aid}) == 1, "accepted count")
    check(friend_rows(ctl, aid)["Khách Hai"]["status"] == "accepted", "Khách Hai not accepted")

    # Bulk recall on Zalo: the two sent by the tool and two sent by hand before; each card also
    # carries Zalo's status line, which names nobody.
    page_command(fx, {"op": "fault", "name": "sentLabel"})
    for name in ("Khách Ba", "Khách Bốn"):
        check(ctl.call("friend_send_now", {"id": rows[name]["id"]})["status"] == "sent", name)
    result = ctl.call("friend_recall_all_zalo", {"accountId": aid})
    people = {"Ông Một", "Bà Hai", "Khách Ba", "Khách Bốn"}
    check(result["recalled"] == 4 and result["emptyAfter"] is True, f"bulk recall: {result}")
    check(set(result["names"]) == people, f"the bulk recall named {result['names']}")
    rows = friend_rows(ctl, aid)
    for name in ("Khách Ba", "Khách Bốn"):
        check((rows[name]["status"], rows[name].get("error"))
              == ("recalled", "Thu hồi hàng loạt trên Zalo"), f"{name}: {rows[name]}")

    # The loop sends the two left in the queue, each at least the spacing after the one before.
    gap = 45
    settings = ctl.call("friend_settings", {"accountId": aid})
    start = now_ms()
    settings.update({"enabled": True, "gapSecs": gap, "perDay": 20})
    ctl.call("friend_save_settings", {"accountId": aid, "settings": settings})

    def loop_sends():
        rows = friend_rows(ctl, aid)
        done = all(rows[n]["status"] == "sent" for n in ("Khách Năm", "Khách Sáu"))
        return rows if done else None
    rows = wait_for("the loop to send both", loop_sends, timeout=WAIT * 4, every=2)
    check(busy_notes(fx, "Đang kết bạn tự động"), "the loop never held the window")
    sends = [r for r in fx.records("invite") if r["kind"] == "send"]
    check({r["uid"] for r in sends[-2:]} == {"2500000005", "2500000006"}, f"loop sends: {sends}")
    spacing = [(b["at"] - a["at"]) / 1000 for a, b in zip(sends[-3:], sends[-2:])]
    print(json.dumps({"gapSecs": gap, "spacing_s": spacing,
                      "first_after_enable_s": (sends[-2]["at"] - start) / 1000}))
    check(all(s >= gap - 1 for s in spacing), f"sends {spacing} s apart, spacing {gap} s")
    check(app.stop() == 0, "quitting did not end cleanly")


def scenario_invite_recalled_words(ctx):
    """A phone invitation while Zalo's list shows a conversation named "Thu Hồi" and a preview
    "Tin nhắn đã được thu hồi": the invitation is really sent, and recalled again."""
    fx = Fixture(ctx, server_args=("--extras",))
    app, ctl = launch(ctx, fx)
    account, _ = add_signed_in_account(app, ctl, "Tài khoản mời số")
    aid = account["id"]
    page_command(fx, {"op": "incoming", "convId": "2600000011", "name": "Thu Hồi",
                      "text": "Chào shop"})
    page_command(fx, {"op": "incoming", "convId": "2100000002", "text": "Tin nhắn đã được thu hồi"})
    phones = os.path.join(ctx.tmp, "phones.csv")
    with open(phones, "w", encoding="utf-8") as f:
        f.write("0912345678,Trần Thị Hoa\n")
    imported = ctl.call("friend_import_phones", {"accountId": aid, "path": phones})
    check(imported["added"] == 1, f"import: {imported}")
    row = friend_rows(ctl, aid)["Trần Thị Hoa"]

    sent = ctl.call("friend_send_now", {"id": row["id"]})
    check(sent["status"] == "sent" and sent.get("message"), f"after the send: {sent}")
    check(invites(fx) == [("send", "2000000006")], f"the page got {invites(fx)}")
    recalled = ctl.call("friend_recall_now", {"id": row["id"]})
    check(recalled["status"] == "recalled" and not recalled.get("error"), f"recall: {recalled}")
    check(invites(fx) == [("send", "2000000006"), ("recall", "2000000006")],
          f"the page got {invites(fx)}")
    check(app.stop() == 0, "quitting did not end cleanly")


# ---- exports


HOSTILE = ('Giá <b>sỉ</b> & "lẻ" '
           '<img src=x onerror="document.documentElement.setAttribute(\'data-ran\',1)">')


def open_in_chromium(ctx, path):
    out = subprocess.run([ctx.args.node, os.path.join(HERE, "open_export.mjs"), path],
                         capture_output=True, text=True, timeout=120)
    check(out.returncode == 0, f"chromium: {out.stderr}")
    return json.loads(out.stdout)


def scenario_export(ctx):
    """A conversation with photos at blob: addresses exported to HTML, read in Chromium without
    running any script; a second export in the same minute keeps the first; a group's members to
    CSV."""
    fx = Fixture(ctx, server_args=("--extras",))
    app, ctl = launch(ctx, fx)
    account, _ = add_signed_in_account(app, ctl, "Tài khoản xuất")
    aid = account["id"]
    photos = [png(3, 2, (200, 20, 20)), png(4, 4, (20, 20, 200))]
    page_command(fx, {"op": "incoming", "convId": "2000000006", "text": HOSTILE})
    page_command(fx, {"op": "incoming", "convId": "2000000006", "text": "ảnh mẫu",
                      "images": [b64(p) for p in photos]})
    out = os.path.join(ctx.tmp, "out")
    os.mkdir(out)
    args = {"accountId": aid, "targetId": "2000000006", "targetName": "Trần Thị Hoa", "outDir": out}
    # Both exports of the conversation fall into one minute.
    if time.gmtime().tm_sec > 30:
        time.sleep(61 - time.gmtime().tm_sec)
    first = ctl.call("export_conversation", args)
    second = ctl.call("export_conversation", args)
    check((first["messages"], first["images"], first["failedImages"]) == (4, 2, 0),
          f"export: {first}")
    files = sorted(os.listdir(os.path.join(first["dir"], "images")))
    saved = [open(os.path.join(first["dir"], "images", f), "rb").read() for f in files]
    check(saved == photos and all(f.endswith(".png") for f in files), f"images saved: {files}")

    shown = open_in_chromium(ctx, first["html"])
    print(json.dumps({k: shown[k] for k in ("title", "images", "scripts", "handlers", "ran")},
                     ensure_ascii=False))
    check("Trần Thị Hoa" in shown["title"] + shown["text"], f"page text: {shown['text'][:300]}")
    check(HOSTILE in shown["text"], "the incoming text is not shown as it was written")
    check("ảnh mẫu" in shown["text"], "the caption is missing")
    check((shown["scripts"], shown["handlers"], shown["ran"]) == (0, 0, False),
          f"the page can run script: {shown}")
    check([(i["width"], i["height"]) for i in shown["images"] if i["width"]] == [(3, 2), (4, 4)],
          f"images shown: {shown['images']}")
    check(not shown["remote"], f"the page loads from the network: {shown['remote']}")

    members = ctl.call("export_group_members", {"accountId": aid, "targetId": "g3000000001",
                                                "targetName": "Nhóm Bán Hàng", "outDir": out})
    with open(members["csv"], "rb") as f:
        data = f.read()
    check(data.startswith(b"\xef\xbb\xbf") and data.endswith(b"\r\n"), "BOM and line ends")
    table = list(csv.reader(io.StringIO(data[3:].decode("utf-8"), newline="")))
    check(table[0] == ["STT", "Tên", "User ID", "Vai trò", "Bạn bè", "Ghi chú", "Nhóm", "Nhóm ID",
                       "Avatar"], f"header {table[0]}")
    rows = {r[2]: r for r in table[1:]}
    own = [r for r in table[1:] if r[5] == "Tôi"]
    check(len(table) - 1 == members["members"] == 18 and members["withIds"] == 18,
          f"member export: {members}, {len(table) - 1} rows")
    check(len(own) == 1 and own[0][1] == ME and own[0][3] == "Phó nhóm", f"own row: {own}")
    check(rows["2000000001"][3] == "Trưởng nhóm" and rows["2000000003"][4] == "Không",
          f"rows {rows['2000000001']}, {rows['2000000003']}")
    check(all(r[6:8] == ["Nhóm Bán Hàng", "g3000000001"] for r in table[1:]), "group columns")

    # The second export of the conversation, made in the same minute, kept the first one.
    check(second["dir"] != first["dir"], f"the second export went into {second['dir']}")
    for res in (first, second):
        check(os.path.isfile(res["html"]), f"{res['html']} is gone")
        check(len(os.listdir(os.path.join(res["dir"], "images"))) == 2, f"images of {res['dir']}")
    # Written under temporary names, renamed when complete: nothing else is left beside them.
    made = sorted(os.listdir(out))
    check(made == sorted(os.path.basename(p) for p in (first["dir"], second["dir"], members["csv"])),
          f"the export folder holds {made}")

    # What an export killed half way left is removed by the next export into the folder. Under a
    # file-size limit that export fails with the system's reason, as on a full disk, and the
    # application goes on.
    stale = os.path.join(out, ".Trần Thị Hoa_2026-12-14_2335.part-k1ll3d")
    os.makedirs(os.path.join(stale, "images"))
    with open(os.path.join(stale, "images", "0001_a.png"), "wb") as f:
        f.write(photos[0])
    long_ago = time.time() - 600
    os.utime(stale, (long_ago, long_ago))
    before = resource.prlimit(app.proc.pid, resource.RLIMIT_FSIZE)
    resource.prlimit(app.proc.pid, resource.RLIMIT_FSIZE, (64, before[1]))
    try:
        limited = ctl.answer("export_conversation", args)
    finally:
        resource.prlimit(app.proc.pid, resource.RLIMIT_FSIZE, before)
    check(limited.get("err") == "ghi html: File too large", f"export under a size limit: {limited}")
    check(app.proc.poll() is None, f"the application ended: {app.proc.returncode}")
    check(sorted(os.listdir(out)) == made, f"the export folder holds {sorted(os.listdir(out))}")
    check(ctl.call("export_conversation", args)["messages"] == 4, "no export after the limit")
    check(app.stop() == 0, "quitting did not end cleanly")


# ---- auto-reply


def scenario_autoreply(ctx):
    """A friend's message that matches a rule gets one reply; the cool-down holds back the next;
    an own message, a group message and a photo get none."""
    fx = Fixture(ctx, server_args=("--extras",))
    app, ctl = launch(ctx, fx)
    account, _ = add_signed_in_account(app, ctl, "Tài khoản trả lời")
    aid = account["id"]
    rule = ctl.call("save_auto_reply", {"accountId": aid, "keywords": "còn hàng không, hình ảnh",
                                        "matchMode": "contains", "scope": "friend",
                                        "reply": "Dạ {name} ơi, shop còn hàng ạ",
                                        "cooldownSecs": 600})
    since = now_ms()
    settings = ctl.call("account_settings", {"accountId": aid})
    ctl.call("save_account_settings", {"accountId": aid,
                                       "settings": {**settings, "autoReplyEnabled": True}})
    # The first pass only notes what is already there.
    wait_busy_cycle(fx, "Đang trả lời tự động", since)

    def replies():
        return [r for r in fx.records("send")]

    page_command(fx, {"op": "incoming", "convId": "2100000003", "text": "Shop ơi còn hàng không?"})
    got = wait_for("the reply", replies, timeout=WAIT)
    want = [("2100000003", "Dạ Khách hàng 03 ơi, shop còn hàng ạ")]
    check([(r["convId"], r["text"]) for r in got] == want, f"replies: {got}")

    page_command(fx, {"op": "incoming", "convId": "2100000003", "text": "còn hàng không ạ"})
    page_command(fx, {"op": "incoming", "convId": "2100000004", "text": "còn hàng không",
                      "own": True, "unread": 1})
    page_command(fx, {"op": "incoming", "convId": "g3000000001", "text": "còn hàng không",
                      "dName": "Lý Thị Bình"})
    page_command(fx, {"op": "incoming", "convId": "2100000005", "text": "",
                      "images": [b64(png(2, 2, (0, 128, 0)))]})
    # A last message that must be answered: once it is, every message before it was looked at.
    page_command(fx, {"op": "incoming", "convId": "2100000006", "text": "CÒN HÀNG KHÔNG"})
    got = wait_for("the second reply", lambda: (lambda r: r if len(r) >= 2 else None)(replies()),
                   timeout=WAIT)
    # One more whole pass after it, so that nothing is still on its way.
    wait_busy_cycle(fx, "Đang trả lời tự động", got[-1]["at"] + 1)
    got = replies()
    check([r["convId"] for r in got] == ["2100000003", "2100000006"], f"replies: {got}")
    log = ctl.call("auto_reply_log", {"accountId": aid})
    check([(e["targetId"], e["ruleId"], e.get("error")) for e in log]
          == [("2100000006", rule["id"], None), ("2100000003", rule["id"], None)], f"log: {log}")
    check(log[1]["incoming"] == "Shop ơi còn hàng không?", f"log: {log[1]}")
    check(app.stop() == 0, "quitting did not end cleanly")


# ---- Zalo's conversation list left scrolled


NOVEMBER_2023_MS = 1699000000000


def list_scroll(ctl, aid, top=None):
    """The scroll position of the page's conversation list, after setting it to `top` if given,
    as the user scrolling would."""
    script = "(() => { const l = document.querySelector('#conversationList');"
    if top is not None:
        script += f" l.scrollTop = {int(top)};"
    script += " return l.scrollTop; })()"
    return ctl.call("e2e_eval", {"label": f"zalo-{aid}", "script": script})


def row_rendered(ctl, aid, conv_id):
    return ctl.call("e2e_eval", {"label": f"zalo-{aid}", "script":
                                 f"!!document.querySelector('.msg-item[anim-data-id=\"{conv_id}\"]')"})


def signed_in_and_synced(ctx, name):
    """A signed-in account whose first contact sync (started by the login) is over."""
    fx = Fixture(ctx, server_args=("--extras",))
    app, ctl = launch(ctx, fx)
    account, _ = add_signed_in_account(app, ctl, name)
    app.wait_line(rf"auto sync {account['id']}", timeout=WAIT * 2)
    return fx, app, ctl, account["id"]


def scenario_autoreply_scrolled(ctx):
    """After a batch sent to people far down Zalo's list, the auto-reply is switched on and a
    customer writes: the reply comes within two passes. Unread messages from before the switch-on
    (at the list's top, and far down it where no row is rendered at first) are never answered,
    wherever the list is scrolled."""
    fx, app, ctl, aid = signed_in_and_synced(ctx, "Tài khoản cuộn")
    note = "Đang trả lời tự động"
    ctl.call("save_auto_reply", {"accountId": aid, "keywords": "còn hàng không",
                                 "matchMode": "contains", "scope": "all",
                                 "reply": "Dạ {name} ơi, shop còn hàng ạ", "cooldownSecs": 0})
    # An old unread question far down the list, besides the fixture's unread greetings at its top
    # ("Chào bạn", "Cho hỏi giá"), which the starter rules would answer.
    page_command(fx, {"op": "incoming", "convId": "2100000018", "text": "còn hàng không shop",
                      "at": NOVEMBER_2023_MS})

    targets = [{"id": "2100000020", "name": "Khách hàng 20"},
               {"id": "2100000021", "name": "Khách hàng 21"}]
    ctl.call("add_jobs", {"accountId": aid, "targets": targets, "text": "Xin chào {name}",
                          "gapSecs": 3, "batchName": "Cuối danh sách"})

    def batch_done():
        rows = ctl.call("list_jobs", {"accountId": aid})
        check(not [r for r in rows if r["status"] in ("failed", "cancelled")], f"jobs: {rows}")
        return rows if all(r["status"] == "done" for r in rows) else None
    wait_for("the batch", batch_done, timeout=WAIT * 2, every=1)
    after_batch = list_scroll(ctl, aid)

    since = now_ms()
    settings = ctl.call("account_settings", {"accountId": aid})
    ctl.call("save_account_settings", {"accountId": aid,
                                       "settings": {**settings, "autoReplyEnabled": True}})
    wait_busy_cycle(fx, note, since)  # the baseline pass

    came = page_command(fx, {"op": "incoming", "convId": "2100000005",
                             "text": "còn hàng không shop"})

    def replies():
        return fx.records("send")[len(targets):]
    got = wait_for("the reply", replies, timeout=WAIT)
    passes = [r for r in busy_notes(fx, note) if came["at"] <= r["at"] <= got[0]["at"]]
    print(json.dumps({"list_after_batch_px": after_batch, "passes_until_reply": len(passes),
                      "reply_after_ms": got[0]["at"] - came["at"]}))
    check(len(passes) <= 2, f"the reply came in pass {len(passes)} after the message")
    # The pass that replied holds the window until it is over; a later one starts after it.
    wait_busy_cycle(fx, note, got[0]["at"])

    # The user scrolls down to the old question, then back up; a whole pass each time.
    for top, shows in ((10 ** 6, "2100000018"), (0, "2000000001")):
        mark = now_ms()
        list_scroll(ctl, aid, top)
        check(row_rendered(ctl, aid, shows), f"row {shows} is not rendered at {top}")
        wait_busy_cycle(fx, note, mark)
    got = replies()
    check([(r["convId"], r["text"]) for r in got]
          == [("2100000005", "Dạ Khách hàng 05 ơi, shop còn hàng ạ")], f"replies: {got}")
    check(app.stop() == 0, "quitting did not end cleanly")


def zalo_window():
    """xdotool's id of the application's window, and its size."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Torvane$"],
                           capture_output=True, text=True, timeout=30).stdout.split()
    check(found, "xdotool found no window named Torvane")
    geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", found[0]],
                              capture_output=True, text=True, timeout=30).stdout
    values = dict(line.split("=", 1) for line in geometry.split() if "=" in line)
    return found[0], int(values["WIDTH"]), int(values["HEIGHT"])


def user_wheels_list(app, ctl, aid, down_px):
    """Scrolls Zalo's conversation list with the real mouse wheel, as the user would, until it is
    at least `down_px` down; where it ended. Finding the page on screen only moves the pointer."""
    # The interface lays the selected account's page over its Zalo tab.
    app.wait_line(r"command set_zalo_viewport from ui")
    window, width, height = zalo_window()
    label = f"zalo-{aid}"
    ctl.call("e2e_eval", {"label": label, "script":
                          "(() => { window.__e2eMove = null; window.addEventListener('mousemove',"
                          " (e) => { if (e.isTrusted) window.__e2eMove = [e.clientX, e.clientY]; },"
                          " true); return true; })()"})

    def move(x, y):
        subprocess.run(["xdotool", "mousemove", "--window", window, str(x), str(y)], check=True,
                       timeout=30)
    offset = None
    for fx_, fy in [(0.6, 0.55), (0.75, 0.5), (0.5, 0.6), (0.85, 0.7), (0.65, 0.8)]:
        x, y = int(width * fx_), int(height * fy)
        move(x - 3, y - 3)
        move(x, y)
        time.sleep(0.5)
        got = ctl.call("e2e_eval", {"label": label, "script": "window.__e2eMove"})
        if got:
            offset = (x - got[0], y - got[1])
            break
    check(offset, "no point of the window reaches the Zalo page")
    box = ctl.call("e2e_eval", {"label": label, "script":
                                "(() => { const r = document.querySelector('#conversationList')"
                                ".getBoundingClientRect(); return [r.x + r.width / 2,"
                                " r.y + r.height / 2]; })()"})
    move(int(box[0] + offset[0]), int(box[1] + offset[1]))
    for _ in range(40):
        subprocess.run(["xdotool", "click", "5"], check=True, timeout=30)
        time.sleep(0.3)
        if list_scroll(ctl, aid) >= down_px:
            break
    time.sleep(1)  # a smooth scroll comes to rest
    top = list_scroll(ctl, aid)
    check(top >= down_px, f"the wheel left the list at {top} px")
    return top


def scenario_autoreply_user_scrolled(ctx):
    """The user scrolls Zalo's list down with the wheel and leaves the page alone: the list stays
    where they put it while they may still be at work, and a customer who writes then is answered
    within a minute, the list being read from its top (and left there) once the page is idle."""
    fx, app, ctl, aid = signed_in_and_synced(ctx, "Tài khoản người dùng cuộn")
    note = "Đang trả lời tự động"
    ctl.call("save_auto_reply", {"accountId": aid, "keywords": "còn hàng không",
                                 "matchMode": "contains", "scope": "all",
                                 "reply": "Dạ {name} ơi, shop còn hàng ạ", "cooldownSecs": 0})
    since = now_ms()
    settings = ctl.call("account_settings", {"accountId": aid})
    ctl.call("save_account_settings", {"accountId": aid,
                                       "settings": {**settings, "autoReplyEnabled": True}})
    wait_busy_cycle(fx, note, since)  # the baseline pass

    scrolled = user_wheels_list(app, ctl, aid, 600)
    last_input = time.monotonic()
    came = page_command(fx, {"op": "incoming", "convId": "2100000005",
                             "text": "còn hàng không shop"})
    check(not row_rendered(ctl, aid, "2100000005"), "the customer's row is drawn")
    # A whole pass while the user may still be at work leaves the list where they put it.
    wait_busy_cycle(fx, note, came["at"] + 1)
    if time.monotonic() - last_input < 15:
        check(list_scroll(ctl, aid) == scrolled and not fx.records("send"),
              f"a pass moved the list from {scrolled} to {list_scroll(ctl, aid)} px")

    got = wait_for("the reply", lambda: fx.records("send"), timeout=75)
    print(json.dumps({"list_scrolled_px": scrolled, "reply_after_ms": got[0]["at"] - came["at"]}))
    check([(r["convId"], r["text"]) for r in got]
          == [("2100000005", "Dạ Khách hàng 05 ơi, shop còn hàng ạ")], f"replies: {got}")
    check(got[0]["at"] - came["at"] <= 60000,
          f"answered {got[0]['at'] - came['at']} ms after the message")
    check(list_scroll(ctl, aid) == 0, "the list was not left at its top")
    check(app.stop() == 0, "quitting did not end cleanly")


def scenario_threads_scrolled(ctx):
    """With Zalo's list left scrolled down, what opening "Danh bạ" does (the account's overview,
    then a refresh of the conversations), and a contact sync, keep every unread count and pin."""
    fx, app, ctl, aid = signed_in_and_synced(ctx, "Tài khoản danh bạ cuộn")

    def overview():
        o = ctl.call("account_overview", {"accountId": aid})
        return o["unread"], o["pinned"]
    check(overview() == (6, 1), f"before: {overview()}")
    want = {"2000000001": (2, True), "2000000006": (3, False), "g3000000002": (1, False)}
    for command in ("refresh_threads", "sync_contacts"):
        scrolled = list_scroll(ctl, aid, 10 ** 6)
        check(scrolled > 0 and not row_rendered(ctl, aid, "2000000001"), f"scrolled to {scrolled}")
        rows = by_id(ctl.call(command, {"accountId": aid}))
        got = {cid: (rows[cid]["unread"], rows[cid]["pinned"]) for cid in want if cid in rows}
        check(got == want, f"after {command}: {got}")
        # The stranger's conversation is read from the list itself, not only from the refresh.
        check(rows["2000000006"]["source"] == "dom", f"after {command}: {rows['2000000006']}")
        check(overview() == (6, 1), f"after {command}: {overview()}")
        check(list_scroll(ctl, aid) == 0, f"{command} left the list scrolled")
    check(app.stop() == 0, "quitting did not end cleanly")


def scenario_autoreply_switch(ctx):
    """Auto-reply answers what came after the moment it was switched on, to the millisecond, also
    before its first pass, and once; what came 0.3 s before that moment never. After a restart the
    moment is when the account's page opened again: what came while the application was closed is
    never answered, what comes a second after the page is up is."""
    fx, app, ctl, aid = signed_in_and_synced(ctx, "Tài khoản bật trả lời")
    ctl.call("save_auto_reply", {"accountId": aid, "keywords": "còn hàng không",
                                 "matchMode": "contains", "scope": "friend",
                                 "reply": "Dạ {name} ơi, shop còn hàng ạ"})
    note = "Đang trả lời tự động"

    def cue(conv_id, text, at_ms):
        """A message the page delivers at `at_ms`, dated then; its command number."""
        fx.commands_posted = getattr(fx, "commands_posted", 0) + 1
        post(fx, "/__command", {"op": "incomingAt", "convId": conv_id, "text": text, "at": at_ms})
        return fx.commands_posted

    def delivered(seq):
        return wait_for(f"the page to deliver message #{seq}",
                        lambda: [r for r in fx.records("applied") if r["command"] == seq])[0]

    def replies():
        return sorted(r["convId"] for r in fx.records("send"))

    def first_pass_after(since):
        rows = [r["at"] for r in busy_notes(fx, note) if r["at"] >= since]
        return min(rows) if rows else None

    def sleep_until(ms):
        time.sleep(max(0.0, (ms - now_ms()) / 1000))

    before_at = now_ms() + 2000
    before = cue("2100000003", "Shop còn hàng không?", before_at)
    sleep_until(before_at + 300)
    settings = ctl.call("account_settings", {"accountId": aid})
    switched_from = now_ms()
    ctl.call("save_account_settings", {"accountId": aid,
                                       "settings": {**settings, "autoReplyEnabled": True}})
    switched = now_ms()
    after = cue("2100000004", "còn hàng không ạ", switched + 1000)
    check(delivered(before)["deliveredAt"] < switched_from, "the first message came late")
    came = delivered(after)["msgAt"]
    wait_for("the reply to the message after the switch", replies, timeout=WAIT)
    wait_busy_cycle(fx, note, now_ms())
    wait_busy_cycle(fx, note, now_ms())
    check(replies() == ["2100000004"], f"replies: {replies()}")
    first = first_pass_after(switched_from)
    print(json.dumps({"before_switch_ms": switched_from - before_at, "after_switch_ms": came - switched,
                      "first_pass_after_switch_ms": first - switched if first else None}))

    # Restarted with auto-reply on: a message that came while it was closed, and one after.
    check(app.stop() == 0, "quitting did not end cleanly")
    closed = cue("2100000005", "còn hàng không vậy", now_ms() - 300)
    started = now_ms()
    app, ctl = launch(ctx, fx)
    app.wait_line(rf"bridge event ready from {aid}", timeout=WAIT * 2)
    logged_in(ctl, aid)
    later = cue("2100000006", "CÒN HÀNG KHÔNG", now_ms() + 1000)
    came = delivered(later)["msgAt"]
    wait_for("the reply after the restart", lambda: len(replies()) >= 2, timeout=WAIT)
    wait_busy_cycle(fx, note, now_ms())
    wait_busy_cycle(fx, note, now_ms())
    check(replies() == ["2100000004", "2100000006"], f"replies: {replies()}")
    log = ctl.call("auto_reply_log", {"accountId": aid})
    check([(e["targetId"], e.get("error")) for e in log]
          == [("2100000006", None), ("2100000004", None)], f"log: {log}")
    first = first_pass_after(started)
    print(json.dumps({"closed_message": closed, "after_start_ms": came - started,
                      "first_pass_after_start_ms": first - started if first else None}))
    check(app.stop() == 0, "quitting did not end cleanly")


SCENARIOS = {
    "contacts": scenario_contacts,
    "friends": scenario_friends,
    "export": scenario_export,
    "autoreply": scenario_autoreply,
    "autoreply_scrolled": scenario_autoreply_scrolled,
    "threads_scrolled": scenario_threads_scrolled,
    "autoreply_switch": scenario_autoreply_switch,
    "invite_recalled_words": scenario_invite_recalled_words,
    "autoreply_user_scrolled": scenario_autoreply_user_scrolled,
}


if __name__ == "__main__":
    sys.exit(e2e.main(SCENARIOS, add_args))
