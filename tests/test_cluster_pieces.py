"""The private pieces a fit on a cluster is made of: each user mistake is a clear exception."""
import numpy as np
import pytest

import _zunmerak
from _zunmerak import _PartitionFit


@pytest.fixture(scope="module")
def part():
    rng = np.random.default_rng(3)
    x = rng.uniform(size=(40, 3))
    return x, x[:, 0] - x[:, 1] ** 2


@pytest.fixture(scope="module")
def trees(part):
    x, y = part
    partition = _PartitionFit(x, y)
    return [partition.fit_tree(seed, 80, 1, n_iter=4) for seed in (1, 2)]


CASES = {
    "validation x alone": (lambda x, y, t: _PartitionFit(x, y, x_valid=x), ValueError, "go together"),
    "share above all rows": (lambda x, y, t: _PartitionFit(x, y).fit_tree(1, 39, 1), ValueError,
                             "a partition of 40 rows cannot be a share of 39 rows"),
    "bad tree parameter": (lambda x, y, t: _PartitionFit(x, y).fit_tree(1, 40, 1, n_trees=0), ValueError,
                           "n_trees must be at least 1"),
    "split lengths": (lambda x, y, t: _PartitionFit(x, y).count_intervals(np.array([0.5, 0.6]), [1, 0, 0, 1]),
                      ValueError, "split lists for 4 features on a partition of 3 columns"),
    "split values not adding up": (lambda x, y, t: _PartitionFit(x, y).count_intervals(np.array([0.5]), [2]),
                                   ValueError,
                                   "split_values: 1 values for lengths adding up to 2"),
    "bytes that are no grid tensor": (lambda x, y, t: _PartitionFit(x, y).append_stage(b"\x01\x02"), ValueError,
                                      "combined: not a grid tensor"),
    "text for a grid tensor": (lambda x, y, t: _PartitionFit(x, y).append_stage("grid"), TypeError,
                               "combined: expected the bytes of a grid tensor"),
    "weights before any stage": (lambda x, y, t: _PartitionFit(x, y).apply_weights(np.ones(2)), ValueError,
                                 "2 weights for a partition design of 0 columns"),
    "no trees": (lambda x, y, t: _zunmerak._union_splits([]), ValueError, "Cannot aggregate empty grid list"),
    "counts off the union grid": (lambda x, y, t: _zunmerak._aggregate_from_counts(t, [1, 2], [1, 1], 1.0),
                                  ValueError, "interval counts: 2 feature lists for a union grid of 3 features"),
    "no factor": (lambda x, y, t: _zunmerak._solve_scaling(np.zeros(0), np.zeros(0), [], 2, 40), ValueError,
                  "at least one factor"),
    "stage records of other lengths": (lambda x, y, t: _zunmerak._build_zun([t], t[:1], np.ones(2), np.ones(1),
                                                                            np.ones(1)),
                                       ValueError, "1 combined grid tensors but 2, 1 and 1 scalings"),
    "fit parameters": (lambda x, y, t: _zunmerak._check_fit_params(epochs=1, refinement_strategy="l3"), ValueError,
                       "l3"),
}


@pytest.mark.parametrize("call, error, message", CASES.values(), ids=CASES.keys())
def test_mistakes_raise_what_was_wrong(part, trees, call, error, message):
    x, y = part
    with pytest.raises(error, match=message):
        call(x, y, trees)
