/*
 * Checks that interval counts, made separately on each part of a random row partition and then
 * summed, let aggregate_from_counts give exactly what aggregate_bagged gives on the whole matrix.
 * It also checks that counts shaped unlike the union splits raise FitError, that one tree passes
 * through unchanged, and that an empty tree list is refused. Each test fits three grid tensors on
 * one wavy problem and takes their per-column union splits.
 */
#include "stage_predictor/counted_aggregation.hpp"
#include "wavy_problem.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "error.hpp"
#include "grid_tensor/fit.hpp"
#include "random.hpp"
#include "stage_predictor/aggregate_bagged.hpp"
#include "stage_predictor/tree_rows.hpp"

namespace zun {
namespace {

// The three fits share the problem and params (n_iter 4), so the trees differ only through the
// seeds 1, 2 and 3.
std::vector<GridTensor> three_trees(const WavyProblem& p) {
    GridTensorParams params;
    params.n_iter = 4;
    std::vector<GridTensor> trees;
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
        Rng rng(seed);
        trees.push_back(fit_grid_tensor(p.x_view(), p.y_view(), params, rng).grid_tensor);
    }
    return trees;
}

// Counts made part by part and added are all the aggregation needs of the
// rows: it is then the aggregation that counts every row itself.
TEST(CountedAggregation, CountsAddedOverPartsGiveTheAggregationOfAllRows) {
    const WavyProblem p = make_wavy_problem(9, 60, 2);
    const std::vector<GridTensor> trees = three_trees(p);
    const std::vector<std::vector<double>> splits = stage_union_splits(trees);
    ASSERT_EQ(splits.size(), 2u);
    // Splits the 60 rows into 3 random parts with seed 5; std::nullopt asks for no binning.
    const TreeRows rows(p.x_view(), random_row_parts(60, 3, 5), std::nullopt);
    // Starts from part 0 and adds each later part's counts entry by entry. The counts are
    // integers, so the sum is exact whatever the order of the parts.
    IntervalCounts counts = rows.part(0).count_intervals(splits);
    for (std::size_t part = 1; part < rows.count(); ++part) {
        const IntervalCounts more = rows.part(part).count_intervals(splits);
        for (std::size_t j = 0; j < counts.size(); ++j) {
            for (std::size_t k = 0; k < counts[j].size(); ++k) {
                counts[j][k] += more[j][k];
            }
        }
    }
    // EXPECT_EQ asks for exact equality, both untrimmed (1.0) and at trim 0.5.
    for (const double trim : {1.0, 0.5}) {
        SCOPED_TRACE(trim);
        EXPECT_EQ(aggregate_from_counts(trees, counts, trim), aggregate_bagged(trees, p.x_view(), trim));
    }
}

TEST(CountedAggregation, CountsMustMatchTheUnionGrid) {
    const WavyProblem p = make_wavy_problem(9, 40, 2);
    const std::vector<GridTensor> trees = three_trees(p);
    const std::vector<std::vector<double>> splits = stage_union_splits(trees);
    IntervalCounts counts = count_rows(splits, p.x_view());
    // First one interval is dropped from the second column's counts, then that column's counts are
    // dropped entirely; each mismatch must throw.
    counts[1].pop_back();
    EXPECT_THROW(aggregate_from_counts(trees, counts, 0.5), FitError);
    counts.pop_back();
    EXPECT_THROW(aggregate_from_counts(trees, counts, 0.5), FitError);
}

// One tree is the stage as it is, with nothing to count; no tree is the
// aggregation's own error.
TEST(CountedAggregation, OneTreeNeedsNoCountsAndNoTreeIsRefused) {
    const WavyProblem p = make_wavy_problem(9, 40, 2);
    const std::vector<GridTensor> one = {three_trees(p).front()};
    EXPECT_TRUE(stage_union_splits(one).empty());
    // With one tree, empty counts are accepted and the result equals that tree.
    EXPECT_EQ(aggregate_from_counts(one, {}, 1.0), one.front());
    try {
        (void)stage_union_splits({});
        ADD_FAILURE() << "no error";
    } catch (const FitError& error) {
        EXPECT_STREQ(error.what(), "Cannot aggregate empty grid list");
    }
}

}  // namespace
}  // namespace zun
