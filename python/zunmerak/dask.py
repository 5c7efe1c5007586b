"""Fit and predict on a Dask cluster, each partition's rows staying on the worker that holds them.

:class:`DaskZunRegressor` takes the parameters of :class:`zunmerak.ZunRegressor`
plus ``client`` and fits on ``dask.array`` or ``dask.dataframe`` data. The
partitions of the data are the row parts of the fit: tree t of every stage
fits on partition ``t % P`` where that partition lives, and by default each
stage has one tree per partition. The driver (the process that calls
``fit``) holds only small records and reduces them in partition order, so
the model is the one a single process fits on the same rows cut into the
same parts, bit for bit, whatever the number of workers or threads.

The first epoch has four rounds between the driver and the workers, one task
per partition each, and every later epoch three, since the first epoch's
last round also fits the next stage's trees (one round fewer when a stage has
a single tree); no round moves rows. What a round sends to every partition
alike (the parameters, the splits, the grid, the weights) is placed once on
each worker that holds partitions, not sent with each task, and the results
of a worker's partitions come back to the driver in one message per round:

1. trees: the driver sends each partition the seeds of its trees and the
   parameters; each returns its fitted trees (a few KB each).
2. counts: the driver sends the union of the stage's split points; each
   partition counts its rows per union interval, and each worker returns the
   sum over its partitions (integers, one per interval).
3. append: the driver sends the combined grid tensor; each partition adds
   the stage's columns to its design factor and returns the factor's two new
   columns (2e + 2 floats each at epoch e; the earlier columns do not change)
   and two sums.
4. apply: the driver sends the epoch's weights (2e + 2 floats); each
   partition updates its residuals and returns its sum of squared residuals
   and its validation error; unless the epoch is the last, it then fits its
   trees of the next stage as in round 1 (the next epoch starts at round 2).
   Under early stopping the stage after the one that ends the fit is fitted
   and not kept.

What crosses the network grows with the model (trees, intervals, epochs),
never with the rows of a partition: with one tree per partition, linearly
with the number of partitions. With a fixed number of trees it still grows
with the partitions by the factor columns, 2 x (2e + 2) floats per partition
at epoch e, which the driver stacks in partition order to keep the model
independent of where the partitions live.

Requires the ``dask`` extra: ``pip install "zunmerak[dask]"``, on the client
and on every worker.
"""
from __future__ import annotations

import inspect
import math
import pickle
import time
import warnings
from numbers import Real

import numpy as np
from sklearn.base import _fit_context
from sklearn.utils import Bunch
from sklearn.utils._param_validation import Interval
from sklearn.utils.validation import check_is_fitted

try:
    import dask
    import dask.array as da
    import distributed
except ImportError as error:  # pragma: no cover - exercised only without the extra
    raise ImportError("zunmerak.dask needs Dask: install the extra with pip install \"zunmerak[dask]\"") from error

import _zunmerak
from _zunmerak import ZUN

from ._background import BACKGROUND_ROWS, background_sample
from ._partial_dependence import ONLY_MISSING, feature_indices
from ._partition import _Behind, add_counts, add_importance_sums, make_state, run_step, together
from ._progress import FitProgress, epoch_line
from ._regressor import _AUTO_STOPPING_ROWS, ZunRegressor, n_iter_for
from ._seed import seed_from_random_state

__all__ = ["ClusterFitError", "DaskZunRegressor"]

# Parameters of the local estimator that the cluster fit sets otherwise: the
# partitions are the row parts, the workers' own threads run the tasks,
# progress is printed (verbose), not reported by callback, and the epochs are
# not chosen by cross-validation (early stopping serves where rows abound).
_NOT_FOR_CLUSTERS = ("row_partitions", "n_jobs", "callback", "cv_folds")

# How often a round that waits looks for workers that left.
_POLL_SECONDS = 1.0

# What waiting raises for a future that was cancelled (a task whose inputs
# were lost with their worker); the round runs such steps again.
_CANCELLED = tuple(getattr(distributed.client, name) for name in ("FuturesCancelledError", "CancelledError")
                   if hasattr(distributed.client, name))


class ClusterFitError(RuntimeError):
    """A fit on the cluster could not go on: a round timed out, or a worker or task failed."""


def _constraints():
    constraints = {k: v for k, v in ZunRegressor._parameter_constraints.items() if k not in _NOT_FOR_CLUSTERS}
    constraints["n_trees"] = [None] + list(constraints["n_trees"])
    constraints["timeout"] = [Interval(Real, 0, None, closed="neither")]
    constraints["client"] = "no_validation"
    return constraints


def _probe_worker():
    """Run on each worker before a fit: the native module's version, or why it is missing."""
    import _zunmerak as native

    return native.__version__


