"""Start-up time and memory of the application beside a bare WebKitGTK window showing the same
embedded interface. Run inside a display and a session bus:

    xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
        python3 bench/shell_measure.py --app build/torvane --bare build/tests/e2e/shell_bare

Each side is launched --runs times with a fresh data folder; times are measured from the launch
to the log lines "main window shown" and "interface loaded"; memory (PSS) is read once the page
has loaded and settled.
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--settle", type=float, default=3.0)
    args = parser.parse_args()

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
