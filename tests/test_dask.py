"""The cluster fit: one LocalCluster of two worker processes for the module."""
import math
import os
import pickle
import signal
import time

import dask.array as da
import dask.dataframe as dd
import distributed
import numpy as np
import pandas as pd
import pytest

import _zunmerak
from zunmerak import ZunRegressor
from zunmerak._partition import PartitionState, add_importance_sums, importance_sums, validation_mask
from zunmerak._regressor import n_iter_for
from zunmerak import dask as zdask
from zunmerak.dask import ClusterFitError, DaskZunRegressor, _Factors

# Every wait of the fit and of these tests ends within this many seconds,
# and a test that still hangs is failed after a few of them.
TIMEOUT = 60
pytestmark = pytest.mark.timeout(5 * TIMEOUT)


@pytest.fixture(scope="module")
def client():
    # Not the default client: fits name it, so a test can see a fit without one.
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1, dashboard_address=None,
                                  worker_dashboard_address=None) as cluster:
        with distributed.Client(cluster, set_as_default=False, timeout=TIMEOUT) as client:
            client.wait_for_workers(2, timeout=TIMEOUT)
            yield client


def friedman(rows, seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(rows, 5))
    y = (10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2 + 10 * x[:, 3] + 5 * x[:, 4]
         + rng.normal(size=rows))
    return x, y * 3 + 100  # a mean and spread to standardise away


SIZES = (130, 110, 150)


def dask_data(x, y, sizes=SIZES):
    return da.from_array(x, chunks=(sizes, x.shape[1])), da.from_array(y, chunks=(sizes,))


def one_process_fit(estimator, x, y, sizes, seed, fraction=0.0):
    """ZUN.fit on the same rows cut into the same parts, with the cluster fit's standardisation."""
    bounds = np.cumsum((0,) + tuple(sizes))
    train, valid = [], []
    for p, (start, end) in enumerate(zip(bounds[:-1], bounds[1:])):
        mask = validation_mask(end - start, fraction, seed, p)
        rows = np.arange(start, end)
        train.append(rows[~mask])
        valid.append(rows[mask])
    train_rows, valid_rows = np.concatenate(train), np.concatenate(valid)
    arguments = estimator._fit_arguments(seed)
    for name in ("row_partitions", "n_threads"):
        arguments.pop(name)
    arguments["n_trees"] = estimator.n_trees or len(sizes)
    arguments["n_iter"] = n_iter_for(estimator.n_iter, sum(sizes))
    standardised = (y - estimator.y_mean_) / estimator.y_scale_
    parts, start = [], 0
    for rows in train:
        parts.append(np.arange(start, start + rows.size))
        start += rows.size
    extra = {}
    if fraction:
        extra = dict(x_valid=x[valid_rows], y_valid=standardised[valid_rows],
                     n_iter_no_change=estimator.n_iter_no_change,
                     tol=estimator.tol / estimator.y_scale_ ** 2)
    return _zunmerak._fit_on_parts(np.ascontiguousarray(x[train_rows]), standardised[train_rows], **arguments,
                                   parts=parts, **extra)


CASES = {
    "tree per partition, scaling ridge": dict(epochs=3, n_iter=6, alpha=1.0, scaling_ridge=5.0),
    "more trees than partitions, trimmed, decaying": dict(epochs=3, n_trees=5, n_iter=8, decay=0.5,
                                                           similarity_threshold=0.4, tilt_rho=0.01),
    "one tree, binned": dict(epochs=2, n_trees=1, n_iter=5, max_bins=16),
    "splits by the rows": dict(epochs=2, n_iter="auto"),
    "missing values": dict(epochs=2, n_iter=5, missing=True),
    "missing values, binned": dict(epochs=2, n_iter=5, max_bins=16, missing=True),
}


def with_missing_values(x):
    """A copy of x with every seventh value of feature 0 and every eleventh of feature 3 missing."""
    x = x.copy()
    x[::7, 0] = np.nan
    x[::11, 3] = np.nan
    return x


