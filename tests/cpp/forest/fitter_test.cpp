/*
 * Tests fit_boosted from end to end on wavy problems. The areas covered are the rule that decays
 * iteration counts between epochs, the agreement of stages, predictions, residuals and error with
 * one another and with a least-squares refit of all stages, and reproducibility across seeds,
 * worker thread counts and row partitions. Further tests cover validation scoring and early
 * stopping, per-fit log levels and queued lines, stopping or cancelling through FitControl at an
 * epoch end, and the errors raised for unusable rows or oversized counts. Several tests rebuild
 * part of a fit by hand from the same seed stream and compare the result exactly.
 */
#include "forest/fitter.hpp"
#include "wavy_problem.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "error.hpp"
#include "fit_control.hpp"
#include "forest/epoch_scaling.hpp"
#include "forest/prediction.hpp"
#include "grid_tensor/fit.hpp"
#include "logging/simple.hpp"
#include "matrix_view.hpp"
#include "random.hpp"
#include "stage_predictor.hpp"
#include "stage_predictor/tree_rows.hpp"

namespace zun {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
// Largest uint64, used both as a saturated iteration count and as an oversized count.
constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();

using Problem = WavyProblem;

// By default 101 rows and 4 feature columns.
Problem make_problem(std::uint64_t seed, std::size_t rows = 101, std::size_t cols = 4) {
    return make_wavy_problem(seed, rows, cols);
}

// Sets only these fields and turns logging off; everything else keeps its default.
ZUNBoostedParams boosted_params(std::uint64_t epochs, std::uint64_t n_trees, std::uint64_t n_iter, double alpha,
                                std::uint64_t seed = 42) {
    ZUNBoostedParams params;
    params.epochs = epochs;
    params.seed = seed;
    params.log_level = "off";
    params.sp_params.n_trees = n_trees;
    params.sp_params.tg_params.n_iter = n_iter;
    params.sp_params.tg_params.refinement_strategy_params.alpha = alpha;
    return params;
}

BoostedFitResult fit(const Problem& p, const ZUNBoostedParams& params) {
    return fit_boosted(p.x_view(), p.y_view(), params);
}

// Mean of squared entries: the error measure used for targets and residuals.
double mean_of_squares(const std::vector<double>& values) {
    double sum = 0.0;
    for (const double v : values) {
        sum += v * v;
    }
    return sum / static_cast<double>(values.size());
}

// Puts back the OpenMP thread count when it goes out of scope, so a test that changes it does not
// affect later tests.
struct ThreadCount {
    // Captured at construction, before the test changes the count.
    int saved = omp_get_max_threads();
    ~ThreadCount() { omp_set_num_threads(saved); }
};

// Standard output while `action` runs; the fit sets the level itself.
std::string captured_output(const std::function<void()>& action) {
    ::testing::internal::CaptureStdout();
    action();
    const std::string output = ::testing::internal::GetCapturedStdout();
    // The fit leaves its own level in force, so the level is turned off again here to keep later
    // tests quiet.
    logging::set_max_level(logging::Level::Off);
    return output;
}

// Prefix of the condition-number warning line searched for in captured output.
const char* const condition_warning = "[zun::forest::fitter] [WARN] Design matrix of epoch ";

// A row-major matrix of a stage list's columns (f+, -f-, f+, -f-, ...).
struct Design {
    std::vector<double> values;
    std::size_t rows = 0;
    std::size_t cols = 0;

    MatrixView view() const { return MatrixView::contiguous(values.data(), rows, cols); }
};

Design design_of(const std::vector<StagePredictor>& stages, const Problem& p) {
    // Two columns per stage, stored row-major, with stage k at columns 2k and 2k + 1 of each row.
    Design d{std::vector<double>(p.rows * 2 * stages.size()), p.rows, 2 * stages.size()};
    for (std::size_t k = 0; k < stages.size(); ++k) {
        const Components c = compute_f_plus_minus(stages[k].primary_grid_tensor, p.x_view());
        for (std::size_t i = 0; i < p.rows; ++i) {
            d.values[i * d.cols + 2 * k] = c.f_plus[i];
            // The minus component is negated, so the columns follow the (f+, -f-) order of the
            // fit's weights.
            d.values[i * d.cols + 2 * k + 1] = -c.f_minus[i];
        }
    }
    return d;
}

// Checks the rounding and clamping of decayed_iterations on a table of n_iter and decay pairs.
TEST(DecayedIterations, RoundsHalvesAwayFromZeroSaturatesAndNeverReachesZero) {
    struct Case {
        std::uint64_t n_iter;
        double decay;
        std::uint64_t expected;
    };
    // For example, 10 x 0.24 = 2.4 rounds to 2 and 10 x 0.25 = 2.5 rounds to 3. Zero, negative,
    // NaN and -inf decays give 1, 2^53 x 1.0 stays exact, and 10 x 1e300 or inf saturates at the
    // largest uint64.
    const std::vector<Case> cases = {
        {10, 0.5, 5},
        {5, 0.5, 3},  // 2.5
        {3, 0.5, 2},  // 1.5
        {2, 0.5, 1},
        {1, 0.5, 1},  // 0.5 rounds up to 1
        {10, 0.24, 2},
        {10, 0.25, 3},  // 2.5
        {10, 0.0, 1},
        {10, 1.0, 10},
        {1, 1.0, 1},
        {10, 1.5, 15},
        {std::uint64_t{1} << 53, 1.0, std::uint64_t{1} << 53},
        {10, nan, 1},
        {10, -0.5, 1},
        {10, -inf, 1},
        {10, 1e300, most},
        {10, inf, most},
        {most, 1.0, most},
        {most, 2.0, most},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n_iter << " x " << c.decay);
        EXPECT_EQ(decayed_iterations(c.n_iter, c.decay), c.expected);
    }
}

