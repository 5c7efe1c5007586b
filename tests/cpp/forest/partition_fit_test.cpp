/*
 * Checks that fitting a boosted model part by part gives the same result as the one-process
 * fit_boosted on the same row parts. In the distributed path, each PartitionFit holds one
 * consecutive run of rows, and a driver exchanges only small records with the parts and reduces
 * them in part order. Those records are trees, interval counts, triangular factors, sums of
 * squares and weights. drive plays that driver, step for step, for each epoch. A second test
 * rebuilds a part by replaying its stages. A third test checks the inputs a part refuses.
 */
#include "forest/partition_fit.hpp"
#include "wavy_problem.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <vector>

#include "error.hpp"
#include "forest/epoch_scaling.hpp"
#include "forest/fitter.hpp"
#include "random.hpp"
#include "stage_predictor.hpp"
#include "stage_predictor/counted_aggregation.hpp"

namespace zun {
namespace {

// One parameterisation of the comparison. The parts' row counts add up to the training rows, and
// each part also gets an equal slice of the validation rows.
struct Case {
    const char* name;
    // For example, {40, 37, 45} gives rows 0-39, 40-76 and 77-121.
    std::vector<std::size_t> part_rows;  // consecutive runs of the rows
    std::uint64_t n_trees;
    double similarity_threshold;
    std::optional<std::uint32_t> max_bins;
    bool missing = false;  // NaN in every fifth value of x, training and validation
};

// Indexes the flat row-major x, not the rows. With 3 columns, entry 0 is row 0 column 0, entry 5
// is row 1 column 2, and entry 10 is row 3 column 1, so the NaNs move across the columns.
WavyProblem with_missing_values(WavyProblem p) {
    for (std::size_t k = 0; k < p.x.size(); k += 5) {
        p.x[k] = std::numeric_limits<double>::quiet_NaN();
    }
    return p;
}

// Both fits read these same params. drive seeds its own Rng from params.seed, so the bit-for-bit
// checks depend on it drawing tree seeds in the same sequence as fit_boosted.
ZUNBoostedParams params_of(const Case& c) {
    ZUNBoostedParams params;
    params.epochs = 4;
    // With epochs at 4, n_iter starts at 6 and is passed through decayed_iterations with this
    // decay from epoch 1 on.
    params.decay = 0.6;
    params.seed = 99;
    params.log_level = "off";
    params.sp_params.n_trees = c.n_trees;
    params.sp_params.similarity_threshold = c.similarity_threshold;
    params.sp_params.tg_params.n_iter = 6;
    params.sp_params.tg_params.max_bins = c.max_bins;
    params.sp_params.tg_params.refinement_strategy_params.alpha = 1.0;
    params.sp_params.tg_params.refinement_strategy_params.tilt_rho = 0.01;
    return params;
}

// A view into p.x with no copy: it starts first*cols entries in and spans count rows, so p must
// outlive every part built on it.
MatrixView rows_of(const WavyProblem& p, std::size_t first, std::size_t count) {
    return MatrixView::contiguous(p.x.data() + first * p.cols, count, p.cols);
}

VectorView targets_of(const WavyProblem& p, std::size_t first, std::size_t count) {
    return VectorView::contiguous(p.y.data() + first, count);
}

// What a cluster's driver does with the parts: the small records only,
// reduced in part order.
struct DrivenFit {
    std::vector<StagePredictor> stages;
    std::vector<double> epoch_errors;
    std::vector<double> validation_errors;
};

// Per epoch, drive fits the stage's trees, sums each part's interval counts, and aggregates the
// primary grid. It then appends that grid to every part to collect factors and squares, solves the
// scaling over all stages, and applies the weights to get residual and validation errors.
DrivenFit drive(const ZUNBoostedParams& params, std::vector<std::unique_ptr<PartitionFit>>& parts,
                std::size_t all_rows, std::size_t validation_rows) {
    DrivenFit fit;
    Rng rng(params.seed);
    GridTensorParams tree_params = params.sp_params.tg_params;
    const auto rows = static_cast<double>(all_rows);
    for (std::uint64_t epoch = 0; epoch < params.epochs; ++epoch) {
        // Epoch 0 keeps the configured n_iter. Later epochs decay the previous epoch's value, so
        // the shrinking compounds.
        if (epoch >= 1) {
            tree_params.n_iter = decayed_iterations(tree_params.n_iter, params.decay);
        }
        std::vector<GridTensor> trees;
        for (std::uint64_t t = 0; t < params.sp_params.n_trees; ++t) {
            // Trees go round the parts: with 2 parts and 5 trees, parts 0, 1, 0, 1, 0. all_rows
            // lets a part weigh its rows against the whole.
            trees.push_back(parts[t % parts.size()]->fit_tree(tree_params, rng.next_u64(), all_rows));
        }
        // The splits come from every tree of the stage, so all parts count against the same
        // intervals and their counts can be added cell by cell.
        const std::vector<std::vector<double>> splits = stage_union_splits(trees);
        IntervalCounts counts;
        for (const auto& part : parts) {
            const IntervalCounts part_counts = part->count_intervals(splits);
            // The first part's counts start the total. Each later part is added element by
            // element, in part order.
            if (counts.empty()) {
                counts = part_counts;
                continue;
            }
            for (std::size_t j = 0; j < counts.size(); ++j) {
                for (std::size_t k = 0; k < counts[j].size(); ++k) {
                    counts[j][k] += part_counts[j][k];
                }
            }
        }
        StagePredictor stage;
        stage.primary_grid_tensor =
            aggregate_from_counts(trees, counts, 1.0 - params.sp_params.similarity_threshold);
        // Every tree of the stage is a candidate: indices 0 to n_trees-1.
        stage.candidate_indices.emplace(trees.size());
        std::iota(stage.candidate_indices->begin(), stage.candidate_indices->end(), std::size_t{0});
        stage.grid_tensors = std::move(trees);
        stage.aggregation_method = params.sp_params.aggregation_method;
        std::vector<TriangularFactor> factors;
        double plus = 0.0;
        double minus = 0.0;
        for (const auto& part : parts) {
            // Each part appends the stage to its own state and returns its share of the factor and
            // the squares.
            PartStageSums sums = part->append_stage(stage.primary_grid_tensor);
            plus += sums.f_plus_squares;
            minus += sums.f_minus_squares;
            factors.push_back(std::move(sums.factor));
        }
        // The energy divides the summed squares by the total row count, not by each part's rows.
        stage.energy = plus / rows + minus / rows;
        const std::optional<EpochScaling> scaling =
            solve_epoch_scaling(factors.size() == 1 ? factors.front() : stack_factors(factors), all_rows);
        EXPECT_TRUE(scaling.has_value());
        const std::vector<double>& w = scaling->weights;
        fit.stages.push_back(std::move(stage));
        // The solve covers every stage so far, two weights each, so all stages are rescaled each
        // epoch. At epoch 2, w has 6 entries and stage 1 takes w[2] and w[3].
        for (std::size_t k = 0; k < fit.stages.size(); ++k) {
            fit.stages[k].scaling_plus = w[2 * k];
            fit.stages[k].scaling_minus = w[2 * k + 1];
        }
        double squares = 0.0;
        double validation = 0.0;
        for (const auto& part : parts) {
            const PartWeightSums sums = part->apply_weights(w);
            squares += sums.residual_squares;
            // Each part's validation error is treated as a mean over its slice. It is scaled back
            // to a sum by the integer rows per part (7 here) before the total is divided by all
            // validation rows.
            validation += *sums.validation_error * static_cast<double>(validation_rows / parts.size());
        }
        fit.epoch_errors.push_back(squares / rows);
        fit.validation_errors.push_back(validation / static_cast<double>(validation_rows));
    }
    return fit;
}

class PartitionFitMatchesOneProcess : public testing::TestWithParam<Case> {};

// The parts stepped apart and reduced in part order give the one-process
// fit on the same parts: the same trees, combined grids, energies and
// scalings, bit for bit; the validation error up to the order of its sum.
TEST_P(PartitionFitMatchesOneProcess, StagesAndErrorsBitForBit) {
    const Case& c = GetParam();
    // For example, 122 training rows for {40, 37, 45}.
    const std::size_t all_rows = std::accumulate(c.part_rows.begin(), c.part_rows.end(), std::size_t{0});
    WavyProblem p = make_wavy_problem(5, all_rows, 3);
    constexpr std::size_t valid_per_part = 7;
    // Seven validation rows per part, so each part's slice has the same size as the one drive
    // multiplies by.
    WavyProblem valid = make_wavy_problem(6, valid_per_part * c.part_rows.size(), 3);
    if (c.missing) {
        p = with_missing_values(std::move(p));
        valid = with_missing_values(std::move(valid));
    }
    const ZUNBoostedParams params = params_of(c);

    RowParts row_parts;
    std::vector<std::unique_ptr<PartitionFit>> parts;
    std::size_t first = 0;
    for (std::size_t k = 0; k < c.part_rows.size(); ++k) {
        const std::size_t count = c.part_rows[k];
        // Global row indices of each part, so fit_boosted splits the rows exactly as the
        // PartitionFits do.
        row_parts.emplace_back(count);
        std::iota(row_parts.back().begin(), row_parts.back().end(), first);
        const ValidationRows v{rows_of(valid, k * valid_per_part, valid_per_part),
                               targets_of(valid, k * valid_per_part, valid_per_part)};
        parts.push_back(std::make_unique<PartitionFit>(rows_of(p, first, count), targets_of(p, first, count),
                                                       c.max_bins, v));
        first += count;
    }
    const BoostedFitResult one = fit_boosted(p.x_view(), p.y_view(), params, row_parts,
                                             ValidationRows{valid.x_view(), valid.y_view()});
    // valid.rows equals 7 times the number of parts.
    const DrivenFit driven = drive(params, parts, all_rows, valid.rows);

    EXPECT_EQ(driven.stages, one.stages);
    EXPECT_EQ(driven.epoch_errors, one.epoch_errors);
    ASSERT_EQ(driven.validation_errors.size(), one.validation_errors.size());
    for (std::size_t e = 0; e < one.validation_errors.size(); ++e) {
        // Relative tolerance, since the two fits sum the validation errors in a different order.
        EXPECT_NEAR(driven.validation_errors[e], one.validation_errors[e], 1e-13 * one.validation_errors[e]);
    }
    // Parts hold consecutive rows in order, so concatenating their residuals gives the whole fit's
    // row order.
    std::vector<double> residuals;
    for (const auto& part : parts) {
        residuals.insert(residuals.end(), part->residuals().begin(), part->residuals().end());
    }
    EXPECT_EQ(residuals, one.residuals);
}

INSTANTIATE_TEST_SUITE_P(
    Parts, PartitionFitMatchesOneProcess,
    testing::Values(Case{"OnePart", {80}, 3, 0.0, std::nullopt},
                    Case{"TreePerPart", {40, 37, 45}, 3, 0.0, std::nullopt},
                    Case{"MoreTreesThanPartsTrimmed", {50, 61}, 5, 0.4, std::nullopt},
                    Case{"OneTree", {30, 30}, 1, 0.0, std::nullopt},
                    Case{"Binned", {64, 70}, 4, 0.3, std::uint32_t{16}},
                    Case{"Missing", {40, 37, 45}, 3, 0.4, std::nullopt, true},
                    Case{"BinnedMissing", {64, 70}, 4, 0.3, std::uint32_t{16}, true}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// A part rebuilt from its rows after the stages so far (a recomputed
// partition) holds the same factor and residuals as the part that lived
// through them.
TEST(PartitionFit, ReplayingTheStagesRebuildsTheSameState) {
    // The lived part fits, appends and scales three stages with seeds 40, 41 and 42. The rebuilt
    // part only appends the same three grids and applies the last weights once.
    const WavyProblem p = make_wavy_problem(8, 60, 2);
    GridTensorParams params;
    params.n_iter = 5;
    PartitionFit lived(p.x_view(), p.y_view(), std::nullopt);
    std::vector<GridTensor> stages;
    std::vector<double> w;
    PartStageSums lived_sums;
    for (std::uint64_t s = 0; s < 3; ++s) {
        // The 120 total rows are twice this part's 60 rows.
        stages.push_back(lived.fit_tree(params, 40 + s, 120));
        lived_sums = lived.append_stage(stages.back());
        // This part is the whole problem here, so its own factor is solved over its 60 rows.
        w = solve_epoch_scaling(lived_sums.factor, 60)->weights;
        lived.apply_weights(w);
    }
    PartitionFit rebuilt(p.x_view(), p.y_view(), std::nullopt);
    PartStageSums last;
    for (const GridTensor& stage : stages) {
        last = rebuilt.append_stage(stage);
    }
    rebuilt.apply_weights(w);
    EXPECT_EQ(rebuilt.stages(), 3u);
    EXPECT_EQ(last.factor.r, lived_sums.factor.r);
    EXPECT_EQ(last.factor.qty, lived_sums.factor.qty);
    EXPECT_EQ(last.f_plus_squares, lived_sums.f_plus_squares);
    EXPECT_EQ(rebuilt.residuals(), lived.residuals());
    // Seed 7 on both: the trees can only match if the states behind them match.
    EXPECT_EQ(rebuilt.fit_tree(params, 7, 120), lived.fit_tree(params, 7, 120));
}

TEST(PartitionFit, RefusesRowsItCannotFit) {
    const std::vector<double> y = {1.0, 2.0};
    const std::vector<double> bad_y = {1.0, std::numeric_limits<double>::infinity()};
    const std::vector<double> good_x = {0.0, 1.0, 3.0, 2.0};
    struct Refusal {
        const char* name;
        const std::vector<double>* x;
        const std::vector<double>* y;
        std::size_t rows;
        const char* message;
    };
    // Each refusal must raise FitError with a message containing the given text.
    for (const Refusal& r : {Refusal{"infinite target", &good_x, &bad_y, 2, "holds inf at index 1"},
                             Refusal{"no rows", &good_x, &y, 0, "got 0 rows and 2 targets"}}) {
        SCOPED_TRACE(r.name);
        try {
            // With rows at 0, the matrix is empty while the targets still hold 2 values.
            PartitionFit part(MatrixView::contiguous(r.x->data(), r.rows, 2), VectorView::contiguous(r.y->data(), 2),
                              std::nullopt);
            ADD_FAILURE() << "no error";
        } catch (const FitError& error) {
            EXPECT_NE(std::string(error.what()).find(r.message), std::string::npos) << error.what();
        }
    }
    PartitionFit part(MatrixView::contiguous(good_x.data(), 2, 2), VectorView::contiguous(y.data(), 2), std::nullopt);
    EXPECT_THROW(part.fit_tree(GridTensorParams{}, 1, 1), FitError);  // a share above one
    // Three split lists for a two-column part.
    EXPECT_THROW(part.count_intervals({{0.5}, {1.0}, {2.0}}), FitError);
    const std::vector<double> w = {1.0};
    // A single weight for a part that has had no stage appended.
    EXPECT_THROW(part.apply_weights(w), FitError);
}

}  // namespace
}  // namespace zun
