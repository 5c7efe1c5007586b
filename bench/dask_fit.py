"""The fit on a Dask cluster against the fit in one process.

Friedman #1 (10 features, 5 of them noise, noise sd 1) is generated on the
workers, one block of about --partition-rows rows per partition, and
persisted before the fit. Each measurement runs in its own subprocess, the
three kinds alternating within each run so that load on the machine hits
them alike:

- one process: `ZunRegressor(row_partitions=P, n_trees=P, n_jobs=2)` on the
  same rows, gathered into the process (random parts of the rows);
- 1 worker and 2 workers: `DaskZunRegressor` (one tree per partition) on a
  `LocalCluster` of that many worker processes with one thread each; the
  partitions of the data are the parts.

    python bench/dask_fit.py [--rows 1000000 10000000] [--partition-rows 250000] [--epochs 10] [--runs 1]
                             [--test-rows 200000] [--kinds process 1 2] [--seeds 0] [--n-trees N]

--n-trees N fits N trees per stage (on the first N partitions, as tree t
fits on part t mod P) instead of one per partition, so that the model is
the same size whatever the rows: what crosses the network then shows what
the rows alone cost.

With several --seeds (the fits' random_state; the data stay the same) each
run fits every kind once per seed, and the test RMSE is reported per seed and
as their mean: the one process cuts random parts and the cluster takes the
partitions, so a single seed compares two different draws.

Figures per fit: wall time; CPU time (user + system) of the driver and
every worker process together; peak resident set (ru_maxrss) of the driver
and of each worker process; test RMSE on --test-rows rows generated apart;
and, for the cluster, what crossed the network per epoch: the bytes the
workers sent (Dask's own `transfer_outgoing_bytes_total`, which counts every
result gathered by the driver and every transfer to another worker), the
count of transfers between workers (Dask's `transfer_incoming_count_total`),
and the bytes of the task arguments the driver sent (their pickled size,
measured here: Dask keeps no counter of what a client submits). Every model
of one size is the same bits on 1 and 2 workers; the script checks it.
"""

import argparse
import hashlib
import json
import math
import os
import pickle
import resource
import statistics
import subprocess
import sys
import time

import numpy as np

FEATURES = 10
# Splits per tree, fixed so the figures do not move with the estimator's default.
N_ITER = 10


def friedman_block(seed, index, rows):
    """Block ``index`` of Friedman #1: the same rows wherever and whenever it is made."""
    rng = np.random.default_rng([seed, index])
    x = rng.uniform(size=(rows, FEATURES))
    y = (10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2 + 10 * x[:, 3] + 5 * x[:, 4]
         + rng.normal(size=rows))
    return x, y