@pytest.mark.parametrize("params", CASES.values(), ids=CASES.keys())
def test_fit_is_the_one_process_fit_on_the_same_parts_bit_for_bit(client, params):
    params = dict(params)
    x, y = friedman(sum(SIZES), 1)
    if params.pop("missing", False):
        x = with_missing_values(x)
    X, Y = dask_data(x, y)
    fitted = DaskZunRegressor(**params, early_stopping=False, random_state=7, client=client, timeout=TIMEOUT)
    fitted.fit(X, Y)
    model, result = one_process_fit(fitted, x, y, SIZES, 7)
    assert fitted.model_.to_bytes() == model.to_bytes()
    np.testing.assert_array_equal(fitted.train_error_, result.epoch_errors * fitted.y_scale_ ** 2)
    # The standardisation sums per partition: the local estimator's to the last bits.
    np.testing.assert_allclose([fitted.y_mean_, fitted.y_scale_], [np.mean(y), np.std(y)], rtol=1e-14)
    assert fitted.n_partitions_ == 3 and fitted.n_stages_ == params["epochs"]


@pytest.mark.parametrize("placing", ["once per worker", "refused: sent with each task"])
def test_a_rounds_common_arguments_reach_each_worker_once(client, monkeypatch, placing):
    x, y = friedman(sum(SIZES), 5)
    X, Y = dask_data(x, y, sizes=(70, 60, 80, 60, 70, 50))
    placed = []
    scatter = client.scatter

    def counted_scatter(data, workers=None, **options):
        placed.append(tuple(workers))
        if placing.startswith("refused"):
            raise OSError("worker left")  # as when a worker goes mid-round
        return scatter(data, workers=workers, **options)

    monkeypatch.setattr(client, "scatter", counted_scatter)
    fitted = DaskZunRegressor(epochs=2, n_iter=5, early_stopping=False, random_state=2, client=client,
                              timeout=TIMEOUT).fit(X, Y)
    model, _ = one_process_fit(fitted, x, y, (70, 60, 80, 60, 70, 50), 2)
    assert fitted.model_.to_bytes() == model.to_bytes()
    # statistics ×4, prepare, 4 rounds per epoch, importance: at most one placement per worker each.
    rounds = 4 + 1 + 4 * 2 + 1
    assert rounds <= len(placed) <= 2 * rounds
    assert len(set(placed)) <= 2

def test_early_stopping_on_rows_held_out_within_each_partition(client):
    x, y = friedman(sum(SIZES), 2)
    X, Y = dask_data(x, y)
    fitted = DaskZunRegressor(epochs=12, n_iter=10, alpha=0.0, early_stopping=True, validation_fraction=0.2,
                              n_iter_no_change=2, tol=0.0, random_state=3, client=client, timeout=TIMEOUT)
    fitted.fit(X, Y)
    model, result = one_process_fit(fitted, x, y, SIZES, 3, fraction=0.2)
    assert fitted.n_epochs_ == result.best_epoch + 1 < 12
    assert fitted.model_.to_bytes() == model.to_bytes()
    np.testing.assert_array_equal(fitted.train_error_, result.epoch_errors * fitted.y_scale_ ** 2)
    # Per-partition sums added, against one sum over all validation rows.
    np.testing.assert_allclose(fitted.validation_error_, result.validation_errors * fitted.y_scale_ ** 2,
                               rtol=1e-13)


def test_dataframe_input_predict_to_local_and_pickle(client):
    x, y = friedman(sum(SIZES), 4)
    names = [f"f{j}" for j in range(5)]
    frame = dd.from_pandas(pd.DataFrame(x, columns=names), npartitions=3, sort=False)
    target = dd.from_pandas(pd.Series(y), npartitions=3, sort=False)
    sizes = tuple(int(n) for n in frame.map_partitions(len).compute())
    by_frame = DaskZunRegressor(epochs=2, n_iter=5, early_stopping=False, random_state=1, client=client,
                                timeout=TIMEOUT).fit(frame, target)
    by_array = DaskZunRegressor(epochs=2, n_iter=5, early_stopping=False, random_state=1, client=client,
                                timeout=TIMEOUT).fit(*dask_data(x, y, sizes))
    assert by_frame.model_.to_bytes() == by_array.model_.to_bytes()
    assert list(by_frame.feature_names_in_) == names

    predicted = by_frame.predict(frame)
    assert isinstance(predicted, da.Array)
    values = client.compute(predicted).result(timeout=TIMEOUT)
    local = by_frame.to_local()
    assert type(local) is ZunRegressor and local.row_partitions == 3
    np.testing.assert_array_equal(values, local.predict(pd.DataFrame(x, columns=names)))
    np.testing.assert_array_equal(values, by_frame.model_.predict(x) * by_frame.y_scale_ + by_frame.y_mean_)
    np.testing.assert_array_equal(local.feature_importances_, by_frame.feature_importances_)

    copy = pickle.loads(pickle.dumps(by_frame))
    assert copy.client is None and copy.model_.to_bytes() == by_frame.model_.to_bytes()
    np.testing.assert_array_equal(copy.to_local().predict(pd.DataFrame(x[:20], columns=names)), values[:20])