def _check_workers(client, timeout):
    """Every worker runs a probe first: a worker without the native module is named before any work."""
    with client.as_current():
        workers = sorted(_worker_addresses(client))
        if not workers:
            raise ClusterFitError("the cluster has no workers")
        probes = {address: client.submit(_probe_worker, workers=[address], allow_other_workers=False, pure=False)
                  for address in workers}
        try:
            distributed.wait(list(probes.values()), timeout=timeout)
        except (TimeoutError, distributed.TimeoutError):
            late = [address for address, probe in probes.items() if probe.status == "pending"]
            client.cancel(list(probes.values()))
            raise ClusterFitError(f"workers {late} did not answer within {timeout} s") from None
    for address, probe in probes.items():
        if probe.status == "error":
            raise ImportError(f"worker {address} cannot import the native module _zunmerak ({probe.exception()}); "
                              "install zunmerak[dask] in the environment of every worker") from probe.exception()
        version = probe.result()
        if version != _zunmerak.__version__:
            raise ImportError(f"worker {address} has _zunmerak {version}, the client {_zunmerak.__version__}; "
                              "install the same version everywhere")


def _worker_addresses(client):
    """Addresses of the workers the scheduler knows now."""
    takes_count = "n_workers" in inspect.signature(client.scheduler_info).parameters
    # Newer clients list only a few workers unless asked for all.
    info = client.scheduler_info(n_workers=-1) if takes_count else client.scheduler_info()
    return set(info["workers"])


def _predict_block(block, estimator):
    return estimator.predict(block) if block.shape[0] else np.zeros(0)