// Each epoch applies the decay to the previous count, not to the first. With 0.5 from 10 this
// gives 5, 3 (from 2.5), 2 (from 1.5), 1, and then 1 again.
TEST(DecayedIterations, DecayCompoundsFromEpochToEpoch) {
    struct Case {
        double decay;
        std::vector<std::uint64_t> sequence;
    };
    const std::vector<Case> cases = {
        {0.5, {10, 5, 3, 2, 1, 1}},
        {0.0, {10, 1, 1, 1}},
        {1.0, {10, 10, 10, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.decay);
        // Starts from the first expected count and applies decayed_iterations repeatedly until the
        // sequence is as long as the expected one.
        std::vector<std::uint64_t> sequence = {c.sequence.front()};
        while (sequence.size() < c.sequence.size()) {
            sequence.push_back(decayed_iterations(sequence.back(), c.decay));
        }
        EXPECT_EQ(sequence, c.sequence);
    }
}

// With 0 epochs there are no stages, the predictions are zero and the error is the mean square of
// y.
TEST(FitBoosted, NoEpochsLeavesTheTargetAsResidual) {
    const Problem p = make_problem(1, 30);
    const BoostedFitResult result = fit(p, boosted_params(0, 2, 4, 0.0));
    EXPECT_TRUE(result.stages.empty());
    EXPECT_EQ(result.residuals, p.y);
    EXPECT_EQ(result.y_hat, std::vector<double>(p.rows, 0.0));
    EXPECT_DOUBLE_EQ(result.error, mean_of_squares(p.y));
}

TEST(FitBoosted, ModelReproducesTheFitsPredictionsAndResiduals) {
    const Problem p = make_problem(2);
    for (const double alpha : {0.0, 1.0}) {
        SCOPED_TRACE(alpha);
        // Alpha 0 and alpha 1 both run, since alpha changes the scalings a lot, as the comment
        // below notes.
        const BoostedFitResult result = fit(p, boosted_params(3, 3, 6, alpha));
        ASSERT_EQ(result.stages.size(), 3u);
        std::vector<double> model(p.rows, 0.0);
        for (const StagePredictor& stage : result.stages) {
            EXPECT_TRUE(stage.scaling_plus.has_value());
            EXPECT_TRUE(stage.scaling_minus.has_value());
            ASSERT_TRUE(stage.energy.has_value());
            const Components c = compute_f_plus_minus(stage.primary_grid_tensor, p.x_view());
            // A stage's stored energy must be the mean square of f+ plus that of f-, checked
            // relative to the energy itself.
            EXPECT_NEAR(*stage.energy, mean_of_squares(c.f_plus) + mean_of_squares(c.f_minus), 1e-12 * *stage.energy);
            const std::vector<double> prediction = predict(stage, p.x_view());
            for (std::size_t i = 0; i < p.rows; ++i) {
                model[i] += prediction[i];
            }
        }
        // Large cancelling scalings (alpha 0) cost digits in the sum.
        double scale = 1.0;
        for (const StagePredictor& stage : result.stages) {
            // The tolerance scale is the largest absolute scaling over all stages, and at least 1.
            scale = std::max({scale, std::abs(*stage.scaling_plus), std::abs(*stage.scaling_minus)});
        }
        ASSERT_EQ(result.y_hat.size(), p.rows);
        ASSERT_EQ(result.residuals.size(), p.rows);
        for (std::size_t i = 0; i < p.rows; ++i) {
            EXPECT_NEAR(model[i], result.y_hat[i], 1e-10 * scale) << "row " << i;
            // Residuals must be y - y_hat up to rounding, with a tolerance scaled by 1 + |y|.
            EXPECT_NEAR(p.y[i] - result.y_hat[i], result.residuals[i], 1e-14 * (1.0 + std::abs(p.y[i])))
                << "row " << i;
        }
        // The reported error is the mean square of the residuals.
        EXPECT_NEAR(result.error, mean_of_squares(result.residuals), 1e-15 * result.error);
        // Three stages do better than none.
        EXPECT_LT(result.error, mean_of_squares(p.y));
    }
}

TEST(FitBoosted, ScalingsAreTheLeastSquaresFitOfEveryStageAgainstTheTarget) {
    // The residual of a least-squares fit is orthogonal to every column of the
    // design matrix: to old stages too (all of them rescaled), and against y,
    // not the residuals the last stage was fitted on.
    const Problem p = make_problem(3);
    const BoostedFitResult result = fit(p, boosted_params(3, 2, 6, 1.0));
    // Rebuilds the design in the fit's column order, f+ then -f- for each stage.
    const Design d = design_of(result.stages, p);
    // Euclidean norm of the residuals: the mean of squares times the row count, square-rooted.
    const double norm_r = std::sqrt(mean_of_squares(result.residuals) * static_cast<double>(p.rows));
    for (std::size_t col = 0; col < d.cols; ++col) {
        double dot = 0.0;
        double norm = 0.0;
        for (std::size_t i = 0; i < p.rows; ++i) {
            dot += d.values[i * d.cols + col] * result.residuals[i];
            norm += d.values[i * d.cols + col] * d.values[i * d.cols + col];
        }
        // The tolerance scales with both the column norm and the residual norm, so it bounds the
        // cosine between them by 1e-9.
        EXPECT_NEAR(dot, 0.0, 1e-9 * std::sqrt(norm) * norm_r) << "column " << col;
    }
}

TEST(FitBoosted, EpochsContinueOneSeedStreamAndFitTheRescaledResiduals) {
    // Rebuilds two epochs by hand: epoch 0 fits its trees on y with the first
    // n_trees draws; epoch 1 fits on y minus the epoch-0 least-squares
    // prediction, with the next draws and the decayed iteration count.
    const Problem p = make_problem(4, 80, 3);
    ZUNBoostedParams params = boosted_params(2, 2, 6, 1.0, 1234);
    params.decay = 0.5;
    const BoostedFitResult result = fit(p, params);
    ASSERT_EQ(result.stages.size(), 2u);

    // The test expects one u64 per tree drawn from an Rng seeded with params.seed, continuing
    // across epochs: two draws for epoch 0, then the next two for epoch 1.
    Rng seeds(1234);
    GridTensorParams tree_params = params.sp_params.tg_params;
    for (std::size_t t = 0; t < 2; ++t) {
        SCOPED_TRACE(t);
        Rng rng(seeds.next_u64());
        EXPECT_EQ(result.stages[0].grid_tensors[t],
                  fit_grid_tensor(p.x_view(), p.y_view(), tree_params, rng).grid_tensor);
    }

    const Design first = design_of({result.stages[0]}, p);
    const std::optional<EpochScaling> w0 = solve_epoch_scaling(first.view(), p.y_view());
    ASSERT_TRUE(w0.has_value());
    // The fit's prediction comes from its factor of the design, as here.
    const std::vector<double> prediction = DesignQr::of(first.view(), p.y_view()).multiply(w0->weights);
    // The target of epoch 1: y minus the epoch-0 least-squares prediction.
    std::vector<double> r1(p.rows);
    for (std::size_t i = 0; i < p.rows; ++i) {
        r1[i] = p.y[i] - prediction[i];
    }
    // Decay 0.5 applied to 6 iterations gives 3 for epoch 1.
    tree_params.n_iter = 3;
    for (std::size_t t = 0; t < 2; ++t) {
        SCOPED_TRACE(t);
        Rng rng(seeds.next_u64());
        EXPECT_EQ(result.stages[1].grid_tensors[t],
                  fit_grid_tensor(p.x_view(), VectorView::contiguous(r1.data(), r1.size()), tree_params, rng)
                      .grid_tensor);
    }

    // The last solve covers both stages and sets all four scalings.
    const Design both = design_of(result.stages, p);
    const std::optional<EpochScaling> w1 = solve_epoch_scaling(both.view(), p.y_view());
    ASSERT_TRUE(w1.has_value());
    ASSERT_EQ(w1->weights.size(), 4u);
    // The comparisons are exact, so the fit's final scalings must be the weights of this one solve
    // over both stages, in the order f+0, -f-0, f+1, -f-1.
    EXPECT_EQ(result.stages[0].scaling_plus, w1->weights[0]);
    EXPECT_EQ(result.stages[0].scaling_minus, w1->weights[1]);
    EXPECT_EQ(result.stages[1].scaling_plus, w1->weights[2]);
    EXPECT_EQ(result.stages[1].scaling_minus, w1->weights[3]);
}

// The same seed must give identical stages, predictions and error, and seed 9 must change at least
// the first stage's trees.
TEST(FitBoosted, SameSeedSameModelOtherSeedOtherModel) {
    const Problem p = make_problem(5);
    const ZUNBoostedParams params = boosted_params(2, 3, 5, 1.0, 8);
    const BoostedFitResult first = fit(p, params);
    const BoostedFitResult again = fit(p, params);
    EXPECT_EQ(again.stages, first.stages);
    EXPECT_EQ(again.y_hat, first.y_hat);
    EXPECT_EQ(again.error, first.error);

    const BoostedFitResult other = fit(p, boosted_params(2, 3, 5, 1.0, 9));
    EXPECT_NE(other.stages[0].grid_tensors, first.stages[0].grid_tensors);
}

TEST(FitBoosted, ModelIsTheSameForAnyNumberOfWorkerThreads) {
    const Problem p = make_problem(6);
    ZUNBoostedParams params = boosted_params(3, 4, 5, 1.0);
    params.sp_params.similarity_threshold = 0.3;  // distances in parallel too
    // Restores the thread count even if an assertion ends the test early.
    const ThreadCount restore;
    omp_set_num_threads(1);
    const BoostedFitResult one = fit(p, params);
    omp_set_num_threads(3);
    const BoostedFitResult three = fit(p, params);
    // The comparisons are exact: the thread count may not change a single bit of the model.
    EXPECT_EQ(three.stages, one.stages);
    EXPECT_EQ(three.residuals, one.residuals);
    EXPECT_EQ(three.y_hat, one.y_hat);
    EXPECT_EQ(three.error, one.error);
}

// Setting row_partitions to 1 must match leaving it unset. Three parts must give another model,
// but one that is identical for 1, 2 and 3 threads.
TEST(FitBoostedOnRowParts, OnePartIsTheFitOnAllRowsAndManyPartsDoNotDependOnThreads) {
    const Problem p = make_problem(12, 90);
    ZUNBoostedParams params = boosted_params(3, 4, 5, 1.0);
    const BoostedFitResult none = fit(p, params);
    params.row_partitions = 1;
    const BoostedFitResult one = fit(p, params);
    EXPECT_EQ(one.stages, none.stages);
    EXPECT_EQ(one.y_hat, none.y_hat);

    params.row_partitions = 3;
    const ThreadCount restore;
    std::vector<BoostedFitResult> by_threads;
    for (const int threads : {1, 2, 3}) {
        omp_set_num_threads(threads);
        by_threads.push_back(fit(p, params));
    }
    // Three parts must actually change the model; otherwise the thread comparison below would
    // prove nothing new.
    EXPECT_NE(by_threads[0].stages, none.stages);
    for (std::size_t t = 1; t < by_threads.size(); ++t) {
        SCOPED_TRACE(t + 1);
        EXPECT_EQ(by_threads[t].stages, by_threads[0].stages);
        EXPECT_EQ(by_threads[t].residuals, by_threads[0].residuals);
    }
}

// Tree t of a stage fits on part t mod P alone, with the regularisation
// weighed by the part's share; the stage's combination and the scalings use
// every row.
TEST(FitBoostedOnRowParts, TreeTFitsOnPartTModPAndTheScalingOnAllRows) {
    const Problem p = make_problem(13, 60, 3);
    const ZUNBoostedParams params = boosted_params(2, 3, 4, 1.0, 77);
    // Rows with i % 3 == 0 go to part 0 and the rest to part 1, each part listed in descending
    // order. For example, i = 0 puts row 59 in part 0 and i = 1 puts row 58 in part 1.
    RowParts parts = {{}, {}};
    for (std::size_t i = 0; i < p.rows; ++i) {
        parts[i % 3 == 0 ? 0 : 1].push_back(p.rows - 1 - i);  // any order a caller keeps
    }
    const BoostedFitResult result = fit_boosted(p.x_view(), p.y_view(), params, parts);

    Rng seeds(77);
    for (std::size_t t = 0; t < 3; ++t) {
        SCOPED_TRACE(t);
        // With 3 trees and 2 parts, trees 0 and 2 fit on part 0 and tree 1 fits on part 1.
        const std::vector<std::size_t>& rows = parts[t % 2];
        std::vector<double> x_part;
        std::vector<double> y_part;
        for (const std::size_t row : rows) {
            // Copies row `row` of the row-major x, which is p.cols values.
            x_part.insert(x_part.end(), p.x.begin() + static_cast<std::ptrdiff_t>(row * p.cols),
                          p.x.begin() + static_cast<std::ptrdiff_t>((row + 1) * p.cols));
            y_part.push_back(p.y[row]);
        }
        Rng rng(seeds.next_u64());
        EXPECT_EQ(result.stages[0].grid_tensors[t],
                  fit_grid_tensor(MatrixView::contiguous(x_part.data(), rows.size(), p.cols),
                                  VectorView::contiguous(y_part.data(), y_part.size()),
                                  params_for_part(params.sp_params.tg_params, rows.size(), p.rows), rng)
                      .grid_tensor);
    }
    const Design design = design_of(result.stages, p);
    const std::optional<EpochScaling> whole = solve_epoch_scaling(design.view(), p.y_view());
    ASSERT_TRUE(whole.has_value());
    for (std::size_t k = 0; k < result.stages.size(); ++k) {
        // The scalings come from all rows, so they must match a solve over the whole design, to
        // within a relative 1e-10.
        EXPECT_NEAR(*result.stages[k].scaling_plus, whole->weights[2 * k], 1e-10 * std::abs(whole->weights[2 * k]));
        EXPECT_NEAR(*result.stages[k].scaling_minus, whole->weights[2 * k + 1],
                    1e-10 * std::abs(whole->weights[2 * k + 1]));
    }
}

// Zero, one past the row count and the largest uint64 are all rejected, and the message quotes the
// row count of 20.
TEST(FitBoostedOnRowParts, PartitionCountOutsideOneToTheRowsIsAnError) {
    const Problem p = make_problem(14, 20, 3);
    for (const std::uint64_t partitions : {std::uint64_t{0}, std::uint64_t{21}, most}) {
        SCOPED_TRACE(partitions);
        ZUNBoostedParams params = boosted_params(1, 2, 3, 1.0);
        params.row_partitions = partitions;
        try {
            fit(p, params);
            ADD_FAILURE() << "no error";
        } catch (const FitError& error) {
            EXPECT_NE(std::string(error.what()).find("row_partitions must be None or from 1 to the number of rows (20)"),
                      std::string::npos)
                << error.what();
        }
    }
    ZUNBoostedParams params = boosted_params(1, 2, 3, 1.0);
    // The upper bound is inclusive: as many parts as rows is accepted.
    params.row_partitions = 20;  // one row per part still fits
    EXPECT_EQ(fit(p, params).stages.size(), 1U);
}

// 40 training rows: past 20 epochs the scaling has more columns than rows,
// the training error falls to nothing and the validation error climbs.
struct StoppingCase {
    // Training and validation rows come from different seeds, so the validation error measures
    // generalisation.
    Problem train = make_problem(21, 40, 3);
    Problem valid = make_problem(22, 200, 3);
    ValidationRows rows() const { return {valid.x_view(), valid.y_view()}; }
};

TEST(FitBoostedWithValidation, AFitStoppedAtItsBestEpochIsTheFitOfThatManyEpochs) {
    const StoppingCase c;
    ZUNBoostedParams params = boosted_params(60, 3, 6, 1.0);
    // EarlyStopping{3, 0.0}, which the assertions below expect to end the fit 3 epochs after its
    // best validation error.
    params.early_stopping = EarlyStopping{3, 0.0};
    const BoostedFitResult stopped = fit_boosted(c.train.x_view(), c.train.y_view(), params, std::nullopt, c.rows());
    ASSERT_TRUE(stopped.best_epoch.has_value());
    const std::uint64_t best = *stopped.best_epoch;
    // One epoch error per epoch run: best + 1 epochs up to and including the best, then 3 more
    // without improvement.
    ASSERT_EQ(stopped.epoch_errors.size(), best + 1 + 3) << "the fit did not stop 3 epochs after its best";
    ASSERT_LT(stopped.epoch_errors.size(), 60U);
    EXPECT_EQ(stopped.validation_errors.size(), stopped.epoch_errors.size());
    // No epoch after the best may score lower on the validation rows.
    for (std::size_t e = best + 1; e < stopped.validation_errors.size(); ++e) {
        EXPECT_GE(stopped.validation_errors[e], stopped.validation_errors[best]);
    }

    // A plain fit of exactly best + 1 epochs must equal the stopped fit. The stopped fit therefore
    // returns the model as of its best epoch, not as of the last epoch it ran.
    params.epochs = best + 1;
    params.early_stopping.reset();
    const BoostedFitResult asked = fit(c.train, params);
    EXPECT_EQ(stopped.stages, asked.stages);
    EXPECT_EQ(stopped.residuals, asked.residuals);
    EXPECT_EQ(stopped.y_hat, asked.y_hat);
    EXPECT_EQ(stopped.error, asked.error);

    // The error reported for the best epoch is that of the model returned.
    const std::vector<double> predicted = predict_boosted(stopped.stages, c.valid.x_view());
    double squares = 0.0;
    for (std::size_t i = 0; i < c.valid.rows; ++i) {
        squares += (c.valid.y[i] - predicted[i]) * (c.valid.y[i] - predicted[i]);
    }
    EXPECT_NEAR(stopped.validation_errors[best], squares / static_cast<double>(c.valid.rows),
                1e-12 * stopped.validation_errors[best]);
}

// Without early stopping, validation rows change nothing in the model. Every epoch still gets a
// score, and best_epoch is the index of the least one (the first on ties, as min_element returns).
TEST(FitBoostedWithValidation, WithoutStoppingEveryEpochIsKeptAndScored) {
    const StoppingCase c;
    const ZUNBoostedParams params = boosted_params(4, 2, 5, 1.0);
    const BoostedFitResult scored = fit_boosted(c.train.x_view(), c.train.y_view(), params, std::nullopt, c.rows());
    const BoostedFitResult plain = fit(c.train, params);
    EXPECT_EQ(scored.stages, plain.stages);
    ASSERT_EQ(scored.validation_errors.size(), 4U);
    EXPECT_TRUE(plain.validation_errors.empty());
    EXPECT_FALSE(plain.best_epoch.has_value());
    const auto least = std::min_element(scored.validation_errors.begin(), scored.validation_errors.end());
    EXPECT_EQ(scored.best_epoch, static_cast<std::uint64_t>(least - scored.validation_errors.begin()));
}

TEST(FitBoostedWithValidation, UnusableValidationRowsAreErrors) {
    const StoppingCase c;
    const std::vector<double> two = {1.0, 2.0};
    const std::vector<double> y_inf = {1.0, inf};
    const std::vector<double> x_wide(8, 0.5);
    struct Case {
        const char* name;
        std::optional<ValidationRows> rows;
        std::string message;
    };
    // Each case breaks one rule: a matching column count, at least 2 rows, equal row and target
    // counts, finite targets, or validation rows when stopping is asked for.
    const Case cases[] = {
        {"other columns", ValidationRows{MatrixView::contiguous(x_wide.data(), 2, 4), VectorView::contiguous(two.data(), 2)},
         "x_valid has 4 columns but x has 3"},
        {"one row", ValidationRows{MatrixView::contiguous(x_wide.data(), 1, 3), VectorView::contiguous(two.data(), 1)},
         "the validation rows must be at least 2, got 1"},
        {"rows and targets differ", ValidationRows{MatrixView::contiguous(x_wide.data(), 2, 3), VectorView::contiguous(two.data(), 1)},
         "x_valid has 2 rows but y_valid has 1 entries"},
        {"infinite target", ValidationRows{MatrixView::contiguous(x_wide.data(), 2, 3), VectorView::contiguous(y_inf.data(), 2)},
         "y_valid has inf at index 1"},
        {"stopping without rows", std::nullopt, "early stopping (n_iter_no_change) needs validation rows"},
    };
    ZUNBoostedParams params = boosted_params(2, 2, 3, 1.0);
    // Early stopping is on for every case, so the last case fails only because it has no rows.
    params.early_stopping = EarlyStopping{2, 0.0};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        try {
            fit_boosted(c.train.x_view(), c.train.y_view(), params, std::nullopt, k.rows);
            ADD_FAILURE() << "no error";
        } catch (const FitError& error) {
            EXPECT_NE(std::string(error.what()).find(k.message), std::string::npos) << error.what();
        }
    }
}