def test_importances_and_partial_dependence_over_dask_data(client):
    x, y = friedman(sum(SIZES), 5)
    x = with_missing_values(x)
    fitted = DaskZunRegressor(epochs=2, n_iter=6, early_stopping=False, random_state=2, client=client,
                              timeout=TIMEOUT).fit(*dask_data(x, y))
    # The counts added over partitions are the counts over all rows.
    local = ZunRegressor()
    local.model_, local.n_features_in_ = fitted.model_, 5
    np.testing.assert_allclose(fitted.feature_importances_, local._normalised_importance(x), rtol=1e-10)
    assert fitted.background_.shape == (200, 5)

    dependence = fitted.partial_dependence(da.from_array(x, chunks=(SIZES, 5)), [0], grid_resolution=7)
    grid = dependence["grid_values"][0]
    _, columns = fitted.model_.compute_partial_dependence_function([0], grid[:, None], x)
    np.testing.assert_allclose(dependence["average"][0], columns.sum(axis=1) * fitted.y_scale_ + fitted.y_mean_,
                               rtol=1e-12)

    x[:, 1] = np.nan
    with pytest.raises(ValueError, match="holds only missing values"):
        fitted.partial_dependence(da.from_array(x, chunks=(SIZES, 5)), [0, 1])


@pytest.mark.parametrize("max_bins", [None, 8])
def test_importance_counts_of_the_native_state_equal_a_search_over_rows(max_bins):
    x, y = friedman(400, 8)
    x = with_missing_values(x)
    model = ZunRegressor(epochs=3, n_iter=6, early_stopping=False, max_bins=max_bins, random_state=1).fit(x, y)
    searched = importance_sums(x, model.model_.to_bytes())
    counted = importance_sums(x, model.model_.to_bytes(), counter=_zunmerak._PartitionFit(x, y, max_bins=max_bins))
    assert searched[1] == counted[1]
    for stage_searched, stage_counted in zip(searched[0], counted[0], strict=True):
        for a, b in zip(stage_searched, stage_counted, strict=True):
            np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("rows", [40, 3], ids=["more rows than columns", "fewer rows than columns"])
def test_the_factor_columns_a_partition_sends_make_its_whole_factor(rows):
    x, y = friedman(40, 9)
    tree = _zunmerak._PartitionFit(x, y).fit_tree(1, 40, 1, n_iter=4)
    stages = [_zunmerak._aggregate_from_counts([tree], [], [], 1.0)] * 3
    state = PartitionState(0, x[:rows], y[:rows], 0, 0.0, None)
    state.prepare(0.0, 1.0)
    whole = _zunmerak._PartitionFit(x[:rows], y[:rows])
    factors = _Factors(1)
    for epoch, combined in enumerate(stages):
        factors.add([state.append_stage(epoch, combined)])
        r, qty, factor_rows, cols, _, _ = whole.append_stage(combined)
        got_r, got_qty, got_rows, got_cols = factors.whole()
        assert (got_rows, got_cols) == ([factor_rows], cols) == ([min(rows, 2 * epoch + 2)], 2 * epoch + 2)
        np.testing.assert_array_equal(got_r, r)
        np.testing.assert_array_equal(got_qty, qty)


def test_importance_sums_add_up_the_same_in_any_grouping():
    x, y = friedman(300, 10)
    model = ZunRegressor(epochs=2, n_iter=5, early_stopping=False, random_state=1).fit(x, y).model_.to_bytes()
    a, b, c = (importance_sums(rows, model) for rows in np.array_split(x, 3))
    whole = importance_sums(x, model)
    for counts, squares in (add_importance_sums(a, b, c), add_importance_sums(add_importance_sums(c, a), b)):
        for stage_counts, whole_counts in zip(counts, whole[0], strict=True):
            for feature_counts, expected in zip(stage_counts, whole_counts, strict=True):
                np.testing.assert_array_equal(feature_counts, expected)
        assert [sorted(s) for s in squares] == [sorted(sa + sb + sc) for sa, sb, sc in zip(a[1], b[1], c[1])]
        np.testing.assert_allclose([math.fsum(s) for s in squares], [s[0] for s in whole[1]], rtol=1e-12)


