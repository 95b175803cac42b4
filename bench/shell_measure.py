"""Start-up time and memory of the application beside a bare WebKitGTK window showing the same
embedded interface. Run inside a display and a session bus:

    xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
        python3 bench/shell_measure.py --app build/torvane --bare build/tests/e2e/shell_bare

Each side is launched --runs times with a fresh data folder; times are measured from the launch
to the log lines "main window shown" and "interface loaded"; memory (PSS) is read once the page
has loaded and settled.

With --accounts (e.g. 1,3), the memory each signed-in account adds instead: the test build
(--app build/tests/e2e/torvane_e2e) gets its accounts over its control socket against the fixture
chat page (--server tests/fixture/server.mjs), and the bare program opens the same page in as many
views, each in a web context of its own. Both run WebKit's web-process sandbox. Once the last page
has logged "page loaded" (and, in the application, every account's first contact sync has ended)
and --settle seconds passed, the PSS of every process of the side is
summed. Sides and account counts alternate inside each run; the figure per account is the slope
between the smallest and the largest count, and the line `ratio memory_per_account_vs_bare` is the
median slope of the application over the median slope of the bare program.
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import e2e  # noqa: E402  (process helpers shared with the end-to-end tests)
import zalo_e2e  # noqa: E402  (the fixture server and the control socket)


def launch(argv, env, settle):
    started = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True)
    times = {}
    for line in proc.stdout:
        for key in ("main window shown", "interface loaded"):
            if key in line and key not in times:
                times[key] = time.monotonic() - started
        if len(times) == 2:
            break
    time.sleep(settle)
    memory = {}
    memory["main process"] = e2e.pss_kib(proc.pid)
    for child in e2e.webkit_children(proc.pid):
        name = e2e.comm(child)
        if name.startswith("WebKit"):
            memory[name] = memory.get(name, 0) + (e2e.pss_kib(child) or 0)
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(30)
    except subprocess.TimeoutExpired:
        proc.kill()
    return times, memory


def total_pss_kib(pid):
    """PSS of a process and every process under it."""
    return sum(e2e.pss_kib(p) or 0 for p in [pid, *e2e.webkit_children(pid)])


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Side:
    """A fresh data folder and environment for one launch."""

    def __init__(self, fixture):
        self.tmp = tempfile.mkdtemp(prefix="torvane-measure-")
        run_dir = os.path.join(self.tmp, "run")
        os.mkdir(run_dir, 0o700)
        self.env = {"TORVANE_DATA_DIR": os.path.join(self.tmp, "data"), "XDG_RUNTIME_DIR": run_dir,
                    "XDG_CONFIG_HOME": os.path.join(self.tmp, "config"), "TORVANE_LOG": "debug",
                    "TORVANE_E2E_CHAT_ORIGIN": fixture.origin,
                    "TORVANE_E2E_TRUST_CERT": fixture.cert,
                    "TORVANE_E2E_CONTROL": os.path.join(self.tmp, "control.sock")}
        self.env.pop("TORVANE_NO_SANDBOX", None)

    def cleanup(self):
        shutil.rmtree(self.tmp, ignore_errors=True)


def app_accounts(args, fixture, count):
    """PSS (KiB) of the test build with `count` signed-in accounts, once settled."""
    side = Side(fixture)
    ctx = argparse.Namespace(binary=os.path.abspath(args.app), env=side.env)
    app = e2e.Running(ctx)
    try:
        app.wait_line(r"control socket at")
        app.wait_line(r"interface loaded")
        ctl = zalo_e2e.Control(side.env["TORVANE_E2E_CONTROL"])
        ids = []
        for i in range(count):
            account, _ = zalo_e2e.add_signed_in_account(app, ctl, f"Account {i + 1}")
            app.wait_line(rf"page loaded zalo-{account['id']}")
            ids.append(account["id"])
        # Each account's first contact sync, which the application runs once signed in, is part
        # of what an account costs.
        for aid in ids:
            app.wait_line(rf"auto sync {aid}:")
        time.sleep(args.settle)
        return total_pss_kib(app.proc.pid)
    finally:
        stop(app.proc)
        side.cleanup()


def bare_accounts(args, fixture, count):
    """PSS (KiB) of the bare program showing the fixture page in `count` views, once settled."""
    side = Side(fixture)
    env = dict(os.environ, **side.env)
    proc = subprocess.Popen([os.path.abspath(args.bare), os.path.join(side.tmp, "bare"),
                             fixture.origin + "/", fixture.cert, str(count)],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        loaded = set()
        deadline = time.monotonic() + e2e.WAIT
        for line in proc.stdout:
            if line.startswith("page loaded "):
                loaded.add(line.split()[2])
            if len(loaded) == count:
                break
            if time.monotonic() > deadline:
                break
        if len(loaded) < count:
            raise e2e.Fail(f"the bare program loaded {len(loaded)} of {count} pages")
        time.sleep(args.settle)
        return total_pss_kib(proc.pid)
    finally:
        stop(proc)
        side.cleanup()


def measure_accounts(args):
    counts = sorted({int(n) for n in args.accounts.split(",")})
    if len(counts) < 2:
        raise SystemExit("--accounts needs two counts, e.g. 1,3")
    tmp = tempfile.mkdtemp(prefix="torvane-measure-fixture-")
    fixture = zalo_e2e.Fixture(argparse.Namespace(
        tmp=tmp, args=argparse.Namespace(node=args.node, server=os.path.abspath(args.server))))
    sides = {"torvane": app_accounts, "bare WebKitGTK": bare_accounts}
    pss = {side: {n: [] for n in counts} for side in sides}
    slopes = {side: [] for side in sides}
    try:
        for run in range(args.runs):
            # Alternate which side goes first, so neither always runs on a warmer machine.
            order = list(sides) if run % 2 == 0 else list(reversed(list(sides)))
            for n in counts:
                for side in order:
                    kib = sides[side](args, fixture, n)
                    pss[side][n].append(kib)
                    print(f"run {run + 1}: {side} with {n} accounts: {kib / 1024:.1f} MiB",
                          flush=True)
            for side in sides:
                lo, hi = counts[0], counts[-1]
                slopes[side].append((pss[side][hi][-1] - pss[side][lo][-1]) / (hi - lo))
    finally:
        fixture.stop()
        shutil.rmtree(tmp, ignore_errors=True)

    print(f"median of {args.runs} runs, PSS of every process (MiB)")
    print(f"{'':32} {'torvane':>10} {'bare':>10} {'ratio':>7}")
    for n in counts:
        a = statistics.median(pss["torvane"][n]) / 1024
        b = statistics.median(pss["bare WebKitGTK"][n]) / 1024
        print(f"{f'{n} accounts':32} {a:10.1f} {b:10.1f} {a / b:7.2f}")
    a = statistics.median(slopes["torvane"]) / 1024
    b = statistics.median(slopes["bare WebKitGTK"]) / 1024
    print(f"{'per added account':32} {a:10.1f} {b:10.1f} {a / b:7.2f}")
    print(f"ratio memory_per_account_vs_bare {a / b:.3f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--settle", type=float, default=3.0)
    parser.add_argument("--accounts", help="account counts to compare, e.g. 1,3")
    parser.add_argument("--server", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixture", "server.mjs"))
    parser.add_argument("--node", default="node")
    args = parser.parse_args()
    if args.accounts:
        measure_accounts(args)
        return

    results = {"torvane": [], "bare WebKitGTK": []}
    for _ in range(args.runs):
        for side in results:
            tmp = tempfile.mkdtemp(prefix="torvane-measure-")
            run_dir = os.path.join(tmp, "run")
            os.mkdir(run_dir, 0o700)
            env = dict(os.environ, TORVANE_DATA_DIR=os.path.join(tmp, "data"),
                       XDG_RUNTIME_DIR=run_dir, TORVANE_LOG="debug")
            argv = [os.path.abspath(args.app)] if side == "torvane" else [
                os.path.abspath(args.bare), os.path.join(tmp, "bare")]
            results[side].append(launch(argv, env, args.settle))
            shutil.rmtree(tmp, ignore_errors=True)

    def median(side, pick):
        values = [v for v in (pick(r) for r in results[side]) if v is not None]
        return statistics.median(values) if values else None

    rows = [("window shown (s)", lambda r: r[0].get("main window shown")),
            ("interface loaded (s)", lambda r: r[0].get("interface loaded"))]
    names = sorted({k for side in results for r in results[side] for k in r[1]})
    for name in names:
        rows.append((f"PSS {name} (MiB)",
                     lambda r, n=name: r[1][n] / 1024 if r[1].get(n) is not None else None))
    print(f"median of {args.runs} runs")
    print(f"{'':32} {'torvane':>10} {'bare':>10} {'ratio':>7}")
    for label, pick in rows:
        a, b = median("torvane", pick), median("bare WebKitGTK", pick)
        ratio = f"{a / b:.2f}" if a is not None and b else "-"
        fa = f"{a:.2f}" if a is not None else "-"
        fb = f"{b:.2f}" if b is not None else "-"
        print(f"{label:32} {fa:>10} {fb:>10} {ratio:>7}")


if __name__ == "__main__":
    main()
