"""ZunRegressor on data with missing values: native NaN handling against a median imputer, and LightGBM's own.

For every data set, 20 % of the feature values are removed completely at
random (NaN, drawn from a fixed seed), then one seeded 80/20 train/test split.
Three models, each fitted in its own subprocess on one thread
(OMP_NUM_THREADS=1, n_jobs=1):

- zun: ZunRegressor() with its defaults on the data with NaN;
- zun+imputer: SimpleImputer(strategy="median") then the same ZunRegressor;
- lightgbm: LGBMRegressor(n_jobs=1) with its defaults, NaN handled natively.

Run r fits every model with random_state r (the mask and the split stay
fixed), so the fit's own seed spread is averaged out. Prints one Markdown
table: test RMSE (mean over the runs), the per-run ratios of native to
imputed RMSE, and fit CPU time (user + system of the fit, median over the
runs) of each model.

    python bench/missing_values.py [--data friedman1_1e5 diamonds] [--runs 3] [--share 0.2] [--json FILE]

Data sets as in bench/peers.py (examples/datasets.py; diamonds needs plotnine).
LightGBM and plotnine come from bench/requirements.txt.
"""
import argparse
import json
import statistics
import sys
from pathlib import Path

from peers import load, run_child, timed_fit

DATA_SETS = ["friedman1_1e5", "diamonds"]
MODELS = ["zun", "zun+imputer", "lightgbm"]
MASK_SEED = 20261212


def make_model(kind, seed):
    if kind in ("zun", "zun+imputer"):
        from zunmerak import ZunRegressor

        model = ZunRegressor(random_state=seed, n_jobs=1)
        if kind == "zun":
            return model
        from sklearn.impute import SimpleImputer
        from sklearn.pipeline import make_pipeline

        return make_pipeline(SimpleImputer(strategy="median"), model)
    if kind == "lightgbm":
        import lightgbm

        return lightgbm.LGBMRegressor(n_jobs=1, verbose=-1, random_state=seed)
    raise ValueError(f"unknown model {kind!r}")


def child(task):
    """Runs in the subprocess: test RMSE and fit CPU seconds of one model on one data set."""
    import numpy as np

    X, y, _ = load(task["data"])
    X = np.array(X, dtype=np.float64)
    X[np.random.default_rng(MASK_SEED).uniform(size=X.shape) < task["share"]] = np.nan
    result = timed_fit(make_model(task["kind"], task["seed"]), X, y)
    return {**result, "missing_share": float(np.isnan(X).mean())}


def run(task):
    return run_child(__file__, task)


def print_table(results, runs):
    print(f"Test RMSE (mean of {runs} seeds) and fit CPU s (median), one thread each; ratios to zun+imputer.\n")
    print("| data | train rows | missing | zun RMSE | zun+imputer RMSE | LightGBM RMSE | zun / imputer RMSE "
          "| per seed | zun CPU s | zun+imputer CPU s | LightGBM CPU s |")
    print("|---|---:|---:|---:|---:|---:|---:|---|---:|---:|---:|")
    for name, row in results.items():
        rmse = {kind: statistics.fmean(row[kind]["rmse"]) for kind in MODELS}
        cpu = {kind: statistics.median(row[kind]["fit_cpu_s"]) for kind in MODELS}
        per_seed = ", ".join(f"{a / b:.3f}" for a, b in zip(row["zun"]["rmse"], row["zun+imputer"]["rmse"]))
        first = row["zun"]
        print(f"| {name} | {first['train_rows']} | {100 * first['missing_share']:.1f} % | {rmse['zun']:.4g} "
              f"| {rmse['zun+imputer']:.4g} | {rmse['lightgbm']:.4g} | {rmse['zun'] / rmse['zun+imputer']:.3f} "
              f"| {per_seed} | {cpu['zun']:.2f} | {cpu['zun+imputer']:.2f} | {cpu['lightgbm']:.2f} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--data", nargs="+", default=DATA_SETS)
    parser.add_argument("--runs", type=int, default=3,
                        help="fits per model and data set, run r with random_state r; CPU time is their median")
    parser.add_argument("--share", type=float, default=0.2, help="share of feature values removed")
    parser.add_argument("--json", help="also write the raw figures to this file")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(child(json.loads(args.child))))
        return
    results = {}
    for name in args.data:
        row = {}
        for seed in range(args.runs):
            # The models alternate within each run, so a change of load hits all three alike.
            for kind in MODELS:
                got = run({"data": name, "kind": kind, "share": args.share, "seed": seed})
                print(f"{name} {kind} seed {seed}: {got}", file=sys.stderr, flush=True)
                entry = row.setdefault(kind, dict(got, rmse=[], fit_cpu_s=[]))
                entry["rmse"].append(got["rmse"])
                entry["fit_cpu_s"].append(got["fit_cpu_s"])
        results[name] = row
    if args.json:
        Path(args.json).write_text(json.dumps({"runs": args.runs, "share": args.share, "results": results}, indent=1))
    print_table(results, args.runs)


if __name__ == "__main__":
    main()
