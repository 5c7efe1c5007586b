"""What the feature importance costs a fit: ZunRegressor with its defaults on
packaged data, two builds side by side.

`ZunRegressor.fit` ends by computing `feature_importances_` over the training
rows. Each measurement runs in its own subprocess with one OpenMP thread, the
builds alternating within each repeat. Per build and data set: the fit's CPU
time (user + system), the CPU time of the importance alone on the fitted
model (`compute_aggregated_feature_importance` over the same rows), and
digests of the model file and of `feature_importances_`, which must agree
between the builds.

    python bench/importance_cost.py --baseline DIR [--current DIR] [--repeats 3]
                                    [--data friedman1_1e5 friedman1_1e6 diamonds]

DIR holds an installed package (`pip install --target DIR .`); without
--current the interpreter's own installation is the current build. Data sets
as in peers.py (examples/datasets.py), the same seeded 80/20 split.
"""

import argparse
import hashlib
import json
import statistics
import sys
from pathlib import Path

import exact_fit

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"


def child(data):
    import time

    import numpy as np
    from sklearn.model_selection import train_test_split

    sys.path.insert(0, str(EXAMPLES))
    import datasets
    from zunmerak import ZunRegressor

    X, y, _ = datasets.by_name(data)
    X_train, _, y_train, _ = train_test_split(X, y, test_size=0.2, random_state=0)
    model = ZunRegressor(random_state=0, n_jobs=1)
    start = time.process_time()
    model.fit(X_train, y_train)
    fit = time.process_time() - start
    rows = np.ascontiguousarray(X_train, dtype=np.float64)
    start = time.process_time()
    model.model_.compute_aggregated_feature_importance(rows)
    importance = time.process_time() - start
    return {"fit": fit, "importance": importance, "stages": len(model.model_.stage_predictors),
            "model": hashlib.sha256(model.model_.to_bytes()).hexdigest()[:16],
            "importances": hashlib.sha256(model.feature_importances_.tobytes()).hexdigest()[:16]}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--baseline", required="--child" not in sys.argv)
    parser.add_argument("--current", default="")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--data", nargs="+", default=["friedman1_1e5", "friedman1_1e6", "diamonds"])
    parser.add_argument("--child")
    args = parser.parse_args()
    if args.child:
        print(json.dumps(child(json.loads(args.child))))
        return
    builds = {"baseline": args.baseline, "current": args.current}
    results = {}
    for repeat in range(args.repeats):
        for data in args.data:
            for build, path in builds.items():
                results.setdefault((data, build), []).append(
                    exact_fit.run_child(path, data, script=__file__))
        print(f"repeat {repeat + 1}/{args.repeats} done", file=sys.stderr)
    print("| data | build | stages | fit CPU s (median) | fit CPU s per repeat | importance CPU s (median) "
          "| fit baseline / current | same model and importances |")
    print("|---|---|---:|---:|---|---:|---:|---|")
    for data in args.data:
        base = statistics.median(r["fit"] for r in results[(data, "baseline")])
        digests = {(r["model"], r["importances"]) for build in builds for r in results[(data, build)]}
        for build in builds:
            runs = results[(data, build)]
            fit = statistics.median(r["fit"] for r in runs)
            print(f"| {data} | {build} | {runs[0]['stages']} | {fit:.2f} | "
                  + ", ".join(f"{r['fit']:.2f}" for r in runs)
                  + f" | {statistics.median(r['importance'] for r in runs):.2f} | {base / fit:.2f} "
                  + f"| {'yes' if len(digests) == 1 else 'NO'} |")


if __name__ == "__main__":
    main()