TEST(FitBoosted, IllConditionedScalingsAreReportedAndAlphaOneAvoidsThem) {
    // With alpha 0 on a target of both signs, each stage's f+ and -f- columns
    // come out nearly proportional.
    const Problem p = make_problem(7);
    struct Case {
        double alpha;
        bool warned;
    };
    // Alpha 0 must trigger the warning and alpha 1 must not.
    for (const Case c : {Case{0.0, true}, Case{1.0, false}}) {
        SCOPED_TRACE(c.alpha);
        ZUNBoostedParams params = boosted_params(4, 3, 6, c.alpha);
        // Warn level keeps the warning and leaves out the info and debug lines.
        params.log_level = "warn";
        const std::string log = captured_output([&] { fit(p, params); });
        const std::size_t at = log.find(condition_warning);
        // The warning must appear exactly when the case expects it.
        EXPECT_EQ(at != std::string::npos, c.warned) << log;
        if (at != std::string::npos) {
            // Takes the warning line up to its newline, which must name the condition number and
            // point to alpha >= 1.
            const std::string line = log.substr(at, log.find('\n', at) - at);
            EXPECT_NE(line.find("condition number"), std::string::npos) << line;
            EXPECT_NE(line.find("alpha >= 1"), std::string::npos) << line;
        }
    }
}