def block_sizes(rows, partition_rows):
    count = max(1, round(rows / partition_rows))
    return [rows // count + (1 if p < rows % count else 0) for p in range(count)]


def test_rows(count):
    return friedman_block(1, 0, count)


def rmse(prediction, y):
    return float(np.sqrt(np.mean((prediction - y) ** 2)))


def peak_rss():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def worker_counters(dask_worker):
    """Dask's transfer counters and the CPU time of one worker process."""
    import psutil

    times = psutil.Process().cpu_times()
    return {"sent": dask_worker.transfer_outgoing_bytes_total,
            "peer_transfers": dask_worker.state.transfer_incoming_count_total,
            "cpu": times.user + times.system,
            "peak": peak_rss()}


def child_process(rows, partition_rows, epochs, test_count, seed, n_trees):
    from zunmerak import ZunRegressor

    sizes = block_sizes(rows, partition_rows)
    blocks = [friedman_block(0, p, n) for p, n in enumerate(sizes)]
    x = np.concatenate([b[0] for b in blocks])
    y = np.concatenate([b[1] for b in blocks])
    del blocks
    parts = len(sizes)
    model = ZunRegressor(epochs=epochs, n_trees=n_trees or parts, n_iter=N_ITER, row_partitions=parts,
                         early_stopping=False, n_jobs=2, random_state=seed)
    cpu, wall = time.process_time(), time.perf_counter()
    model.fit(x, y)
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    x_test, y_test = test_rows(test_count)
    return {"wall": wall, "cpu": cpu, "driver_peak": peak_rss(), "worker_peaks": [],
            "rmse": rmse(model.predict(x_test), y_test), "partitions": parts, "seed": seed}


def child_cluster(rows, partition_rows, epochs, test_count, seed, n_trees, workers):
    import dask
    import dask.array as da
    import distributed

    from zunmerak import dask as zdask
    from zunmerak.dask import DaskZunRegressor

    sizes = block_sizes(rows, partition_rows)
    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None,
                                  worker_dashboard_address=None) as cluster, \
            distributed.Client(cluster, timeout=120) as client:
        client.wait_for_workers(workers, timeout=120)
        make = dask.delayed(friedman_block, pure=True, nout=2)
        pairs = [make(0, p, n) for p, n in enumerate(sizes)]
        X = da.concatenate([da.from_delayed(x, (n, FEATURES), np.float64) for (x, _), n in zip(pairs, sizes)])
        y = da.concatenate([da.from_delayed(t, (n,), np.float64) for (_, t), n in zip(pairs, sizes)])
        X, y = client.persist([X, y])
        distributed.wait([X, y], timeout=3600)

        def counters():
            return list(client.run(worker_counters).values())

        argument_bytes = {"total": 0}
        snapshots = []
        original_round = zdask._ClusterFit.round
        original_on = zdask._SharedArguments.on

        def measured_round(fit, kind, epoch, shared, per_part=None, **options):
            argument_bytes["total"] += sum(len(pickle.dumps(a, protocol=5)) for a in per_part or ())
            return original_round(fit, kind, epoch, shared, per_part, **options)

        def measured_on(arguments, address):
            # The round's common arguments, counted once per worker they are placed on.
            if arguments.values and address not in arguments.placed:
                argument_bytes["total"] += len(pickle.dumps(arguments.values, protocol=5))
            return original_on(arguments, address)

        class Measured(DaskZunRegressor):
            def _after_round(self, kind, epoch):
                # Before the first epoch and at the end of each: the counters move only by the epoch's rounds.
                if kind in ("prepare", "apply", "apply+trees"):
                    snapshots.append((sum(c["sent"] for c in counters()), argument_bytes["total"]))

        zdask._ClusterFit.round = measured_round
        zdask._SharedArguments.on = measured_on
        start = counters()
        driver_cpu, wall = time.process_time(), time.perf_counter()
        model = Measured(epochs=epochs, n_trees=n_trees, n_iter=N_ITER, early_stopping=False, random_state=seed,
                         timeout=3600).fit(X, y)
        wall, driver_cpu = time.perf_counter() - wall, time.process_time() - driver_cpu
        end = counters()
        zdask._ClusterFit.round = original_round
        zdask._SharedArguments.on = original_on
        epoch_sent = [b[0] - a[0] for a, b in zip(snapshots, snapshots[1:])]
        epoch_arguments = [b[1] - a[1] for a, b in zip(snapshots, snapshots[1:])]
        x_test, y_test = test_rows(test_count)
        prediction = client.compute(model.predict(da.from_array(x_test, chunks=(50_000, FEATURES))))
        return {"wall": wall,
                "cpu": driver_cpu + sum(e["cpu"] - s["cpu"] for s, e in zip(start, end)),
                "driver_peak": peak_rss(), "worker_peaks": [e["peak"] for e in end],
                "rmse": rmse(prediction.result(timeout=3600), y_test), "partitions": len(sizes),
                "sent_per_epoch": epoch_sent, "arguments_per_epoch": epoch_arguments,
                "peer_transfers": sum(e["peer_transfers"] - s["peer_transfers"] for s, e in zip(start, end)),
                "model": hashlib.sha256(model.model_.to_bytes()).hexdigest()[:16], "seed": seed}


