"""What a Dask worker keeps of one partition during a cluster fit, and the steps run on it.

A partition's state lives on the worker that made it, from the first epoch
to the last: its training rows (with their sort order or bin codes), its
residuals, its growing factor of the scaling design and its validation
columns, inside a native ``_PartitionFit``. Each step says where in the fit
it expects the state to be (stages appended, epoch of the weights applied).
A state Dask made again from the partition's rows after its worker died, or
one that was moved (pickled), is behind; the step then raises
:class:`_Behind` and the driver sends it again with the records of the fit so
far, from which the state is rebuilt: replaying the stages' columns gives the
same bits as the state that was lost.
"""
from __future__ import annotations

import pickle
import sys
import threading

import numpy as np


class _Behind(Exception):
    """A partition's state is not where a step expects it: it needs the fit's records."""

    def __init__(self, index, position):
        super().__init__(f"partition {index} holds the state at {position}")
        self.index = index
        self.position = position

    def __reduce__(self):
        return type(self), (self.index, self.position)


def validation_mask(rows: int, fraction: float, seed: int, index: int) -> np.ndarray:
    """Which of a partition's rows are validation rows: a fixed share drawn within the partition.

    Drawn from the fit's seed and the partition's index, so the same
    partition gets the same rows whichever worker makes it, and made again.
    At least two rows, and at least one left to train on.
    """
    mask = np.zeros(rows, dtype=bool)
    if fraction <= 0:
        return mask
    count = min(max(int(round(fraction * rows)), 2), rows - 1)
    if count < 2:
        raise ValueError(f"partition {index} has {rows} rows: too few to hold out validation rows "
                         f"(validation_fraction={fraction}); use larger partitions or early_stopping=False")
    chosen = np.random.default_rng([seed % 2**63, index]).choice(rows, size=count, replace=False)
    mask[chosen] = True
    return mask


def _float_block(values, name: str, index: int, ndim: int, allow_nan: bool = False) -> np.ndarray:
    try:
        block = np.ascontiguousarray(np.asarray(values, dtype=np.float64))
    except (TypeError, ValueError) as error:
        raise ValueError(f"partition {index} of {name} is not numeric: {error}") from error
    if block.ndim != ndim:
        raise ValueError(f"partition {index} of {name} has {block.ndim} dimensions, expected {ndim}")
    # NaN in X is a missing value, as in ZunRegressor; targets must be numbers.
    bad = np.isinf(block) if allow_nan else ~np.isfinite(block)
    if bad.any():
        where = tuple(int(i) for i in np.argwhere(bad)[0])
        kind = "infinite" if allow_nan else "missing or infinite"
        raise ValueError(f"DaskZunRegressor cannot fit {kind} values: partition {index} of {name} "
                         f"has {block[where]} at {'row, column ' if ndim == 2 else 'index '}{where}. Fill them in "
                         "or drop those rows first.")
    return block