TEST(FitBoosted, LogLevelStaysInForceAfterTheFit) {
    const Problem p = make_problem(8, 20);
    struct Case {
        const char* text;
        logging::Level level;
    };
    // Upper and mixed case are accepted, and "verbose" maps to Info.
    for (const Case& c : {Case{"DEBUG", logging::Level::Debug}, Case{"verbose", logging::Level::Info},
                          Case{"Off", logging::Level::Off}}) {
        SCOPED_TRACE(c.text);
        ZUNBoostedParams params = boosted_params(0, 1, 1, 0.0);
        params.log_level = c.text;
        captured_output([&] {
            fit(p, params);
            // Checked after the fit returns but before captured_output turns the level off.
            EXPECT_EQ(logging::max_level(), c.level);
        });
    }
}

// Each fit's lines, gathered by its own context rather than printed.
struct QueuedFit {
    BoostedFitResult result;
    std::vector<std::string> lines;
};

// A queued console keeps the fit's lines in the control instead of printing them; they are taken
// once the fit has returned.
QueuedFit queued_fit(const Problem& p, const ZUNBoostedParams& params) {
    FitControl control(FitControl::Console::Queued);
    QueuedFit fitted{fit_boosted(p.x_view(), p.y_view(), params, control), {}};
    fitted.lines = control.take_lines();
    return fitted;
}

