"""NaN in X as a missing value: fitted, predicted, saved and explained."""
import pickle

import numpy as np
import pytest

from _zunmerak import ZUN
from zunmerak import ZunRegressor, contributions, partial_dependence

BINS = pytest.mark.parametrize("max_bins", [None, 16], ids=["exact", "binned"])


def quick_fit(x, y, **arguments):
    settings = dict(n_trees=3, n_iter=8, alpha=1.0, verbosity=0, seed=5)
    settings.update(arguments)
    return ZUN.fit(x, y, settings.pop("epochs", 4), **settings)


def missing_signal(rng, rows):
    """x0 is noise where present, but whether it is missing moves y by 3."""
    X = rng.uniform(-1, 1, size=(rows, 3))
    missing = rng.uniform(size=rows) < 0.3
    X[missing, 0] = np.nan
    y = 3.0 * missing + np.sin(3 * X[:, 1]) + rng.normal(scale=0.1, size=rows)
    return X, y, missing


def rmse(a, b):
    return float(np.sqrt(np.mean((a - b) ** 2)))


@BINS
def test_the_fit_learns_what_missingness_says(max_bins):
    rng = np.random.default_rng(1)
    X, y, _ = missing_signal(rng, 1200)
    test_X, test_y, test_missing = missing_signal(rng, 600)
    # The same rows with each missing value drawn at random: no model can tell them apart.
    blind_X = X.copy()
    blind_X[np.isnan(X)] = rng.uniform(-1, 1, size=np.isnan(X).sum())
    blind_test = test_X.copy()
    blind_test[test_missing, 0] = rng.uniform(-1, 1, size=test_missing.sum())
    params = dict(epochs=6, n_trees=3, n_iter=6, max_bins=max_bins, random_state=0, cv_folds=None)
    native = rmse(ZunRegressor(**params).fit(X, y).predict(test_X), test_y)
    blind = rmse(ZunRegressor(**params).fit(blind_X, y).predict(blind_test), test_y)
    assert native < 0.3 * blind, (native, blind)
    assert native < 0.3


# Groups a fit can tell apart: exactly, all; on 4 bins the quantiles skip
# the step from -inf to 0; on 2 bins only missing against present remains.
@pytest.mark.parametrize("max_bins, separable", [(None, (0, 1, 5)), (4, (0, 5)), (2, (0,))])
# On 2 bins every stage makes the same cut, so the stages' columns are nearly collinear.
@pytest.mark.filterwarnings("ignore:Design matrix of epoch")
def test_missing_values_and_infinities_are_groups_of_their_own(max_bins, separable):
    # One feature of four groups: NaN below -inf below the numbers (ties on
    # three values) below +inf, each with its own target.
    rng = np.random.default_rng(2)
    groups = rng.integers(0, 6, size=400)
    values = np.array([np.nan, -np.inf, 0.0, 1.0, 2.0, np.inf])
    targets = np.array([4.0, -3.0, 0.0, 0.0, 0.0, 2.0])
    x = np.column_stack([values[groups], rng.normal(size=400)])
    y = targets[groups]
    model, _ = quick_fit(x, y, epochs=6, n_iter=6, max_bins=max_bins, n_trees=1)
    predicted = model.predict(x)
    for g in separable:
        rows = groups == g
        np.testing.assert_allclose(predicted[rows], targets[g], atol=0.3, err_msg=f"group {values[g]}")
    for stage in model.stage_predictors:
        assert not any(np.isnan(s) for splits in stage.combined_grid_tensor.splits for s in splits)


def test_a_column_of_missing_values_is_never_cut():
    rng = np.random.default_rng(3)
    x = np.column_stack([np.full(200, np.nan), rng.uniform(size=200)])
    y = np.sin(6 * x[:, 1])
    model, result = quick_fit(x, y)
    assert result.err < 0.1 * np.var(y)
    for stage in model.stage_predictors:
        assert stage.combined_grid_tensor.splits[0] == []
    assert model.compute_aggregated_feature_importance(x)[0][0] == 0.0


@BINS
def test_missing_values_met_only_at_prediction_go_below_every_number(max_bins):
    rng = np.random.default_rng(4)
    x = rng.uniform(size=(300, 3))
    y = 5 * x[:, 0] - 3 * x[:, 1] ** 2 + x[:, 2]
    model, _ = quick_fit(x, y, max_bins=max_bins)
    query = rng.uniform(size=(50, 3))
    for j in range(3):
        with_nan, lowest = query.copy(), query.copy()
        with_nan[::2, j] = np.nan
        lowest[::2, j] = -1e300  # below every training value: interval 0
        np.testing.assert_array_equal(model.predict(with_nan), model.predict(lowest))