def kill_a_worker(client):
    pids = client.run(os.getpid)
    address = sorted(pids)[0]
    os.kill(pids[address], signal.SIGKILL)
    return address


@pytest.mark.parametrize("when", ["after a round", "before a round's results are sent"])
def test_a_worker_killed_during_the_fit_gives_the_same_model(client, monkeypatch, when):
    x, y = friedman(sum(SIZES), 6)
    params = dict(epochs=3, n_iter=6, early_stopping=False, random_state=5, client=client, timeout=TIMEOUT)
    undisturbed = DaskZunRegressor(**params).fit(*dask_data(x, y))

    killed = {}

    class Killing(DaskZunRegressor):
        def _after_round(self, kind, epoch):
            # After epoch 1's stage joined every partition's design factor:
            # the states of the killed worker are lost half-way through an epoch.
            if when == "after a round" and (kind, epoch) == ("append", 1) and not killed:
                killed["address"] = kill_a_worker(client)

    collect = zdask._ClusterFit._collect

    def killing_collect(fit, futures, combine, kind, epoch, deadline):
        # The steps have run; the results held on the killed worker are lost before they leave it.
        if when != "after a round" and (kind, epoch) == ("counts", 1) and not killed:
            killed["address"] = kill_a_worker(client)
        return collect(fit, futures, combine, kind, epoch, deadline)

    monkeypatch.setattr(zdask._ClusterFit, "_collect", killing_collect)
    disturbed = Killing(**params).fit(*dask_data(x, y))
    assert killed, "no worker was killed"
    assert disturbed.model_.to_bytes() == undisturbed.model_.to_bytes()
    np.testing.assert_array_equal(disturbed.train_error_, undisturbed.train_error_)
    client.wait_for_workers(2, timeout=TIMEOUT)  # the nanny starts a new one


def test_errors_are_clear(client, monkeypatch):
    x, y = friedman(60, 7)
    X, Y = dask_data(x, y, (30, 30))
    with pytest.raises(ValueError, match="needs a Dask client"):
        DaskZunRegressor(epochs=1).fit(X, Y)
    with pytest.raises(TypeError, match="dask array or dataframe"):
        DaskZunRegressor(epochs=1, client=client).fit(x, y)
    bad = x.copy()
    bad[40, 2] = np.inf
    with pytest.raises(ValueError, match=r"cannot fit infinite values: partition 1 of X has inf at row, column \(10, 2\)"):
        DaskZunRegressor(epochs=1, client=client, timeout=TIMEOUT).fit(*dask_data(bad, y, (30, 30)))
    with pytest.raises(ValueError, match="partition 0 has 2 rows: too few"):
        DaskZunRegressor(epochs=1, early_stopping=True, client=client, timeout=TIMEOUT).fit(
            *dask_data(x[:4], y[:4], (2, 2)))

    # A worker that cannot import the native module: named, with what to do.
    def hide_module():
        import sys
        sys.modules["_zunmerak_hidden"] = sys.modules.pop("_zunmerak")
        sys.modules["_zunmerak"] = None

    def restore_module():
        import sys
        sys.modules["_zunmerak"] = sys.modules.pop("_zunmerak_hidden")

    client.run(hide_module)
    try:
        with pytest.raises(ImportError, match="cannot import the native module _zunmerak.*install zunmerak"):
            DaskZunRegressor(epochs=1, client=client, timeout=TIMEOUT).fit(X, Y)
    finally:
        client.run(restore_module)


async def _hold_event_loop(seconds):
    time.sleep(seconds)


def test_a_round_that_outlives_its_timeout_ends_the_fit(client):
    x, y = friedman(60, 8)

    class Stalled(DaskZunRegressor):
        def _after_round(self, kind, epoch):
            if kind == "prepare":
                # Every worker unresponsive beyond the round's timeout: its
                # event loop held by a coroutine that never yields.
                client.run(_hold_event_loop, 8, wait=False)

    fitted = Stalled(epochs=1, early_stopping=False, client=client, timeout=4)
    with pytest.raises(ClusterFitError, match="did not finish within"):
        fitted.fit(*dask_data(x, y, (30, 30)))