// Two fits with different levels run at once on two threads. Each must match the lines and stages
// of its solo run in every one of three rounds, so a fit's level and lines belong to that fit
// alone.
TEST(FitBoosted, ConcurrentFitsKeepTheirOwnLevelAndLines) {
    const Problem p = make_problem(10, 120);
    ZUNBoostedParams debug = boosted_params(2, 3, 5, 1.0, 3);
    debug.log_level = "debug";
    ZUNBoostedParams quiet = boosted_params(3, 2, 4, 1.0, 4);
    quiet.log_level = "warn";
    const QueuedFit debug_alone = queued_fit(p, debug);
    const QueuedFit quiet_alone = queued_fit(p, quiet);
    // The debug fit must produce lines, or the line comparisons below would hold trivially.
    ASSERT_FALSE(debug_alone.lines.empty());

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        QueuedFit quiet_beside;
        // The quiet fit runs on a second thread while the debug fit runs on this one.
        std::thread other([&] { quiet_beside = queued_fit(p, quiet); });
        const QueuedFit debug_beside = queued_fit(p, debug);
        other.join();
        EXPECT_EQ(debug_beside.lines, debug_alone.lines);
        EXPECT_EQ(quiet_beside.lines, quiet_alone.lines);
        EXPECT_EQ(debug_beside.result.stages, debug_alone.result.stages);
        EXPECT_EQ(quiet_beside.result.stages, quiet_alone.result.stages);
    }
}

