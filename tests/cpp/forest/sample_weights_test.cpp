/*
 * Tests the checks on sample weights and how weights enter the boosted fit. check_sample_weights
 * must refuse bad vectors with a message naming the parameter and the entry, while weighted_rows
 * keeps only the rows whose weight is above zero. Integer weights must give the fit of rows
 * repeated that many times, a zero weight must give the fit without its row, and the reported
 * errors must be weighted means. Huber refinement must refuse weights.
 */
#include "forest/sample_weights.hpp"
#include "wavy_problem.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "error.hpp"
#include "forest/fitter.hpp"
#include "forest/prediction.hpp"
#include "grid_tensor/params.hpp"

namespace zun {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// One refused vector. rows is the row count the weights are checked against, and message is a
// substring the error must contain.
struct BadWeights {
    const char* name;
    std::vector<double> weights;
    std::size_t rows;
    const char* message;
};

class RefusedWeights : public ::testing::TestWithParam<BadWeights> {};

TEST_P(RefusedWeights, NameTheParameterAndTheEntry) {
    const BadWeights& c = GetParam();
    try {
        check_sample_weights(c.weights, c.rows, "sample_weight");
        FAIL() << "accepted";
    } catch (const FitError& error) {
        EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedWeights,
    ::testing::Values(BadWeights{"negative", {1.0, -0.5, 2.0}, 3, "got -0.5 at index 1"},
                      BadWeights{"nan", {1.0, 1.0, nan}, 3, "got nan at index 2"},
                      BadWeights{"infinite", {inf, 1.0}, 2, "got inf at index 0"},
                      BadWeights{"all_zero", {0.0, 0.0}, 2, "sample_weight must have at least one weight above 0"},
                      BadWeights{"short", {1.0}, 2, "sample_weight has 1 entries but there are 2 rows"}),
    [](const ::testing::TestParamInfo<BadWeights>& info) { return std::string(info.param.name); });

TEST(SampleWeights, ZerosAreAcceptedAndLeftOutOfTheWeightedRows) {
    const std::vector<double> weights = {0.0, 2.0, 0.0, 0.5};
    check_sample_weights(weights, 4, "sample_weight");
    // Indices of the positive weights: {0, 2, 0, 0.5} gives rows 1 and 3.
    EXPECT_EQ(weighted_rows(weights), (std::vector<std::size_t>{1, 3}));
}

// A deterministic fit (best splits, so no draw depends on the rows).
ZUNBoostedParams deterministic_params() {
    ZUNBoostedParams params;
    // Three epochs of two trees each, fitted with the same params by both sides of each
    // comparison.
    params.epochs = 3;
    params.log_level = "off";
    params.sp_params.n_trees = 2;
    params.sp_params.tg_params.n_iter = 5;
    params.sp_params.tg_params.split_strategy_params = BestSplit{};
    params.sp_params.tg_params.refinement_strategy_params.alpha = 1.0;
    return params;
}

// Each row of p repeated counts[i] times (0 drops it).
WavyProblem repeated(const WavyProblem& p, const std::vector<double>& counts) {
    // Counts are truncated to int, so a count of 2.7 would give 2 copies. Only whole counts match
    // the weighted fit.
    WavyProblem r;
    r.cols = p.cols;
    for (std::size_t i = 0; i < p.rows; ++i) {
        for (int c = 0; c < static_cast<int>(counts[i]); ++c) {
            r.x.insert(r.x.end(), p.x.begin() + static_cast<std::ptrdiff_t>(i * p.cols),
                       p.x.begin() + static_cast<std::ptrdiff_t>((i + 1) * p.cols));
            r.y.push_back(p.y[i]);
            ++r.rows;
        }
    }
    return r;
}

std::vector<double> counts_for(std::size_t rows, std::size_t zero_every) {
    std::vector<double> counts(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        // The count cycles 1, 2, 3, and is zero where i is a multiple of zero_every (never when
        // zero_every is 0). With zero_every 4, i = 0 to 4 gives 0, 2, 3, 1, 0.
        counts[i] = zero_every != 0 && i % zero_every == 0 ? 0.0 : static_cast<double>(1 + i % 3);
    }
    return counts;
}

TEST(WeightedBoostedFit, IntegerWeightsGiveTheFitOfRepeatedRows) {
    const WavyProblem p = make_wavy_problem(7, 120, 3);
    const std::vector<double> weights = counts_for(p.rows, 0);
    // 120 rows with counts cycling 1, 2, 3 give 240 copied rows.
    const WavyProblem copies = repeated(p, weights);
    const ZUNBoostedParams params = deterministic_params();
    const BoostedFitResult weighted = fit_boosted(p.x_view(), p.y_view(), params, std::nullopt, std::nullopt, weights);
    const BoostedFitResult plain = fit_boosted(copies.x_view(), copies.y_view(), params);
    // Both models predict the original rows, so the two fits are compared on the same inputs.
    const std::vector<double> a = predict_boosted(weighted.stages, p.x_view());
    const std::vector<double> b = predict_boosted(plain.stages, p.x_view());
    for (std::size_t i = 0; i < p.rows; ++i) {
        EXPECT_NEAR(a[i], b[i], 1e-12) << "row " << i;
    }
    EXPECT_NEAR(weighted.error, plain.error, 1e-12);
    ASSERT_EQ(weighted.epoch_errors.size(), plain.epoch_errors.size());
    for (std::size_t e = 0; e < plain.epoch_errors.size(); ++e) {
        EXPECT_NEAR(weighted.epoch_errors[e], plain.epoch_errors[e], 1e-12) << "epoch " << e;
    }
}

TEST(WeightedBoostedFit, ZeroWeightIsTheFitWithoutTheRow) {
    const WavyProblem p = make_wavy_problem(11, 90, 3);
    std::vector<double> weights = counts_for(p.rows, 4);
    // Rows with a positive weight appear once each, in their original order. kept_weights lists
    // those rows' weights in the same order.
    const WavyProblem kept = repeated(p, [&] {
        std::vector<double> ones(p.rows);
        for (std::size_t i = 0; i < p.rows; ++i) {
            ones[i] = weights[i] > 0.0 ? 1.0 : 0.0;
        }
        return ones;
    }());
    std::vector<double> kept_weights;
    for (const double w : weights) {
        if (w > 0.0) {
            kept_weights.push_back(w);
        }
    }
    ZUNBoostedParams params = deterministic_params();
    params.sp_params.tg_params.split_strategy_params = RandomSplit{};  // the draws see the same rows
    const BoostedFitResult with_zeros = fit_boosted(p.x_view(), p.y_view(), params, std::nullopt, std::nullopt, weights);
    const BoostedFitResult without = fit_boosted(kept.x_view(), kept.y_view(), params, std::nullopt, std::nullopt,
                                                 kept_weights);
    const std::vector<double> a = predict_boosted(with_zeros.stages, p.x_view());
    const std::vector<double> b = predict_boosted(without.stages, p.x_view());
    // Exact equality here, unlike the 1e-12 tolerance for repeated rows.
    EXPECT_EQ(a, b);
    EXPECT_EQ(with_zeros.error, without.error);
    // Every row is reported; a dropped row's y_hat is the model's prediction.
    ASSERT_EQ(with_zeros.y_hat.size(), p.rows);
    for (std::size_t i = 0; i < p.rows; ++i) {
        EXPECT_NEAR(with_zeros.y_hat[i], a[i], 1e-12) << "row " << i;
        // Exact: each residual is y minus the reported y_hat.
        EXPECT_EQ(with_zeros.residuals[i], p.y[i] - with_zeros.y_hat[i]) << "row " << i;
    }
}

TEST(WeightedBoostedFit, ReportedErrorsAreWeightedMeans) {
    const WavyProblem p = make_wavy_problem(3, 80, 2);
    const WavyProblem v = make_wavy_problem(4, 30, 2);
    // Training weights are zero at every fifth row.
    const std::vector<double> weights = counts_for(p.rows, 5);
    std::vector<double> valid_weights(v.rows);
    for (std::size_t i = 0; i < v.rows; ++i) {
        // Validation weights cycle 0, 0.25, 0.5 and 0.75, so every fourth validation row counts
        // for nothing.
        valid_weights[i] = 0.25 * static_cast<double>(i % 4);
    }
    const ZUNBoostedParams params = deterministic_params();
    const BoostedFitResult fit = fit_boosted(p.x_view(), p.y_view(), params, std::nullopt,
                                             ValidationRows{v.x_view(), v.y_view(), valid_weights}, weights);
    // Sum of w·r² divided by the sum of w. Zero-weight rows add to neither.
    const auto weighted_mse = [](const std::vector<double>& r, const std::vector<double>& w) {
        double squares = 0.0;
        double total = 0.0;
        for (std::size_t i = 0; i < r.size(); ++i) {
            squares += w[i] * r[i] * r[i];
            total += w[i];
        }
        return squares / total;
    };
    EXPECT_NEAR(fit.error, weighted_mse(fit.residuals, weights), 1e-12);
    const std::vector<double> valid_prediction = predict_boosted(fit.stages, v.x_view());
    std::vector<double> valid_residuals(v.rows);
    for (std::size_t i = 0; i < v.rows; ++i) {
        valid_residuals[i] = v.y[i] - valid_prediction[i];
    }
    // Only the last epoch's validation error is checked, against the final model's predictions.
    EXPECT_NEAR(fit.validation_errors.back(), weighted_mse(valid_residuals, valid_weights), 1e-12);
}

TEST(WeightedBoostedFit, HuberRefinementRefusesWeights) {
    const WavyProblem p = make_wavy_problem(5, 40, 2);
    ZUNBoostedParams params = deterministic_params();
    params.sp_params.tg_params.refinement_strategy_params.kind = RefinementKind::Huber;
    // Every weight is 2, yet Huber refinement still refuses them.
    const std::vector<double> weights(p.rows, 2.0);
    EXPECT_THROW(fit_boosted(p.x_view(), p.y_view(), params, std::nullopt, std::nullopt, weights), FitError);
}

}  // namespace
}  // namespace zun