def run_child(kind, rows, seed, args):
    command = [sys.executable, __file__, "--child", json.dumps({"kind": kind, "rows": rows, "seed": seed,
                                                                "partition_rows": args.partition_rows,
                                                                "epochs": args.epochs,
                                                                "test_rows": args.test_rows,
                                                                "n_trees": args.n_trees})]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"{kind} at {rows} rows failed:\n{done.stderr[-4000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def child(spec):
    common = (spec["rows"], spec["partition_rows"], spec["epochs"], spec["test_rows"], spec["seed"],
              spec["n_trees"])
    if spec["kind"] == "process":
        return child_process(*common)
    return child_cluster(*common, workers=int(spec["kind"]))


def megabytes(value):
    return f"{value / 2**20:.0f}"


def report(rows, results):
    name = {"process": "one process", "1": "1 worker", "2": "2 workers"}
    load = os.getloadavg()[0]
    print(f"\n### {rows:,} rows, {results[next(iter(results))][0]['partitions']} partitions "
          f"(load {load:.1f} at the end)\n")
    print("| fit | wall s (median) | CPU s (median) | wall / one process | peak MB driver | peak MB per worker "
          "| test RMSE | KB sent by workers per epoch | KB of arguments per epoch | transfers between workers |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    base = statistics.median(r["wall"] for r in results["process"]) if "process" in results else math.nan
    for kind, runs in results.items():
        wall = statistics.median(r["wall"] for r in runs)
        cpu = statistics.median(r["cpu"] for r in runs)
        last = runs[-1]
        peaks = ", ".join(megabytes(p) for p in last["worker_peaks"]) or "-"
        sent = "-" if "sent_per_epoch" not in last else \
            f"{min(last['sent_per_epoch']) / 1024:.0f} to {max(last['sent_per_epoch']) / 1024:.0f}"
        arguments = "-" if "arguments_per_epoch" not in last else \
            f"{min(last['arguments_per_epoch']) / 1024:.0f} to {max(last['arguments_per_epoch']) / 1024:.0f}"
        walls = ", ".join(f"{r['wall']:.1f}" for r in runs)
        errors = {}
        for r in runs:
            errors.setdefault(r["seed"], r["rmse"])
        error = f"{statistics.mean(errors.values()):.4f}"
        if len(errors) > 1:
            error += " (" + ", ".join(f"{e:.4f}" for e in errors.values()) + ")"
        print(f"| {name[kind]} | {wall:.1f} ({walls}) | {cpu:.1f} "
              f"| {wall / base:.2f} | {megabytes(last['driver_peak'])} | {peaks} | {error} | {sent} "
              f"| {arguments} | {last.get('peer_transfers', '-')} |")
    for seed in sorted({r["seed"] for runs in results.values() for r in runs}):
        models = {r["model"] for kind, runs in results.items() if kind != "process" for r in runs
                  if r["seed"] == seed}
        print(f"\nseed {seed}, models on the cluster: {sorted(models)} "
              f"({'identical' if len(models) == 1 else 'DIFFERENT'})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, nargs="+", default=[1_000_000, 10_000_000])
    parser.add_argument("--partition-rows", type=int, default=250_000)
    parser.add_argument("--epochs", type=int, default=10)
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--test-rows", type=int, default=200_000)
    parser.add_argument("--kinds", nargs="+", default=["process", "1", "2"], choices=["process", "1", "2"])
    parser.add_argument("--seeds", type=int, nargs="+", default=[0])
    parser.add_argument("--n-trees", type=int, help="trees per stage (default: one per partition)")
    parser.add_argument("--child")
    args = parser.parse_args()
    if args.child:
        print(json.dumps(child(json.loads(args.child))))
        return
    for rows in args.rows:
        results = {kind: [] for kind in args.kinds}
        for _ in range(args.runs):
            for seed in args.seeds:
                for kind in args.kinds:
                    results[kind].append(run_child(kind, rows, seed, args))
                    print(f"{kind} at {rows}: {json.dumps(results[kind][-1])}", file=sys.stderr, flush=True)
        report(rows, results)


if __name__ == "__main__":
    main()
