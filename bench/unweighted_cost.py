"""Fit CPU of two builds on Friedman #1 10^5 without weights or missing values, side by side.

Each build is a `pip install --target DIR` of the package. Three cases: ZUN.fit
(5 epochs, 10 trees, n_iter 20, alpha 1), ZunRegressor() exact and
ZunRegressor(max_bins=255), one thread. Every process fits three times and
counts its fastest fit's CPU time; the builds alternate (their order flips
every round) and the figure is the median over the rounds. Also says whether
both builds predict the same bits.

    python bench/unweighted_cost.py --baseline DIR --current DIR [--rounds 5]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path
CHILD = r'''
import hashlib, json, sys, time
sys.path.insert(0, sys.argv[2])
import datasets
from _zunmerak import ZUN
from zunmerak import ZunRegressor
X, y, _ = datasets.friedman1(100000, seed=0)
case = sys.argv[1]
best = None
for _ in range(3):
    t = time.process_time()
    if case == "zun_fit":
        r = ZUN.fit(X, (y - y.mean()) / y.std(), 5, n_trees=10, n_iter=20, alpha=1.0, n_threads=1, verbosity=0)
        digest = hashlib.sha256(r[0].predict(X[:1000]).tobytes()).hexdigest()[:12]
    else:
        m = ZunRegressor(random_state=0, n_jobs=1, max_bins=255 if case == "binned" else None).fit(X, y)
        digest = hashlib.sha256(m.predict(X[:1000]).tobytes()).hexdigest()[:12]
    s = time.process_time() - t
    best = s if best is None else min(best, s)
print(json.dumps({"cpu": best, "hash": digest}))
'''
parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
parser.add_argument("--baseline", required=True)
parser.add_argument("--current", required=True)
parser.add_argument("--rounds", type=int, default=5)
args = parser.parse_args()
examples = str(Path(__file__).resolve().parents[1] / "examples")
builds = {"baseline": args.baseline, "current": args.current}
cases = ["zun_fit", "regressor", "binned"]
rounds = args.rounds
res = {(b, c): [] for b in builds for c in cases}
hashes = {}
for r in range(rounds):
    for c in cases:
        for b, path in (list(builds.items()) if r % 2 == 0 else list(builds.items())[::-1]):
            env = dict(os.environ, PYTHONPATH=path, OMP_NUM_THREADS="1")
            out = subprocess.run([sys.executable, "-c", CHILD, c, examples], capture_output=True, text=True, env=env)
            if out.returncode:
                print(out.stderr[-1500:]); sys.exit(1)
            d = json.loads(out.stdout.strip().splitlines()[-1])
            res[(b, c)].append(d["cpu"]); hashes[(b, c)] = d["hash"]
    print("round", r, {f"{b}/{c}": round(v[-1], 3) for (b, c), v in res.items()}, flush=True)
for c in cases:
    a, m = statistics.median(res[("baseline", c)]), statistics.median(res[("current", c)])
    print(f"{c}: baseline {a:.3f} s, current {m:.3f} s, current/baseline {m/a:.3f}; per round "
          + ", ".join(f"{y/x:.2f}" for x, y in zip(res[("baseline", c)], res[("current", c)]))
          + f"; same predictions: {hashes[('baseline', c)] == hashes[('current', c)]}")
