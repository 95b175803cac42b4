"""The test build sends a batch while it is killed (SIGKILL) at random moments and started again.

At the end every job is done, no message went out twice unless its job was caught mid-send by a
kill, and the database passes its integrity check after every kill.

    python3 kills_e2e.py --binary build/tests/e2e/torvane_e2e --helper build/tests/e2e/e2e_helper \
        --server tests/fixture/server.mjs kills
"""

import collections
import json
import os
import random
import signal
import sqlite3
import stat
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import WAIT, check  # noqa: E402
from zalo_e2e import Fixture, add_args, add_signed_in_account, launch, sends, wait_for  # noqa: E402

JOBS = 10
MIN_KILLS = 6
INTERRUPTED = "Gián đoạn khi app tắt, sẽ gửi lại"


def integrity(db_path):
    con = sqlite3.connect(db_path)
    try:
        return con.execute("PRAGMA integrity_check").fetchone()[0]
    finally:
        con.close()


def check_private(data):
    """The data folder is the owner's only, and so are the database and its -wal and -shm."""
    mode = stat.S_IMODE(os.stat(data).st_mode)
    check(mode == 0o700, f"data folder mode {mode:o}")
    for name in ("torvane.db", "torvane.db-wal", "torvane.db-shm"):
        path = os.path.join(data, name)
        if os.path.exists(path):
            mode = stat.S_IMODE(os.stat(path).st_mode)
            check(mode == 0o600, f"{name} mode {mode:o}")


def scenario_kills(ctx):
    fx = Fixture(ctx)
    app, ctl = launch(ctx, fx)
    account, _ = add_signed_in_account(app, ctl, "Tài khoản bị tắt")
    aid = account["id"]
    check_private(ctx.data)
    targets = [{"id": str(2100000000 + i), "name": f"Khách hàng {i:02}"}
               for i in range(1, JOBS + 1)]
    jobs = ctl.call("add_jobs", {"accountId": aid, "targets": targets, "text": "Chào {name}",
                                 "gapSecs": 6, "batchName": "Mười người"})
    check(len(jobs) == JOBS, f"jobs {jobs}")
    text_of = {f"Chào {t['name']}": j["id"] for t, j in zip(targets, jobs)}
    db_path = os.path.join(ctx.data, "torvane.db")

    rng = random.Random(os.environ.get("TORVANE_E2E_SEED") or time.time_ns())
    # Job id -> restarts that found it pending again with the interruption note: a kill found it
    # running, or it still waited from an earlier kill.
    caught = collections.Counter()
    kills = 0
    moments = []

    def rows():
        return {r["id"]: r for r in ctl.call("list_jobs", {"accountId": aid})
                if r["id"] in text_of.values()}

    def all_done():
        now = rows()
        bad = [r for r in now.values() if r["status"] in ("failed", "cancelled")]
        check(not bad, f"jobs failed: {bad}")
        return now if len(now) == JOBS and all(r["status"] == "done" for r in now.values()) else None

    # Kills at random moments of the batch: during start-up, before, during and after sends.
    while kills < MIN_KILLS:
        check(not all_done(), f"the batch finished after {kills} kills")
        wait = rng.uniform(0.5, 10.0)
        time.sleep(wait)
        moments.append(round(wait, 2))
        app.proc.send_signal(signal.SIGKILL)
        app.proc.wait(WAIT)
        kills += 1
        check(integrity(db_path) == "ok", f"integrity after kill {kills}")
        app, ctl = launch(ctx, fx)
        # A job that was running when the process died is pending again with the interruption
        # note; it may have reached the page already.
        for r in rows().values():
            if r.get("error") == INTERRUPTED and r["status"] in ("pending", "running"):
                caught[r["id"]] += 1

    wait_for("the batch to finish", all_done, timeout=WAIT * 2, every=1)
    counts = collections.Counter(text_of.get(r["text"]) for r in sends(fx))
    check(None not in counts, f"a message the batch never made: {sends(fx)}")
    for job_id in text_of.values():
        check(counts[job_id] >= 1, f"job {job_id} never reached the page")
        check(counts[job_id] <= 1 + caught[job_id],
              f"job {job_id} sent {counts[job_id]} times, caught mid-send {caught[job_id]} times")
    check_private(ctx.data)
    check(app.stop() == 0, "quitting did not end cleanly")
    check(integrity(db_path) == "ok", "integrity at the end")
    print(json.dumps({"kills": kills, "moments_s": moments, "caught": dict(caught),
                      "sends": sum(counts.values())}))


if __name__ == "__main__":
    sys.exit(e2e.main({"kills": scenario_kills}, add_args))