// A fit whose caller, on another thread, takes every epoch end, notes the
// progress and interrupts the fit at epoch `at`.
struct ReportedFit {
    std::optional<BoostedFitResult> result;  // absent when the fit was cancelled
    std::vector<FitProgress> at_epoch_ends;
};

ReportedFit fit_reporting(const Problem& p, const ZUNBoostedParams& params, std::uint64_t at, Interruption why) {
    FitControl control;
    // Turns on epoch-end reporting, which the caller thread below answers with
    // acknowledge_epoch_end.
    control.report_epochs();
    ReportedFit reported;
    std::thread caller([&] {
        // Loops until finish() is called after the fit has returned or thrown.
        while (!control.finished()) {
            // Waits up to a second for an event, then checks for an epoch end and for finish.
            control.wait(std::chrono::milliseconds(1000));
            if (const std::optional<EpochEnd> end = control.pending_epoch_end()) {
                // Progress is recorded before the acknowledgement, so it describes the epoch that
                // has just ended.
                reported.at_epoch_ends.push_back(control.progress());
                if (end->epoch == at) {
                    // Interrupts at the end of epoch `at`, counted from zero, then acknowledges so
                    // that the fit can go on and see the interruption.
                    control.interrupt(why);
                }
                control.acknowledge_epoch_end();
            }
        }
    });
    try {
        reported.result = fit_boosted(p.x_view(), p.y_view(), params, control);
    } catch (const FitInterrupted&) {
    }
    // Without finish() the caller's loop would never end and the join would block.
    control.finish();
    caller.join();
    return reported;
}