class DaskZunRegressor(ZunRegressor):
    """Boosted grid tensor regressor fitted on a Dask cluster.

    The parameters are those of :class:`zunmerak.ZunRegressor` (see there),
    except ``row_partitions``, ``n_jobs``, ``callback`` and ``cv_folds``,
    plus the ones below. The partitions of ``X`` are the row parts: tree t of every stage
    fits on partition ``t % n_partitions`` on the worker that holds it, with
    the ridge and penalties weighed by the partition's share of the rows.
    The stages are combined and rescaled over all rows from small records
    that the driver reduces in partition order, so the model is the one a
    single process fits on the same rows cut into the same parts, bit for
    bit, whatever the number of workers. Random-row partitions fit best:
    partitions of one date or one region give each tree a biased view.

    Parameters
    ----------
    n_trees : int or None, default=None
        Trees per stage; None fits one per partition.
    early_stopping : 'auto' or bool, default='auto'
        Hold out ``validation_fraction`` of each partition's rows (drawn
        within the partition from ``random_state``), score them after every
        epoch and stop once ``n_iter_no_change`` epochs brought no
        improvement larger than ``tol``; the model is then the one of the
        best epoch. 'auto' turns it on above 10,000 rows; at or below, the
        fit runs ``epochs`` epochs (no cross-validation chooses them).
    validation_fraction : float, default=0.1
        Share of each partition's rows held out (at least 2 per partition).
    verbose : int, default=0
        0 silent; 1 or more prints one line per epoch with the training and
        validation RMSE in the units of ``y``.
    timeout : float, default=600.0
        Seconds one round between the driver and the workers may take; past
        it the fit raises :class:`ClusterFitError`.
    client : distributed.Client or None, default=None
        The client to fit with; None takes the current one.

    Attributes
    ----------
    model_, n_epochs_, n_stages_, train_error_, validation_error_, feature_importances_, background_
        As for :class:`zunmerak.ZunRegressor`; the importances are weighed
        by all training rows, from counts made where the rows live, and the
        background is at most 200 rows drawn across the partitions.
    y_mean_, y_scale_, n_features_in_, feature_names_in_
        As for :class:`zunmerak.ZunRegressor`.
    stopped_early_ : bool
        Always False: there is no callback to stop the fit (early stopping
        shows in ``n_epochs_``).
    n_partitions_ : int
        Partitions of the training data, the row parts of the fit.

    Examples
    --------
    >>> from distributed import Client, LocalCluster          # doctest: +SKIP
    >>> import dask.array as da                                 # doctest: +SKIP
    >>> from zunmerak.dask import DaskZunRegressor              # doctest: +SKIP
    >>> client = Client(LocalCluster(n_workers=2))              # doctest: +SKIP
    >>> X = da.random.random((100_000, 5), chunks=(25_000, 5))  # doctest: +SKIP
    >>> y = X[:, 0] + X[:, 1] ** 2                              # doctest: +SKIP
    >>> model = DaskZunRegressor(epochs=5).fit(X, y)            # doctest: +SKIP
    >>> model.predict(X).compute().shape                        # doctest: +SKIP
    (100000,)
    """

    _parameter_constraints: dict = _constraints()
    # Read by the local estimator's code; the partitions and the workers take their place.
    row_partitions = None
    n_jobs = None
    callback = None
    cv_folds = None

    def __init__(
        self,
        *,
        epochs=50,
        n_trees=None,
        n_iter=15,
        decay=1.0,
        alpha=1.0,
        scaling_ridge=0.0,
        split_strategy="random",
        split_try=10,
        colsample_bytree=0.8,
        top_k=10,
        must_fill_all_k=True,
        min_interval_samples=1,
        min_split_loss=0.0,
        refinement_strategy="l2",
        tilt_tau=0.01,
        tilt_rho=0.0,
        similarity_threshold=0.0,
        max_bins=None,
        early_stopping="auto",
        validation_fraction=0.1,
        n_iter_no_change=10,
        tol=1e-7,
        random_state=None,
        verbose=0,
        timeout=600.0,
        client=None,
    ):
        self.epochs = epochs
        self.n_trees = n_trees
        self.n_iter = n_iter
        self.decay = decay
        self.alpha = alpha
        self.scaling_ridge = scaling_ridge
        self.split_strategy = split_strategy
        self.split_try = split_try
        self.colsample_bytree = colsample_bytree
        self.top_k = top_k
        self.must_fill_all_k = must_fill_all_k
        self.min_interval_samples = min_interval_samples
        self.min_split_loss = min_split_loss
        self.refinement_strategy = refinement_strategy
        self.tilt_tau = tilt_tau
        self.tilt_rho = tilt_rho
        self.similarity_threshold = similarity_threshold
        self.max_bins = max_bins
        self.early_stopping = early_stopping
        self.validation_fraction = validation_fraction
        self.n_iter_no_change = n_iter_no_change
        self.tol = tol
        self.random_state = random_state
        self.verbose = verbose
        self.timeout = timeout
        self.client = client

    # --- fitting ----------------------------------------------------------------

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X, y, sample_weight=None):
        """Fit on Dask data; rows stay on the workers that hold their partitions.

        Parameters
        ----------
        X : dask.array.Array or dask.dataframe.DataFrame of shape (n_samples, n_features)
            Training data, partitioned by rows.
        y : dask.array.Array or dask.dataframe.Series of shape (n_samples,)
            Target values, partitioned as X (rechunked to X's partitions when not).
        sample_weight : None
            Only None: the fit on a cluster weighs every sample equally (the
            local ``ZunRegressor`` takes weights).

        Returns
        -------
        self : DaskZunRegressor

        Raises
        ------
        ValueError
            Without a client, for infinite values in X, NaN or infinite
            values in y, or for partitions
            too small for the validation rows.
        TypeError
            For data that is not Dask data, or a ``sample_weight``.
        ImportError
            When a worker cannot import the native module.
        ClusterFitError
            When a round between driver and workers fails or times out.
        """
        if sample_weight is not None:
            raise TypeError("DaskZunRegressor does not support sample_weight: the fit on a cluster weighs every "
                            "sample equally. Fit a ZunRegressor on the data to weigh samples.")
        client = self._client()
        # Current for the fit: what Dask computes on the way (a dataframe's
        # partition lengths) runs on its cluster, not in this process.
        with client.as_current():
            X, y = self._partitioned(X, y)
            _check_workers(client, float(self.timeout))
            seed = seed_from_random_state(self.random_state)
            n_rows = int(X.shape[0])
            stopping = self.early_stopping is True or (self.early_stopping == "auto" and n_rows > _AUTO_STOPPING_ROWS)
            fraction = float(self.validation_fraction) if stopping else 0.0

            x_blocks, y_blocks = X.to_delayed().ravel(), y.to_delayed().ravel()
            make = dask.delayed(make_state, pure=False)
            states = client.compute([make(p, xb, yb, seed, fraction, self.max_bins)
                                     for p, (xb, yb) in enumerate(zip(x_blocks, y_blocks))])
            fit = _ClusterFit(client, states, float(self.timeout), self._after_round)
            try:
                self._fit_on(fit, seed, stopping, n_rows)
            finally:
                client.cancel(states)
        return self

    def _fit_on(self, fit, seed, stopping, n_rows):
        y_mean, y_scale, rows = self._standardise(fit)
        self.y_mean_, self.y_scale_ = y_mean, y_scale
        error_scale = y_scale * y_scale
        self.n_partitions_ = len(fit.states)
        n_trees = self.n_partitions_ if self.n_trees is None else int(self.n_trees)
        arguments = self._fit_arguments(seed)
        for name in ("row_partitions", "n_threads"):
            arguments.pop(name, None)
        arguments["n_trees"] = n_trees
        # Decided on all rows, validation rows included, as early stopping is.
        arguments["n_iter"] = n_iter_for(self.n_iter, n_rows)
        _zunmerak._check_fit_params(**arguments)
        fit.records["scaling"] = (y_mean, y_scale)
        prepared = fit.round("prepare", 0, (y_mean, y_scale))
        fit.valid_rows = [valid for _, valid in prepared]

        epochs = int(self.epochs)
        seeds = _zunmerak._tree_seeds(seed, epochs * n_trees)
        patience = int(self.n_iter_no_change) if stopping else None
        tol = float(self.tol) / error_scale if stopping else 0.0
        stages = _Stages()
        n_iters = [arguments["n_iter"]]
        for _ in range(1, epochs):
            n_iters.append(_zunmerak._decayed_iterations(n_iters[-1], float(self.decay)))
        parts = len(fit.states)

        def trees_of(epoch):
            """Each partition's tree seeds for the epoch's stage, and the trees' parameters."""
            stage_seeds = seeds[epoch * n_trees:(epoch + 1) * n_trees]
            return [stage_seeds[p::parts] for p in range(parts)], dict(arguments, n_iter=n_iters[epoch])

        best, since, validation = None, 0, []
        fitted = None
        started = time.monotonic()
        for epoch in range(epochs):
            following = trees_of(epoch + 1) if epoch + 1 < epochs else None
            result = self._fit_epoch(fit, epoch, trees_of(epoch), following, rows, stages, fitted)
            fitted = result.next_trees
            self._log(epoch, epochs, result, error_scale, started)
            if result.validation_error is not None:
                validation.append(result.validation_error)
                # NaN never wins, as in the one-process fit.
                if best is None or result.validation_error < validation[best] - tol:
                    best, since = epoch, 0
                else:
                    since += 1
                if patience is not None and since >= patience:
                    break

        # Under early stopping the model is that of the best epoch, as a fit
        # asked for that many epochs gives it; the errors cover every epoch fitted.
        kept = len(stages.combined) if best is None else best + 1
        self.model_ = stages.model(kept)
        self.n_epochs_ = self.n_stages_ = kept
        self.stopped_early_ = False
        self.train_error_ = np.asarray(stages.train_errors) * error_scale
        self.validation_error_ = np.asarray(validation, dtype=np.float64) * error_scale
        self.feature_importances_ = self._importances(fit)
        self.background_ = self._background(fit)

    def _fit_epoch(self, fit, epoch, stage, following, rows, stages, fitted=None):
        """One stage: its trees (unless ``fitted`` already), their combination and the epoch's scaling.

        With ``following`` (the next stage's seeds and parameters), the round
        that applies the weights also fits the next stage's trees, which
        need only the residuals it leaves: one round fewer per epoch.
        """
        parts = len(fit.states)
        seeds_of, arguments = stage
        if fitted is None:
            fitted = fit.round("trees", epoch, (rows, arguments), per_part=[(s,) for s in seeds_of])
        trees = [fitted[t % parts][t // parts] for t in range(sum(len(s) for s in seeds_of))]
        counts, count_lengths = [], []
        if len(trees) > 1:
            values, lengths = _zunmerak._union_splits(trees)
            counts = fit.round("counts", epoch, (values, lengths), combine=add_counts).tolist()
            # A feature with k union splits has k + 1 intervals.
            count_lengths = [length + 1 for length in lengths]
        combined = _zunmerak._aggregate_from_counts(trees, counts, count_lengths,
                                                    1.0 - float(self.similarity_threshold))
        fit.records["combined"].append(combined)
        appended = fit.round("append", epoch, (combined,))
        plus = minus = 0.0
        for sums in appended:
            plus += sums[4]
            minus += sums[5]
        energy = plus / rows + minus / rows
        fit.factors.add(appended)
        solved = _zunmerak._solve_scaling(*fit.factors.whole(), rows, float(self.scaling_ridge))
        if solved is None:
            raise ClusterFitError(f"the least-squares scaling of epoch {epoch} gave no solution")
        weights, condition = solved
        if condition is not None and condition > 1e10:
            warnings.warn(f"Design matrix of epoch {epoch} has condition number {condition:.3e}; the stage "
                          "scalings are unstable. Use alpha >= 1 for stable scalings", RuntimeWarning, stacklevel=3)
        fit.records["weights"].append(weights)
        next_trees = None
        if following is None:
            applied = fit.round("apply", epoch, (weights,))
        else:
            next_seeds, next_arguments = following
            both = fit.round("apply+trees", epoch, (weights, rows, next_arguments),
                             per_part=[(s,) for s in next_seeds])
            applied, next_trees = [sums for sums, _ in both], [trees for _, trees in both]
        squares = 0.0
        for residual_squares, _ in applied:
            squares += residual_squares
        validation = None
        if applied[0][1] is not None:
            valid_rows = fit.valid_rows
            validation = sum(error * count for (_, error), count in zip(applied, valid_rows)) / sum(valid_rows)
        stages.add(trees, combined, energy, weights, squares / rows)
        return Bunch(train_error=squares / rows, validation_error=validation, next_trees=next_trees)

    def _standardise(self, fit):
        """The local estimator's standardisation of y, its sums taken per partition and added in order."""
        extents = fit.round("statistics", 0, ("target_extent",))
        rows = sum(count for count, _ in extents)
        _, exponent = np.frexp(max(extent for _, extent in extents))
        unit = float(np.ldexp(1.0, int(exponent) - 1))
        mean = math.fsum(fit.round("statistics", 0, ("target_sum", unit))) / rows
        spread = math.sqrt(math.fsum(fit.round("statistics", 0, ("target_squares", unit, mean))) / rows)
        fit.rows = rows
        if spread == 0:
            return mean * unit, 1.0, rows
        return mean * unit, spread * unit, rows

    def _importances(self, fit):
        """Spread of each feature's factors over the training rows, from per-partition interval counts."""
        model_bytes = self.model_.to_bytes()
        counts, squares = fit.round("importance", 0, (model_bytes,), combine=add_importance_sums)
        stages = self.model_.stage_predictors
        p = self.n_features_in_
        backbone, tilt = np.zeros(p), np.zeros(p)
        energies = np.array([math.fsum(stage_squares) for stage_squares in squares])
        total = energies.sum()
        weights = energies / total if total > 0 else np.full(len(stages), 1.0 / len(stages))
        for l, stage in enumerate(stages):
            grid = stage.combined_grid_tensor
            for j in range(p):
                rows = np.asarray(counts[l][j], dtype=np.float64)
                for values, target in ((np.log(grid.backbone_values[j]), backbone), (grid.tilt_values[j], tilt)):
                    values = np.asarray(values)
                    mean = np.dot(rows, values) / rows.sum()
                    target[j] += weights[l] * np.dot(rows, (values - mean) ** 2) / rows.sum()
        importance = backbone + tilt
        total = importance.sum()
        return importance / total if total > 0 else np.zeros_like(importance)

    def _background(self, fit):
        """At most 200 training rows: a few from each partition, the only rows that ever reach the driver."""
        per_part = -(-BACKGROUND_ROWS // len(fit.states))
        blocks = fit.round("statistics", 0, ("background", per_part))
        return background_sample(np.concatenate(blocks))

    def _log(self, epoch, epochs, result, error_scale, started):
        if self.verbose >= 1:
            validation = result.validation_error
            print(epoch_line(FitProgress(epoch, 0, 0, epochs, time.monotonic() - started,
                                         result.train_error * error_scale,
                                         None if validation is None else validation * error_scale)), flush=True)

    def _after_round(self, kind, epoch):
        """Called by the driver after every round; tests use it to break a worker at a known point."""

    # --- inputs and the cluster ----------------------------------------------------------

    def _client(self):
        if self.client is not None:
            return self.client
        try:
            return distributed.default_client()
        except ValueError:
            raise ValueError("DaskZunRegressor needs a Dask client: create one first (distributed.Client(...), "
                             "for example on a distributed.LocalCluster) or pass client=") from None

    def _partitioned(self, X, y):
        """X and y as Dask arrays partitioned alike, X with all its columns in each block."""
        X = self._dask_matrix(X, reset=True)
        if hasattr(y, "to_dask_array"):
            y = y.to_dask_array(lengths=True)
        if not isinstance(y, da.Array):
            raise TypeError(f"DaskZunRegressor.fit needs y as a dask array or series, got {type(y).__name__}")
        if y.ndim == 2 and y.shape[1] == 1:
            y = y[:, 0]
        if y.ndim != 1:
            raise ValueError(f"y must be one-dimensional, got shape {y.shape}")
        if y.shape[0] != X.shape[0]:
            raise ValueError(f"X has {X.shape[0]} rows but y has {y.shape[0]}")
        if y.chunks[0] != X.chunks[0]:
            y = y.rechunk({0: X.chunks[0]})
        return X, y

    def _dask_matrix(self, X, reset):
        if hasattr(X, "to_dask_array"):
            columns = list(X.columns)
            if reset:
                if all(isinstance(c, str) for c in columns):
                    self.feature_names_in_ = np.asarray(columns, dtype=object)
                elif hasattr(self, "feature_names_in_"):
                    del self.feature_names_in_
            else:
                self._check_names(columns)
            X = X.to_dask_array(lengths=True)
        elif not isinstance(X, da.Array):
            raise TypeError(f"DaskZunRegressor needs X as a dask array or dataframe, got {type(X).__name__}; "
                            "use zunmerak.ZunRegressor for in-memory data or wrap it with dask.array.from_array")
        elif reset and hasattr(self, "feature_names_in_"):
            del self.feature_names_in_
        if X.ndim != 2:
            raise ValueError(f"X must be two-dimensional, got shape {X.shape}")
        if any(math.isnan(c) for c in X.chunks[0]):
            raise ValueError("X has partitions of unknown length; compute their lengths first "
                             "(dataframe.to_dask_array(lengths=True) or array.compute_chunk_sizes())")
        if reset:
            self.n_features_in_ = int(X.shape[1])
        elif X.shape[1] != self.n_features_in_:
            raise ValueError(f"X has {X.shape[1]} features, but {type(self).__name__} is expecting "
                             f"{self.n_features_in_} features as input")
        if X.numblocks[1] != 1:
            X = X.rechunk({1: -1})
        return X

    def _check_names(self, columns):
        names = getattr(self, "feature_names_in_", None)
        if names is not None and list(names) != list(columns):
            raise ValueError("The feature names should match those that were passed during fit")

    # --- using the fitted model -------------------------------------------------------

    def predict(self, X):
        """Predict on Dask data, partition by partition on the workers.

        Parameters
        ----------
        X : dask.array.Array or dask.dataframe.DataFrame of shape (n_samples, n_features)
            Also accepts in-memory arrays, predicted at once like ``to_local().predict``.

        Returns
        -------
        y : dask.array.Array of shape (n_samples,)
            Lazy predictions, one block per partition of X; the model is one
            task of the graph, sent once to each worker that needs it.
        """
        check_is_fitted(self)
        if not (isinstance(X, da.Array) or hasattr(X, "to_dask_array")):
            return self.to_local().predict(X)
        X = self._dask_matrix(X, reset=False)
        local = dask.delayed(self.to_local(), pure=True, traverse=False)
        return X.map_blocks(_predict_block, local, dtype=np.float64, drop_axis=1, meta=np.zeros(0))

    def to_local(self):
        """The fitted model as a :class:`zunmerak.ZunRegressor`, for in-memory data.

        Returns
        -------
        ZunRegressor
            With the same model and attributes; its ``row_partitions`` is the
            number of partitions the model was fitted on.
        """
        check_is_fitted(self)
        params = {k: v for k, v in self.get_params(deep=False).items()
                  if k in ZunRegressor._get_param_names()}
        params["n_trees"] = len(self.model_.stage_predictors[0].grid_tensors) if self.n_stages_ else self.n_partitions_
        local = ZunRegressor(**params, row_partitions=self.n_partitions_)
        for name, value in vars(self).items():
            if name.endswith("_") and not name.startswith("_"):
                setattr(local, name, value)
        return local

    def partial_dependence(self, X, features, *, grid_resolution=100, percentiles=(0.05, 0.95)):
        """Partial dependence averaged over Dask data: per-partition sums added in partition order.

        Parameters
        ----------
        X : dask.array.Array or dask.dataframe.DataFrame of shape (n_samples, n_features)
        features : int, str or list of them
            The feature(s) whose joint partial dependence is computed.
        grid_resolution : int, default=100
            Grid points per feature, between the percentiles.
        percentiles : tuple of float, default=(0.05, 0.95)
            Grid ends, taken per partition over the numbers of each feature
            (missing values left out) and combined weighted by rows
            (approximate quantiles: no rows leave their workers).

        Returns
        -------
        Bunch
            ``grid_values`` (one array per feature) and ``average`` of shape
            (1, len(grid_values[0]), ...), in the units of y.
        """
        from sklearn.utils.extmath import cartesian

        check_is_fitted(self)
        client = self._client()
        with client.as_current():
            X = self._dask_matrix(X, reset=False)
        indices = feature_indices(self, features)
        low, high = percentiles
        if not 0 <= low < high <= 1:
            raise ValueError(f"percentiles must be increasing within [0, 1], got {percentiles}")
        # The grid spans the numbers: missing values (NaN) are left out, as in
        # zunmerak.partial_dependence.
        columns = [X[:, j] for j in indices]
        numbers = client.compute([(~da.isnan(c)).sum() for c in columns])
        if any(count.result(timeout=self.timeout) == 0 for count in numbers):
            raise ValueError(ONLY_MISSING)
        ends = client.compute([da.percentile(c[~da.isnan(c)], [100 * low, 100 * high]) for c in columns])
        ends = [end.result(timeout=self.timeout) for end in ends]
        grid_values = [np.unique(np.linspace(a, b, int(grid_resolution))) for a, b in ends]
        grid = cartesian(grid_values)
        model = dask.delayed(self.model_.to_bytes(), pure=True)
        sums = X.map_blocks(_pd_block, model, indices, grid, dtype=np.float64, drop_axis=1,
                            chunks=((len(grid),) * X.numblocks[0],), meta=np.zeros(0))
        totals = client.compute(sums.reshape(X.numblocks[0], len(grid))).result(timeout=self.timeout)
        average = np.sum(totals, axis=0) / X.shape[0]
        shape = tuple(len(v) for v in grid_values)
        return Bunch(grid_values=grid_values, average=self._in_target_units(average).reshape(1, *shape))

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.non_deterministic = False
        return tags

    def __getstate__(self):
        state = super().__getstate__()
        state.pop("client", None)  # a client does not pickle; the unpickled estimator takes the current one
        return state

    def __setstate__(self, state):
        state = dict(state)
        state.setdefault("client", None)
        super().__setstate__(state)


def _pd_block(block, model_bytes, indices, grid):
    """The partial dependence summed over a block's rows at every grid point."""
    if block.shape[0] == 0:
        return np.zeros(len(grid))
    model = ZUN.from_bytes(model_bytes)
    _, columns = model.compute_partial_dependence_function(indices, grid, np.ascontiguousarray(block))
    return columns.sum(axis=1) * block.shape[0]


class _Stages:
    """The driver's records of the stages fitted so far."""

    def __init__(self):
        self.trees, self.combined, self.energies, self.weights, self.train_errors = [], [], [], [], []

    def add(self, trees, combined, energy, weights, train_error):
        self.trees.append(trees)
        self.combined.append(combined)
        self.energies.append(energy)
        self.weights.append(weights)
        self.train_errors.append(train_error)

    def model(self, kept):
        """The first ``kept`` stages with the scalings of epoch ``kept - 1``'s solve."""
        w = self.weights[kept - 1]
        return _zunmerak._build_zun(self.trees[:kept], self.combined[:kept], np.ascontiguousarray(w[0::2]),
                                    np.ascontiguousarray(w[1::2]), np.asarray(self.energies[:kept]))


class _Factors:
    """Each partition's triangular factor of the scaling design, grown by the columns each epoch adds.

    A partition sends only its factor's two new columns and the new entries
    of its Q^T y; the earlier ones do not change as columns are added.
    """

    def __init__(self, parts):
        self.columns = [[] for _ in range(parts)]
        self.qty = [[] for _ in range(parts)]

    def add(self, appended):
        for p, (new_columns, new_qty, rows, _, _, _) in enumerate(appended):
            new_columns = np.asarray(new_columns, dtype=np.float64)
            self.columns[p] += [new_columns[:rows], new_columns[rows:]]
            self.qty[p].append(np.asarray(new_qty, dtype=np.float64))

    def whole(self):
        """``_solve_scaling``'s factors: every R column-major, Q^T y, rows per factor and the columns."""
        r, rows = [], []
        for columns in self.columns:
            # A column holds the rows the factor had when it came; R is zero below them.
            factor = np.zeros((len(columns), len(columns[-1])))
            for j, column in enumerate(columns):
                factor[j, :column.size] = column
            r.append(factor.ravel())
            rows.append(factor.shape[1])
        return np.concatenate(r), np.concatenate([np.concatenate(q) for q in self.qty]), rows, len(self.columns[0])


class _SharedArguments:
    """The arguments common to a round's tasks, placed once on each worker that runs one."""

    def __init__(self, client, values, deadline):
        self.client = client
        self.values = values
        self.deadline = deadline
        self.placed = {}

    def on(self, address):
        """What a task on ``address`` takes: a future of the values held there, or the values themselves."""
        if not self.values:
            return ()
        if address not in self.placed:
            try:
                [self.placed[address]] = self.client.scatter([self.values], workers=[address], hash=False,
                                                             timeout=max(1.0, self.deadline - time.monotonic()))
            except Exception:  # noqa: BLE001 - a worker leaving mid-round; the values then go with each task
                self.placed[address] = self.values
        return self.placed[address]


class _ClusterFit:
    """The driver's side of the rounds: one task per partition, pinned to where its state lives."""

    def __init__(self, client, states, timeout, after_round):
        self.client = client
        self.states = states
        self.timeout = timeout
        self.after_round = after_round
        self.records = {"scaling": None, "combined": [], "weights": []}
        self.factors = _Factors(len(states))
        self.rows = None
        self.valid_rows = None
        self.where = [None] * len(states)

    def round(self, kind, epoch, shared, per_part=None, combine=None):
        """Runs one step on every partition; their results in partition order, or ``combine`` of them.

        Partition p's step gets ``per_part[p] + shared``. ``shared``, the
        same for every partition (a stage's splits or grid, the weights),
        crosses to each worker once per round rather than once per partition.
        The results of a worker's partitions come back in one message. A
        ``combine`` (of results, giving one like them) is applied on each
        worker and then to what the workers sent; it must give the same
        whichever partitions share a worker, as adding integers does.
        """
        deadline = time.monotonic() + self.timeout
        alive = self._workers()
        arguments = _SharedArguments(self.client, tuple(shared), deadline)
        own = [()] * len(self.states) if per_part is None else [tuple(a) for a in per_part]
        futures = {p: self._submit(p, kind, epoch, own[p], arguments, None, deadline, alive)
                   for p in range(len(self.states))}
        results = [None] * len(self.states)
        combined = []
        while futures:
            self._wait(futures, kind, epoch, deadline)
            for p, future in list(futures.items()):
                if future.status == "error":
                    error = future.exception()
                    if not isinstance(error, _Behind):
                        raise self._failure(p, kind, epoch, error)
                    futures[p] = self._submit(p, kind, epoch, own[p], arguments, self.records, deadline, alive)
                elif future.status in ("cancelled", "lost"):
                    # Its result went with a worker that left: run again where the state is now.
                    alive = self._workers()
                    futures[p] = self._submit(p, kind, epoch, own[p], arguments, None, deadline, alive)
            if any(future.status == "pending" for future in futures.values()):
                alive = self._workers()
                for p, future in list(futures.items()):
                    if future.status == "pending" and self.where[p] not in alive:
                        # Pinned to a worker that left: its state is made again elsewhere.
                        self.client.cancel([future])
                        self.where[p] = None
                        futures[p] = self._submit(p, kind, epoch, own[p], arguments, None, deadline, alive)
                continue
            for parts, message in self._collect(futures, combine, kind, epoch, deadline):
                value = pickle.loads(message)
                if combine is not None:
                    combined.append(value)
                else:
                    for p, result in zip(parts, value, strict=True):
                        results[p] = result
                for p in parts:
                    del futures[p]
            # What a worker that left took with it is computed again.
            alive = self._workers()
            for p in list(futures):
                futures[p] = self._submit(p, kind, epoch, own[p], arguments, None, deadline, alive)
        self.after_round(kind, epoch)
        return results if combine is None else combine(*combined)

    def _collect(self, futures, combine, kind, epoch, deadline):
        """The finished steps' results, one message per worker: (partitions, their pickled results or combination).

        A worker that leaves before its message arrives is left out; its
        partitions' steps are run again.
        """
        by_worker = {}
        for p in sorted(futures):
            by_worker.setdefault(self.where[p], []).append(p)
        messages = {}
        for address, parts in by_worker.items():
            # Named by its first partition too: two messages of a round never share a key.
            key = f"zunmerak-{kind}-{epoch}-together-{parts[0]}-{time.monotonic_ns()}"
            messages[address] = self.client.submit(together, combine, *[futures[p] for p in parts],
                                                   workers=[address], allow_other_workers=False, pure=False, key=key)
        collected = []
        while messages:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise ClusterFitError(f"round {kind!r} of epoch {epoch} did not finish within {self.timeout} s "
                                      "(its results did not arrive); raise timeout= for slower clusters")
            self._poll(list(messages.values()), min(_POLL_SECONDS, remaining), "ALL_COMPLETED")
            alive = self._workers()
            for address, message in list(messages.items()):
                if message.status == "pending" and address in alive:
                    continue
                del messages[address]
                try:
                    collected.append((by_worker[address], message.result(timeout=max(1.0, remaining))))
                except Exception:  # noqa: BLE001 - lost with its worker: the steps run again
                    self.client.cancel([message])
        return collected

    def _submit(self, p, kind, epoch, own, shared, records, deadline, alive):
        """Step ``kind`` on partition p, pinned to the worker that holds its state.

        ``records`` (the fit's records so far) go only to a state found
        behind; a state made again needs them to catch up.
        """
        address = self._location(p, deadline, alive)
        return self.client.submit(run_step, self.states[p], kind, epoch, own, records, shared.on(address),
                                  workers=[address], allow_other_workers=False, pure=False,
                                  key=f"zunmerak-{kind}-{epoch}-{p}-{time.monotonic_ns()}")

    def _location(self, p, deadline, alive):
        """The worker holding partition p's state, waiting (until the deadline) while Dask makes it again."""
        while True:
            if self.where[p] is not None and self.where[p] in alive:
                return self.where[p]
            held = [a for a in self.client.who_has([self.states[p]]).get(self.states[p].key, ()) if a in alive]
            if held:
                self.where[p] = sorted(held)[0]
                return self.where[p]
            if self.states[p].status == "error":
                raise self._failure(p, "state", None, self.states[p].exception())
            if time.monotonic() > deadline:
                raise ClusterFitError(f"partition {p}'s state was not made again within {self.timeout} s "
                                      "after its worker left")
            self._poll([self.states[p]], _POLL_SECONDS, "FIRST_COMPLETED")
            alive = self._workers()

    def _workers(self):
        return _worker_addresses(self.client)

    def _wait(self, futures, kind, epoch, deadline):
        """Until every future has ended, or for one poll: a round with a pending task looks for workers that left."""
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            late = sorted(futures)
            raise ClusterFitError(f"round {kind!r} of epoch {epoch} did not finish within {self.timeout} s "
                                  f"(partitions {late[:10]} outstanding); raise timeout= for slower clusters")
        self._poll(list(futures.values()), min(_POLL_SECONDS, remaining), "ALL_COMPLETED")

    def _poll(self, futures, seconds, return_when):
        # wait() finds its client as the current one, which the fit's need not be.
        with self.client.as_current():
            try:
                distributed.wait(futures, timeout=seconds, return_when=return_when)
            except (TimeoutError, distributed.TimeoutError, *_CANCELLED):
                pass  # the caller looks at each future's status

    def _failure(self, p, kind, epoch, error):
        if isinstance(error, (ValueError, TypeError, MemoryError, ImportError)):
            return error
        where = f"round {kind!r} of epoch {epoch}" if epoch is not None else "making its state"
        failure = ClusterFitError(f"partition {p} failed in {where}: {type(error).__name__}: {error}")
        failure.__cause__ = error
        return failure
