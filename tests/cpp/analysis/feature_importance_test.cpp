/*
 * Tests the feature importances of fitted stages against direct computations. A stage's importance
 * on a feature is the variance over the rows of the log backbone value and of the tilt value of
 * each row's interval. Stage weights are each stage's share of the mean squared contribution, and
 * the aggregated importance is the weight-mixed sum of the stage importances. Further tests check
 * importance_problem and aggregation_problem against fixed messages, and the results for data
 * without rows.
 */
#include "analysis/feature_importance.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "analysis/stage_factors.hpp"
#include "analysis/stages_fixture.hpp"

namespace zun::analysis {
namespace {

// Population variance, the textbook way: the mean, then the squared
// deviations, each summed in order (the importance's own order too).
double variance(const std::vector<double>& values) {
    // Divides by n, not n - 1. Example: {1, 3} has mean 2 and squared deviations 1 + 1, giving 1.
    const double m = mean(values);
    double sum = 0.0;
    for (const double v : values) {
        sum += (v - m) * (v - m);
    }
    return sum / static_cast<double>(values.size());
}

// log b and t of every row on feature j, each row's interval searched.
struct RowFactors {
    std::vector<double> log_backbone;
    std::vector<double> tilt;
};

// Each row's interval on feature j is found by search with clamped_interval. The log of its
// backbone value and its tilt value are kept in row order.
RowFactors row_factors(const GridTensor& grid, std::size_t j, const MatrixView& x) {
    RowFactors factors;
    for (std::size_t i = 0; i < x.rows(); ++i) {
        const std::size_t k = clamped_interval(grid, j, x(i, j));
        factors.log_backbone.push_back(std::log(grid.backbone_values[j][k]));
        factors.tilt.push_back(grid.tilt_values[j][k]);
    }
    return factors;
}

TEST(PerStageImportance, IsTheVarianceOfLogBackboneAndTiltOverTheRows) {
    const std::vector<StagePredictor> stages = analysis_stages();
    const Rows data = analysis_rows();
    // Importances are computed only once the stages are known to be evaluable on these columns.
    ASSERT_EQ(importance_problem(stages, data.cols), std::nullopt);
    const StageImportances importances = per_stage_importance(stages, data.view());
    // Importances are stage-major: stage l's value on feature j sits at l * cols + j.
    ASSERT_EQ(importances.backbone.size(), stages.size() * data.cols);
    ASSERT_EQ(importances.tilt.size(), stages.size() * data.cols);
    for (std::size_t l = 0; l < stages.size(); ++l) {
        const GridTensor& grid = stages[l].primary_grid_tensor;
        for (std::size_t j = 0; j < data.cols; ++j) {
            SCOPED_TRACE(testing::Message() << "stage " << l << ", feature " << j);
            const RowFactors factors = row_factors(grid, j, data.view());
            expect_close(importances.backbone[l * data.cols + j], variance(factors.log_backbone));
            expect_close(importances.tilt[l * data.cols + j], variance(factors.tilt));
        }
    }
}

// Stages whose thresholds on a feature coincide, interleave or differ, as
// the stages of one fit do.
std::vector<StagePredictor> overlapping_stages() {
    std::vector<StagePredictor> stages = analysis_stages();
    // Appends a third stage on three features with its own thresholds, backbone values and tilt
    // values per feature.
    stages.push_back(analysis_stage({{{-1.0, 0.0, 0.25}, {0.6, 1.2, 0.9, 1.4}, {0.1, -0.2, 0.3, 0.0}},
                                     {{-0.5, 0.1, 1.5}, {1.3, 0.8, 1.05, 0.7}, {0.2, 0.0, -0.3, 0.15}},
                                     {{0.0}, {0.95, 1.6}, {-0.05, 0.4}}},
                                    1.1, 0.9, 1.2, 0.4));
    return stages;
}

// The spreads and energies computed row by row with a search per value, in
// the order the importance sums them: the fast path must give these bits.
TEST(PerStageImportance, EqualsTheRowByRowComputationBitForBit) {
    const std::vector<StagePredictor> stages = overlapping_stages();
    const Rows data = analysis_rows();
    const MatrixView x = data.view();
    const StageImportances importances = per_stage_importance(stages, x);
    const std::vector<double> weights = stage_weights(stages, x);
    const double n = static_cast<double>(data.rows());
    std::vector<double> energies;
    for (std::size_t l = 0; l < stages.size(); ++l) {
        const GridTensor& grid = stages[l].primary_grid_tensor;
        for (std::size_t j = 0; j < data.cols; ++j) {
            SCOPED_TRACE(testing::Message() << "stage " << l << ", feature " << j);
            const RowFactors factors = row_factors(grid, j, x);
            // EXPECT_EQ, not a tolerance: the importance must equal this summation order to the
            // bit.
            EXPECT_EQ(importances.backbone[l * data.cols + j], variance(factors.log_backbone));
            EXPECT_EQ(importances.tilt[l * data.cols + j], variance(factors.tilt));
        }
        const StageColumns columns = stage_columns(stages[l], x);
        double sum = 0.0;
        for (std::size_t i = 0; i < data.rows(); ++i) {
            // A row's contribution is the sum of the stage's plus and minus columns; the stage's
            // energy is the mean of its squares.
            const double contribution = columns.plus[i] + columns.minus[i];
            sum += contribution * contribution;
        }
        energies.push_back(sum / n);
    }
    // The three energies are added in this grouping so that the weights compare bit for bit.
    const double total = (energies[0] + energies[1]) + energies[2];
    for (std::size_t l = 0; l < stages.size(); ++l) {
        EXPECT_EQ(weights[l], energies[l] / total);
    }
}

TEST(PerStageImportance, HalfTheRowsInBackboneOneAndE) {
    const std::vector<StagePredictor> stages = {
        analysis_stage({{{0.0}, {1.0, std::exp(1.0)}, {-0.5, 0.5}}, {{0.0}, {2.0, 3.0}, {0.7, 0.1}}}, 1.0, 1.0, 5.0,
                       2.0)};
    // Feature 0 splits the rows in halves; feature 1 keeps them in one interval.
    const std::vector<double> data = {-1.0, 1.0, -2.0, 2.0, 0.0, 3.0, 4.0, 4.0};
    // Rows (-1, 1), (-2, 2), (0, 3), (4, 4). Feature 0 puts 0 and 4 at or above threshold 0, so
    // log backbone is 0, 0, 1, 1 (mean 0.5, variance 0.25). Tilt is -0.5, -0.5, 0.5, 0.5 (variance
    // 0.25). Feature 1's values all lie above 0, so both variances are 0.
    const StageImportances importances = per_stage_importance(stages, MatrixView::contiguous(data.data(), 4, 2));
    EXPECT_DOUBLE_EQ(importances.backbone[0], 0.25);
    EXPECT_DOUBLE_EQ(importances.tilt[0], 0.25);
    EXPECT_EQ(importances.backbone[1], 0.0);
    EXPECT_EQ(importances.tilt[1], 0.0);
}

// Every feature has one interval with factor 1: the stage contributes
// s+ lambda_plus - s- lambda_minus on every row.
StagePredictor constant_stage(std::optional<double> scaling_plus, std::optional<double> scaling_minus,
                              double lambda_minus = 0.5) {
    // Both features have no thresholds, one interval and tilt 0. The analysis_stage arguments
    // after the features are lambda_plus = 1, lambda_minus, then the two scalings.
    return analysis_stage({{{}, {1.0}, {0.0}}, {{}, {1.0}, {0.0}}}, 1.0, lambda_minus, scaling_plus, scaling_minus);
}

TEST(StageWeights, AreEnergySharesOrEqualWhenThereIsNoEnergy) {
    struct Case {
        const char* name;
        std::vector<StagePredictor> stages;
        std::vector<double> weights;
    };
    // Worked cases: contributions 1 and 2 give energies 1 and 4, hence 0.2 and 0.8. 1 - 2 * 0.5 =
    // 0 and 3 - 1 * 0.5 = 2.5 give 0 and 1. Absent scalings give 1 - 0 = 1 against 1, hence
    // halves. The last case's contributions are 0, 1 - 2 * 0.5 = 0 and 0 - 5 * 0 = 0, so the
    // weights fall back to equal thirds.
    const std::vector<Case> cases = {
        {"contributions 1 and 2", {constant_stage(1.0, 0.0), constant_stage(2.0, 0.0)}, {0.2, 0.8}},
        {"contributions 0 and 2.5", {constant_stage(1.0, 2.0), constant_stage(3.0, 1.0)}, {0.0, 1.0}},
        {"absent scalings are 1 and 0", {constant_stage(std::nullopt, std::nullopt), constant_stage(1.0, 0.0)},
         {0.5, 0.5}},
        {"no energy", {constant_stage(0.0, 0.0), constant_stage(1.0, 2.0), constant_stage(0.0, 5.0, 0.0)},
         {1.0 / 3, 1.0 / 3, 1.0 / 3}},
    };
    // Ten values of 0.5 viewed as 5 rows of 2 features; constant stages make the values
    // irrelevant.
    const std::vector<double> data(10, 0.5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(aggregation_problem(c.stages, 2), std::nullopt);
        const std::vector<double> weights = stage_weights(c.stages, MatrixView::contiguous(data.data(), 5, 2));
        ASSERT_EQ(weights.size(), c.weights.size());
        for (std::size_t l = 0; l < weights.size(); ++l) {
            expect_close(weights[l], c.weights[l]);
        }
    }
}

TEST(AggregatedImportance, WeightsTheStageImportances) {
    const std::vector<StagePredictor> stages = analysis_stages();
    const Rows data = analysis_rows();
    const AggregatedImportance aggregated = aggregated_importance(stages, data.view());
    const StageImportances per_stage = per_stage_importance(stages, data.view());
    std::vector<double> energies;
    for (const StagePredictor& stage : stages) {
        const StageColumns columns = stage_columns(stage, data.view());
        std::vector<double> squares;
        for (std::size_t i = 0; i < data.rows(); ++i) {
            squares.push_back((columns.plus[i] + columns.minus[i]) * (columns.plus[i] + columns.minus[i]));
        }
        energies.push_back(mean(squares));
    }
    // analysis_stages holds two stages, so two energies make the total.
    const double total = energies[0] + energies[1];
    for (std::size_t l = 0; l < stages.size(); ++l) {
        expect_close(aggregated.weights[l], energies[l] / total);
    }
    for (std::size_t j = 0; j < data.cols; ++j) {
        // Each feature's aggregated importance is the weight-mixed sum of the two stages' entries
        // at j and cols + j.
        expect_close(aggregated.backbone[j], aggregated.weights[0] * per_stage.backbone[j] +
                                                 aggregated.weights[1] * per_stage.backbone[data.cols + j]);
        expect_close(aggregated.tilt[j],
                     aggregated.weights[0] * per_stage.tilt[j] + aggregated.weights[1] * per_stage.tilt[data.cols + j]);
    }
    // The combined importance is backbone plus the given factor times tilt, here 0.5.
    const std::vector<double> combined = combined_importance(aggregated.backbone, aggregated.tilt, 0.5);
    for (std::size_t j = 0; j < data.cols; ++j) {
        EXPECT_EQ(combined[j], aggregated.backbone[j] + 0.5 * aggregated.tilt[j]);
    }
}

TEST(AggregatedImportance, DataWithoutRowsGivesNaNImportancesAndEqualWeights) {
    const std::vector<StagePredictor> stages = analysis_stages();
    // With zero rows the test expects NaN importances and an equal weight of 1/2 for each of the
    // two stages.
    const AggregatedImportance aggregated = aggregated_importance(stages, MatrixView::contiguous(nullptr, 0, 3));
    for (std::size_t j = 0; j < 3; ++j) {
        EXPECT_TRUE(std::isnan(aggregated.backbone[j]) && std::isnan(aggregated.tilt[j]));
    }
    EXPECT_EQ(aggregated.weights, (std::vector<double>{0.5, 0.5}));
}

TEST(ImportanceProblem, MismatchBeforeMissingStages) {
    std::vector<StagePredictor> broken = analysis_stages();
    // Stage 1 loses feature 0's backbone values, so that stage cannot be evaluated.
    broken[1].primary_grid_tensor.backbone_values[0].clear();
    struct Case {
        const char* name;
        std::vector<StagePredictor> stages;
        std::size_t columns;
        std::optional<std::string> per_stage;
        std::optional<std::string> aggregated;
    };
    const std::string mismatch = "Feature dimension mismatch: data has 4 features, but model has 3";
    // With no stages only aggregation reports a problem, so a column count of 4 raises no mismatch
    // there. Wider data is a mismatch for both checks.
    const std::vector<Case> cases = {
        {"valid", analysis_stages(), 3, std::nullopt, std::nullopt},
        {"wider data", analysis_stages(), 4, mismatch, mismatch},
        {"no stages", {}, 4, std::nullopt, "Model has no stages"},
        {"stage without backbone values", broken, 3,
         "stage 1: the combined grid tensor cannot be evaluated on its 3 features: feature 0 has no backbone values",
         "stage 1: the combined grid tensor cannot be evaluated on its 3 features: feature 0 has no backbone values"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(importance_problem(c.stages, c.columns), c.per_stage);
        EXPECT_EQ(aggregation_problem(c.stages, c.columns), c.aggregated);
    }
}

}  // namespace
}  // namespace zun::analysis