// Stopping at the end of epoch 1 must keep exactly two epochs, equal to a plain two-epoch fit and
// flagged stopped_early. Two epoch ends are seen, each reporting 3 of 3 trees done out of 4
// planned epochs.
TEST(FitBoosted, AStopAtAnEpochEndGivesTheFitOfThatManyEpochs) {
    const Problem p = make_problem(11, 90);
    ZUNBoostedParams params = boosted_params(4, 3, 5, 1.0, 5);
    params.decay = 0.5;
    const ReportedFit stopped = fit_reporting(p, params, 1, Interruption::Stop);
    ASSERT_TRUE(stopped.result.has_value());
    EXPECT_TRUE(stopped.result->stopped_early);
    // Decay 0.5 stays set, so the plain fit decays its iteration counts the same way.
    params.epochs = 2;
    const BoostedFitResult two = fit(p, params);
    EXPECT_FALSE(two.stopped_early);
    EXPECT_EQ(stopped.result->stages, two.stages);
    EXPECT_EQ(stopped.result->epoch_errors, two.epoch_errors);
    EXPECT_EQ(stopped.result->y_hat, two.y_hat);
    EXPECT_EQ(stopped.result->residuals, two.residuals);
    EXPECT_EQ(stopped.result->error, two.error);
    ASSERT_EQ(stopped.at_epoch_ends.size(), 2u);
    for (std::uint64_t e = 0; e < 2; ++e) {
        const FitProgress& progress = stopped.at_epoch_ends[e];
        EXPECT_EQ(progress.epoch, e);
        EXPECT_EQ(progress.trees_done, 3u);
        EXPECT_EQ(progress.trees_per_epoch, 3u);
        EXPECT_EQ(progress.epochs, 4u);
    }
}