class PartitionState:
    """One partition's rows and fitting state, kept on its worker across epochs."""

    def __init__(self, index, x, y, seed, validation_fraction, max_bins):
        self.index = index
        self.max_bins = max_bins
        x = _float_block(x, "X", index, 2, allow_nan=True)
        y = _float_block(y, "y", index, 1)
        if x.shape[0] != y.shape[0]:
            raise ValueError(f"partition {index} has {x.shape[0]} rows of X but {y.shape[0]} of y")
        if x.shape[0] == 0:
            raise ValueError(f"partition {index} holds no row; drop empty partitions first")
        valid = validation_mask(x.shape[0], validation_fraction, seed, index)
        self._x = x[~valid]
        self.y = y[~valid]  # in the units of y; the native state holds them standardised
        self.x_valid = x[valid] if valid.any() else None
        self.y_valid = y[valid] if valid.any() else None
        self.fit = None
        self.scaling = None  # (y_mean, y_scale) the native state was made with
        self.weights_epoch = -1
        self.last_append = None  # (epoch, result): a repeated append returns it
        self.lock = threading.Lock()

    # Made again from its rows when pickled (spilled to disk or moved): the
    # native state does not travel, and the next step rebuilds it.
    def __reduce__(self):
        return _restore, (self.index, self.max_bins, self.x, self.y, self.x_valid, self.y_valid)

    def __sizeof__(self):
        # What Dask weighs before it moves data: the rows, their copy and
        # sort order in the native state, the design factor.
        arrays = (self.y, self.x_valid, self.y_valid)
        held = sum(a.nbytes for a in arrays if a is not None) + sys.getsizeof(object())
        return held + 3 * self.y.size * 8 * (self.n_features + 2)

    @property
    def x(self) -> np.ndarray:
        return self._x if self.fit is None else self.fit.arrays()[0]

    @property
    def n_features(self) -> int:
        return self.x.shape[1] if self.fit is None else self._n_features

    @property
    def position(self):
        """(stages appended, epoch of the weights applied), or None before the native state exists."""
        return None if self.fit is None else (self.fit.stages, self.weights_epoch)

    # --- before the fit: the target's statistics -----------------------------

    def target_extent(self):
        return self.y.size, float(np.max(np.abs(self.y)))

    def target_sum(self, unit):
        return float(np.sum(self.y / unit, dtype=np.float64))

    def target_squares(self, unit, mean):
        deviation = self.y / unit - mean
        # np.sum, not a BLAS dot: the same bits whatever the thread count.
        return float(np.sum(deviation * deviation))

    def background(self, count):
        """At most ``count`` of the partition's training rows, drawn with a fixed seed."""
        x = self.x
        if x.shape[0] <= count:
            return x
        return x[np.sort(np.random.default_rng(self.index).choice(x.shape[0], size=count, replace=False))]

    # --- the native state ---------------------------------------------------------

    def prepare(self, y_mean, y_scale):
        from _zunmerak import _PartitionFit

        valid = {}
        if self.x_valid is not None:
            valid = dict(x_valid=self.x_valid, y_valid=(self.y_valid - y_mean) / y_scale)
        x = self.x
        self._n_features = x.shape[1]
        self.fit = _PartitionFit(x, (self.y - y_mean) / y_scale, max_bins=self.max_bins, **valid)
        self._x = None  # the native state holds the only copy
        self.scaling = (y_mean, y_scale)
        self.weights_epoch = -1
        self.last_append = None

    def rebuild(self, records, stages, weights_epoch):
        """Brings the native state to (stages, weights_epoch) from the fit's records."""
        if self.fit is not None:
            self._x = self.fit.arrays()[0]
            self.fit = None
        self.prepare(*records["scaling"])
        # The weights are applied where the lost state applied them, to the
        # stages up to their epoch, so the residuals get the same bits.
        applied = weights_epoch + 1
        for combined in records["combined"][:applied]:
            self.fit.append_stage(combined)
        if weights_epoch >= 0:
            self.fit.apply_weights(records["weights"][weights_epoch])
            self.weights_epoch = weights_epoch
        for combined in records["combined"][applied:stages]:
            self.fit.append_stage(combined)

    def need(self, stages, weights_epoch, records):
        if self.position == (stages, weights_epoch) and self.scaling is not None:
            return
        if records is None:
            raise _Behind(self.index, self.position)
        self.rebuild(records, stages, weights_epoch)

    # --- the epoch's steps ----------------------------------------------------------

    def fit_trees(self, epoch, seeds, all_rows, fit_params):
        return [self.fit.fit_tree(seed, all_rows, **fit_params) for seed in seeds]

    def count_intervals(self, epoch, split_values, split_lengths):
        return compact_counts(self.fit.count_intervals(split_values, split_lengths))

    def append_stage(self, epoch, combined):
        r, qty, rows, cols, plus, minus = self.fit.append_stage(combined)
        # Adding columns leaves the earlier columns of R and the head of Q^T y
        # as they were: only the stage's two columns and Q^T y's new entries
        # travel, not the whole factor (which grows with the epochs squared).
        # Lists: a pickled array costs about a hundred bytes beyond its values.
        earlier = min(self.fit.rows, cols - 2)
        result = (r[(cols - 2) * rows:].tolist(), qty[earlier:].tolist(), rows, cols, plus, minus)
        self.last_append = (epoch, result)
        return result

    def apply_weights(self, epoch, weights):
        result = self.fit.apply_weights(weights)
        self.weights_epoch = epoch
        return result


def _restore(index, max_bins, x, y, x_valid, y_valid):
    state = PartitionState.__new__(PartitionState)
    state.index, state.max_bins = index, max_bins
    state._x, state.y, state.x_valid, state.y_valid = x, y, x_valid, y_valid
    state.fit, state.scaling, state.weights_epoch, state.last_append = None, None, -1, None
    state.lock = threading.Lock()
    return state


def compact_counts(counts) -> np.ndarray:
    """Counts as the narrowest of uint32 and uint64 that holds them.

    An array, not a list: Dask weighs (and counts as sent) a list of ints at
    tens of bytes per entry.
    """
    counts = np.asarray(counts, dtype=np.uint64)
    return counts.astype(np.uint32) if counts.size and counts.max() < 2**32 else counts


def add_counts(*counts) -> np.ndarray:
    """Several partitions' rows per interval as one: integers, the same sum in any grouping."""
    return compact_counts(np.sum(np.asarray(counts, dtype=np.uint64), axis=0, dtype=np.uint64))