@BINS
def test_a_saved_model_predicts_missing_values_as_before(tmp_path, max_bins):
    rng = np.random.default_rng(5)
    X, y, _ = missing_signal(rng, 400)
    model, _ = quick_fit(X, y, max_bins=max_bins)
    model.save(str(tmp_path / "m.zun"))
    np.testing.assert_array_equal(ZUN.load(str(tmp_path / "m.zun")).predict(X), model.predict(X))
    estimator = ZunRegressor(epochs=3, n_trees=2, n_iter=4, max_bins=max_bins, random_state=0).fit(X, y)
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(estimator)).predict(X), estimator.predict(X))


@pytest.fixture(scope="module")
def with_missing():
    rng = np.random.default_rng(6)
    X, y, _ = missing_signal(rng, 500)
    X[rng.uniform(size=X.shape) < 0.1] = np.nan  # missing values in every column
    estimator = ZunRegressor(epochs=4, n_trees=3, n_iter=6, random_state=0, cv_folds=None).fit(X, y)
    return estimator, X


def test_contributions_add_up_to_the_predictions(with_missing):
    estimator, X = with_missing
    rows = X[:40]
    assert np.isnan(rows).any(axis=1).sum() > 10 and np.isnan(estimator.background_).any()
    result = contributions(estimator, rows)
    np.testing.assert_allclose(result.values.sum(axis=1) + result.base_value, estimator.predict(rows),
                               rtol=0, atol=1e-9)
    # The missingness of x0 is what moves the target most.
    assert np.argmax(np.abs(result.values).mean(axis=0)) == 0


def test_ice_curves_at_numbers_and_at_a_missing_value_are_predictions(with_missing):
    estimator, X = with_missing
    model, rows = estimator.model_, X[:30]
    x_range = np.array([np.nan, -1.0, 0.0, 0.5])
    for feature in range(3):
        curves = model.compute_ice_curves(rows, feature, x_range, X).sum(axis=2)
        for point, value in enumerate(x_range):
            replaced = rows.copy()
            replaced[:, feature] = value
            np.testing.assert_allclose(curves[:, point], model.predict(replaced), rtol=1e-12, atol=1e-12)


def test_partial_dependence_over_rows_with_missing_values(with_missing):
    estimator, X = with_missing
    result = partial_dependence(estimator, X, 0, grid_resolution=7, kind="both")
    grid = result["grid_values"][0]
    assert grid.size == 7 and not np.isnan(grid).any()
    brute = []
    for value in grid:
        changed = X.copy()
        changed[:, 0] = value
        brute.append(estimator.predict(changed))
    brute = np.array(brute)
    np.testing.assert_allclose(result["average"][0], brute.mean(axis=1), rtol=1e-10, atol=1e-10)
    np.testing.assert_allclose(result["individual"][0], brute.T, rtol=1e-10, atol=1e-10)
    with pytest.raises(ValueError, match="holds only missing values"):
        partial_dependence(estimator, np.where(np.arange(3) == 1, np.nan, X), 1)


def test_importances_see_the_missingness(with_missing):
    estimator, X = with_missing
    assert np.all(np.isfinite(estimator.feature_importances_))
    assert np.argmax(estimator.feature_importances_) == 0
    backbone, tilt, weights = estimator.model_.compute_aggregated_feature_importance(X)
    assert np.all(np.isfinite(backbone)) and np.all(np.isfinite(tilt))
    assert weights.sum() == pytest.approx(1.0)


@BINS
@pytest.mark.parametrize("arguments", [{}, {"bagged": True, "row_partitions": 3}], ids=["combined", "bagged_parts"])
def test_weighted_fits_take_missing_values_and_a_zero_weight_drops_the_row(max_bins, arguments):
    rng = np.random.default_rng(7)
    X, y, _ = missing_signal(rng, 300)
    weights = rng.integers(0, 4, size=300).astype(float)
    kept = weights > 0
    weighted, _ = quick_fit(X, y, max_bins=max_bins, sample_weight=weights, **arguments)
    ones = np.where(kept, 1.0, 0.0)
    with_zeros, _ = quick_fit(X, y, max_bins=max_bins, sample_weight=ones, **arguments)
    dropped, _ = quick_fit(X[kept], y[kept], max_bins=max_bins, **arguments)
    assert np.isfinite(weighted.predict(X)).all()
    np.testing.assert_allclose(with_zeros.predict(X), dropped.predict(X), rtol=0, atol=1e-12)