TEST(FitBoosted, ACancelThrowsAndAFitRunToTheEndReportsEveryEpoch) {
    const Problem p = make_problem(12, 70);
    const ZUNBoostedParams params = boosted_params(3, 2, 4, 1.0, 6);
    // Cancelling at the end of epoch 1 yields no result at all.
    EXPECT_FALSE(fit_reporting(p, params, 1, Interruption::Cancel).result.has_value());

    // A stop after the last epoch leaves nothing undone.
    const ReportedFit whole = fit_reporting(p, params, 2, Interruption::Stop);
    ASSERT_TRUE(whole.result.has_value());
    EXPECT_FALSE(whole.result->stopped_early);
    EXPECT_EQ(whole.at_epoch_ends.size(), 3u);
    const BoostedFitResult plain = fit(p, params);
    EXPECT_EQ(whole.result->stages, plain.stages);
    ASSERT_EQ(plain.epoch_errors.size(), 3u);
    // The last epoch's error is the final error, and it must be below that of the first epoch.
    EXPECT_EQ(plain.epoch_errors.back(), plain.error);
    EXPECT_LT(plain.epoch_errors.back(), plain.epoch_errors.front());
}

TEST(FitBoosted, FitWithoutRowsOrWithMismatchedTargetsIsAnError) {
    const Problem p = make_problem(9, 10);
    const std::vector<double> none;
    // Zero rows with four columns.
    EXPECT_THROW(fit_boosted(MatrixView(none.data(), 0, 4, 4 * sizeof(double), sizeof(double)),
                             VectorView(none.data(), 0, sizeof(double)), boosted_params(2, 2, 3, 0.0)),
                 FitError);
    // y one entry shorter than x has rows.
    EXPECT_THROW(fit_boosted(p.x_view(), VectorView::contiguous(p.y.data(), p.rows - 1), boosted_params(2, 2, 3, 0.0)),
                 FitError);
}

TEST(FitBoosted, CountsNoAllocationCanHoldFailBeforeTheFit) {
    // Unchecked, rows x 2 x epochs wraps around to a small buffer that the
    // epochs then write past, and n_trees overflows the seed vector's size.
    const Problem p = make_problem(3, 40, 3);
    struct Case {
        const char* name;
        std::uint64_t epochs;
        std::uint64_t n_trees;
    };
    // For example, 40 rows x 2 x (2^61 + 1) epochs is 10 x 2^64 + 80, which wraps to 80. Likewise
    // 2^61 trees x 8 bytes per u64 seed is 2^64, which wraps to 0.
    const std::vector<Case> cases = {
        {"epochs 2^63", std::uint64_t{1} << 63, 2},
        {"epochs 2^61 + 1", (std::uint64_t{1} << 61) + 1, 2},
        {"epochs 2^64 - 1", most, 2},
        {"n_trees 2^64 - 1", 1, most},
        {"n_trees 2^61", 1, std::uint64_t{1} << 61},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case must raise SizeError.
        EXPECT_THROW(fit(p, boosted_params(c.epochs, c.n_trees, 3, 1.0)), SizeError);
    }
}

}  // namespace
}  // namespace zun