def add_importance_sums(*sums):
    """Several partitions' :func:`importance_sums` as one: the counts added, each stage's squares all kept.

    The squares are added up once, by ``math.fsum`` on the driver, which
    gives the same sum in any order.
    """
    stages = range(len(sums[0][1]))
    counts = [[np.sum([part[0][l][j] for part in sums], axis=0) for j in range(len(sums[0][0][l]))] for l in stages]
    return counts, [[square for part in sums for square in part[1][l]] for l in stages]


def together(combine, *results):
    """A worker's results of one round as one message: ``combine(*results)``, or the list of them.

    Pickled, so that Dask weighs (and counts as sent) what crosses the
    network: it weighs a Python object by an estimate of its size in memory,
    about a hundred bytes for a tuple of two floats.
    """
    return pickle.dumps(list(results) if combine is None else combine(*results), protocol=pickle.HIGHEST_PROTOCOL)


def make_state(index, x, y, seed, validation_fraction, max_bins):
    """The task that makes a partition's state from its blocks of X and y."""
    return PartitionState(index, x, y, seed, validation_fraction, max_bins)


def run_step(state, kind, epoch, arguments, records=None, shared=()):
    """One step of one partition: checks (or rebuilds) the state's position, then runs the step.

    The step's arguments are the partition's own ``arguments`` followed by
    the ``shared`` ones of every partition of the round. ``records`` are the
    fit's records so far (scaling, combined grids, weights per epoch), sent
    only after the state was found behind.
    """
    arguments = tuple(arguments) + tuple(shared)
    with state.lock:
        if kind == "statistics":
            method, *rest = arguments
            return getattr(state, method)(*rest)
        if kind == "prepare":
            if state.scaling != tuple(arguments) or state.position != (0, -1):
                state.prepare(*arguments)
            return state.fit.rows, 0 if state.y_valid is None else state.y_valid.size
        if kind == "append":
            if state.position == (epoch + 1, epoch - 1) and state.last_append and state.last_append[0] == epoch:
                return state.last_append[1]
            state.need(epoch, epoch - 1, records)
            return state.append_stage(epoch, *arguments)
        if kind in ("apply", "apply+trees"):
            if state.position is None or state.position[0] != epoch + 1:
                state.need(epoch + 1, epoch - 1, records)
            if kind == "apply":
                return state.apply_weights(epoch, *arguments)
            # The next stage's trees fit on the residuals these weights leave.
            seeds, weights, all_rows, fit_params = arguments
            return state.apply_weights(epoch, weights), state.fit_trees(epoch + 1, seeds, all_rows, fit_params)
        if kind == "importance":
            return importance_sums(state.x, *arguments, counter=state.fit)
        state.need(epoch, epoch - 1, records)
        if kind == "trees":
            return state.fit_trees(epoch, *arguments)
        if kind == "counts":
            return state.count_intervals(epoch, *arguments)
        raise ValueError(f"unknown step {kind!r}")


def importance_sums(x, model_bytes, counter=None):
    """Per stage and feature, rows per interval of its combined grid; per stage, the sum of its squared prediction.

    Both add up over partitions, which is all the importances need of the
    rows; the sum of squares comes in a list, which :func:`add_importance_sums`
    extends with other partitions' sums.
    ``counter``, the partition's native state when it has one, counts the
    rows over its sorted features instead of searching every row.
    """
    from _zunmerak import ZUN

    counts, squares = [], []
    for stage in ZUN.from_bytes(model_bytes).stage_predictors:
        grid = stage.combined_grid_tensor
        counts.append(_grid_counts(x, grid, counter))
        prediction = stage.predict(x)
        squares.append([float(np.dot(prediction, prediction))])
    return counts, squares


def _grid_counts(x, grid, counter):
    """Rows per interval of each feature of ``grid``; a missing value lies in interval 0."""
    if counter is not None:
        lengths = [len(splits) for splits in grid.splits]
        values = np.concatenate([np.asarray(splits, dtype=np.float64) for splits in grid.splits])
        flat = np.asarray(counter.count_intervals(values, lengths), dtype=np.int64)
        return np.split(flat, np.cumsum([length + 1 for length in lengths])[:-1])
    per_feature = []
    for j, splits in enumerate(grid.splits):
        last = len(grid.backbone_values[j]) - 1
        found = np.minimum(np.searchsorted(np.asarray(splits), x[:, j], side="right"), last)
        # searchsorted puts NaN past every split; a missing value lies in interval 0.
        intervals = np.where(np.isnan(x[:, j]), 0, found)
        per_feature.append(np.bincount(intervals, minlength=last + 1))
    return per_feature
