"""What the application costs while nobody uses it, beside bare WebKitGTK views of the same pages.
Run inside a display and a session bus:

    xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
        python3 bench/idle_measure.py --app build/tests/e2e/torvane_e2e \
            --bare build/tests/e2e/shell_bare --idle 120 --runs 5

The test build gets --accounts accounts signed in to the fixture chat page (its control socket,
as in shell_measure.py --accounts); the bare program opens the same page in as many views, each in
a web context of its own. Once every page has loaded (and, in the application, every account's
first contact sync has ended) and --settle seconds passed, each side is left alone for --idle
seconds: the CPU time (user + system) of its process and every process under it, and the times
their threads woke up (voluntary context switches), are the difference between the start and the
end of that window. The application runs at the default log level, as a user runs it. Sides
alternate which goes first from run to run; the line `ratio idle_cpu_3_accounts_vs_bare` is the
application's median CPU seconds over the bare program's.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import e2e  # noqa: E402
import zalo_e2e  # noqa: E402
from shell_measure import Side, stop  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
# Where the system monitor of WebKit reports memory pressure to its web processes.
PRESSURE_PERCENT = 90


def usage(pid):
    """{pid: (name, cpu ticks, {tid: voluntary switches})} of `pid` and every process under it."""
    out = {}
    for p in [pid, *e2e.webkit_children(pid)]:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read()
            fields = fields[fields.rindex(")") + 2:].split()
            cpu = int(fields[11]) + int(fields[12])  # utime, stime
            switches = {}
            for tid in os.listdir(f"/proc/{p}/task"):
                try:
                    with open(f"/proc/{p}/task/{tid}/status") as f:
                        for line in f:
                            if line.startswith("voluntary_ctxt_switches:"):
                                switches[tid] = int(line.split()[1])
                except OSError:
                    pass
        except (OSError, ValueError):
            continue
        out[p] = ("main process" if p == pid else e2e.comm(p), cpu, switches)
    return out


def memory_in_use():
    """Percent of the machine's memory in use (MemTotal less MemAvailable)."""
    info = {}
    with open("/proc/meminfo") as f:
        for line in f:
            name, value = line.split(":", 1)
            info[name] = int(value.split()[0])
    return 100.0 * (info["MemTotal"] - info["MemAvailable"]) / info["MemTotal"]


def idle_window(pid, seconds):
    """(CPU seconds, wakeups, {process name: CPU seconds}) of the tree under `pid` over `seconds`."""
    before = usage(pid)
    time.sleep(seconds)
    after = usage(pid)
    # WebKit answers a machine short of memory by releasing and redrawing in every view, on
    # both sides alike; such a run says little about the idle cost and is marked.
    in_use = memory_in_use()
    if in_use >= PRESSURE_PERCENT:
        print(f"memory {in_use:.0f}% in use: WebKit is under memory pressure in this window",
              flush=True)
    cpu, wakeups, by_name = 0, 0, {}
    for p, (name, ticks, switches) in after.items():
        _, ticks0, switches0 = before.get(p, (name, 0, {}))
        spent = max(0, ticks - ticks0)
        cpu += spent
        by_name[name] = by_name.get(name, 0) + spent / TICKS
        wakeups += sum(max(0, n - switches0.get(tid, 0)) for tid, n in switches.items())
    return cpu / TICKS, wakeups, by_name


def app_idle(args, fixture):
    side = Side(fixture)
    # The log level a user runs it at: debug records cost time of their own. Readiness comes from
    # info records and the control socket instead.
    side.env["TORVANE_LOG"] = "info"
    ctx = argparse.Namespace(binary=os.path.abspath(args.app), env=side.env)
    app = e2e.Running(ctx)
    try:
        app.wait_line(r"control socket at")
        ctl = zalo_e2e.Control(side.env["TORVANE_E2E_CONTROL"])
        ids = []
        for i in range(args.accounts):
            account = ctl.call("add_account", {"name": f"Account {i + 1}"})
            # Signed in once the page has loaded and its script answers.
            zalo_e2e.logged_in(ctl, account["id"])
            ids.append(account["id"])
        for aid in ids:
            app.wait_line(rf"auto sync {aid}:")
        time.sleep(args.settle)
        return idle_window(app.proc.pid, args.idle)
    finally:
        stop(app.proc)
        side.cleanup()


