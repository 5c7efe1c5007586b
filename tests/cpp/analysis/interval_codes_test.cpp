/*
 * Checks that IntervalCodes, built once over several one-feature stages and a column of values,
 * gives each stage the same interval that interval_of finds on that stage's own thresholds, capped
 * at the stage's last backbone index. The stages cover sorted, unsorted, repeated, NaN and
 * infinite thresholds, and more thresholds than values. The rows cover signed zeros, both
 * infinities, NaN and extreme magnitudes.
 */
#include "analysis/interval_codes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "analysis/stages_fixture.hpp"

namespace zun::analysis {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// One-feature stage with `values` backbone values and thresholds `splits`.
StagePredictor stage_with(std::vector<double> splits, std::size_t values) {
    // The single feature takes `splits` as its thresholds, plus two backbone vectors of `values`
    // entries each, one all ones and one all zeros.
    return analysis_stage({{std::move(splits), std::vector<double>(values, 1.0), std::vector<double>(values, 0.0)}},
                          1.0, 1.0, 1.0, 0.0);
}

TEST(IntervalCodes, GiveEachStageTheIntervalItsOwnSearchGives) {
    struct Case {
        const char* name;
        std::vector<double> splits;
        std::size_t values;
    };
    const std::vector<Case> cases = {
        {"ascending", {-1.0, 0.0, 2.0}, 4},
        {"interleaved with the others, up to inf", {0.0, 0.5, 2.0, inf}, 5},
        {"negative zero against zero", {-0.0, 3.0}, 3},
        {"-inf cut between missing and numbers", {-inf, 1.0}, 3},
        {"more thresholds than values, clamped", {-2.0, -1.0, 0.0, 1.0}, 2},
        {"no thresholds", {}, 1},
        {"unsorted, searched row by row", {1.0, -1.0}, 3},
        {"a NaN threshold", {nan}, 2},
        {"a repeated threshold", {0.5, 0.5}, 3},
    };
    // All stages go into one IntervalCodes, so the shared codes have to match each stage's
    // separate search.
    std::vector<StagePredictor> stages;
    for (const Case& c : cases) {
        stages.push_back(stage_with(c.splits, c.values));
    }
    const std::vector<double> rows = {-inf, -2.0, -1.5, -1.0, -0.5, -0.0, 0.0, 0.25, 0.5,
                                      1.0,  2.0,  2.5,  3.0,  inf,  nan,  1e300, -1e-300};
    // A single-column matrix with one row per value, so row i of the codes belongs to rows[i].
    const MatrixView x = MatrixView::contiguous(rows.data(), rows.size(), 1);
    const IntervalCodes codes(stages, x);
    for (std::size_t l = 0; l < cases.size(); ++l) {
        SCOPED_TRACE(cases[l].name);
        const GridTensor& grid = stages[l].primary_grid_tensor;
        const StageIntervals intervals(codes, grid);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "value " << rows[i]);
            // The expected code is capped at values - 1. With 2 values, as in the clamped case,
            // only codes 0 and 1 can occur, however many thresholds lie below the value.
            EXPECT_EQ(intervals(i, 0), std::min(interval_of(grid.splits[0], rows[i]), cases[l].values - 1));
        }
    }
}

}  // namespace
}  // namespace zun::analysis