def bare_idle(args, fixture):
    side = Side(fixture)
    env = dict(os.environ, **side.env)
    proc = subprocess.Popen([os.path.abspath(args.bare), os.path.join(side.tmp, "bare"),
                             fixture.origin + "/", fixture.cert, str(args.accounts)],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        loaded = set()
        for line in proc.stdout:
            if line.startswith("page loaded "):
                loaded.add(line.split()[2])
            if len(loaded) == args.accounts:
                break
        if len(loaded) < args.accounts:
            raise e2e.Fail(f"the bare program loaded {len(loaded)} of {args.accounts} pages")
        # The rest of its output is read and dropped: a full pipe must not stop it.
        threading.Thread(target=lambda: [None for _ in proc.stdout], daemon=True).start()
        time.sleep(args.settle)
        return idle_window(proc.pid, args.idle)
    finally:
        stop(proc)
        side.cleanup()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True, help="the test build (torvane_e2e)")
    parser.add_argument("--bare", required=True, help="shell_bare")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--idle", type=float, default=120.0, help="seconds left alone")
    parser.add_argument("--settle", type=float, default=5.0)
    parser.add_argument("--accounts", type=int, default=3)
    parser.add_argument("--server", default=os.path.join(HERE, "..", "tests", "fixture",
                                                         "server.mjs"))
    parser.add_argument("--node", default="node")
    args = parser.parse_args()

    tmp = tempfile.mkdtemp(prefix="torvane-idle-fixture-")
    fixture = zalo_e2e.Fixture(argparse.Namespace(
        tmp=tmp, args=argparse.Namespace(node=args.node, server=os.path.abspath(args.server))))
    sides = {"torvane": app_idle, "bare WebKitGTK": bare_idle}
    results = {side: [] for side in sides}
    try:
        for run in range(args.runs):
            order = list(sides) if run % 2 == 0 else list(reversed(list(sides)))
            for side in order:
                cpu, wakeups, by_name = sides[side](args, fixture)
                results[side].append((cpu, wakeups, by_name))
                detail = ", ".join(f"{n} {s:.2f}" for n, s in sorted(by_name.items()) if s)
                print(f"run {run + 1}: {side}: {cpu:.2f} CPU s, {wakeups / args.idle:.1f} "
                      f"wakeups/s ({detail})", flush=True)
    finally:
        fixture.stop()
        shutil.rmtree(tmp, ignore_errors=True)

    def median(side, pick):
        return statistics.median(pick(r) for r in results[side])

    print(f"median of {args.runs} runs, {args.accounts} signed-in accounts left alone for "
          f"{args.idle:g} s")
    print(f"{'':32} {'torvane':>10} {'bare':>10} {'ratio':>7}")
    rows = [("CPU seconds", lambda r: r[0]), ("wakeups per second", lambda r: r[1] / args.idle)]
    names = sorted({n for side in results for r in results[side] for n in r[2]})
    for name in names:
        rows.append((f"CPU s of {name}", lambda r, n=name: r[2].get(n, 0.0)))
    for label, pick in rows:
        a, b = median("torvane", pick), median("bare WebKitGTK", pick)
        if a == 0 and b == 0:
            continue
        ratio = f"{a / b:.2f}" if b else "-"
        print(f"{label:32} {a:10.2f} {b:10.2f} {ratio:>7}")
    a = median("torvane", lambda r: r[0])
    b = median("bare WebKitGTK", lambda r: r[0])
    # A bare side that used no measurable time at all: its figure is one clock tick.
    print(f"ratio idle_cpu_{args.accounts}_accounts_vs_bare {a / max(b, 1 / TICKS):.3f}")


if __name__ == "__main__":
    main()
