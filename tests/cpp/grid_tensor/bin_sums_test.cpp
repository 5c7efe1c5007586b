#include "grid_tensor/bin_sums.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "grid_tensor/fit.hpp"
#include "grid_tensor/fit_fixture.hpp"
#include "grid_tensor/state_check.hpp"

namespace zun {
namespace {

// Every feature's bin sums, running sums and interval statistics against a
// recomputation from the sample records (the records themselves are moved
// by hand here, so they need not match the model's factors).
void check_bins(const GridTensorState& state, const RefinementStrategy& strategy, const std::string& label) {
    const bool single_mode = single_component_mode(state);
    std::vector<Stats5> stats(state.n_samples);
    for (std::size_t i = 0; i < state.n_samples; ++i) {
        stats[i] = sample_products(strategy, state.samples[i], single_mode);
    }
    testing::BinDrift drift;
    for (std::size_t j = 0; j < state.n_features; ++j) {
        testing::check_binned_feature(state, strategy, stats, j, single_mode, 1e-13, drift);
        ASSERT_FALSE(::testing::Test::HasFatalFailure()) << label << " feature " << j;
    }
}

// Moves that rescale the samples of feature 0's middle bins (or all of
// them) by hand: terms that grow past the grid's room make it coarser, a
// statistic that shrinks far makes it finer, terms that overflow take the
// sums off the grid for good, and each time the sums still agree with a
// recomputation. The grid's exponents move by about the bits the terms did,
// and a move says whether its samples stay bounded.
TEST(BinSumsTest, GridFollowsTheTermsAndLeavesThemWhenTheyOverflow) {
    const testing::Problem problem = testing::random_problem(3, 600, 3, false, false);
    GridTensorParams params;
    params.max_bins = 16;
    const RefinementStrategy strategy = make_refinement_strategy(params.refinement_strategy_params);
    GridTensorState state = prepare_fit(problem.x_view(), problem.y_view(), params);
    ASSERT_TRUE(state.bin_sums.on_grid);
    const auto& b = state.binned->features[0].boundaries;
    struct Move {
        std::string name;
        double ratio;
        bool every_sample;
        int pp_exponent_change;  // at least this much, in the sign given
        bool on_grid;
    };
    const std::vector<Move> moves = {
        {"a small change keeps the grid", 1.01, false, 0, true},
        {"f+ times 2^10: pp grows 2^20", 1024.0, false, 19, true},
        {"every f+ times 2^-40: pp shrinks 2^80", 0x1p-40, true, -79, true},
        {"f+ times 1e300: terms overflow", 1e300, false, 0, false},
        {"off the grid, every sample halved", 0.5, true, 0, false},
    };
    for (const Move& move : moves) {
        const StatsGrid before = state.bin_sums.grid;
        const std::size_t rebuilds = state.bin_sums.grid_rebuilds;
        const ComponentRatios ratios{move.ratio, 1.0, true, false};
        const std::size_t start = move.every_sample ? 0 : b[4];
        const std::size_t end = move.every_sample ? state.n_samples : b[10];
        // As the reducer does.
        const bool bounded = move_binned_samples(strategy, state, 0, start, b[7], end, ratios, ratios);
        if (!bounded) {
            start_guarding_nan_gains(state);
        }
        bool moved_bounded = true;
        for (const std::size_t i : samples_at_positions(state, 0, start, end)) {
            moved_bounded = moved_bounded && has_bounded_statistics(state.samples[i]);
        }
        EXPECT_EQ(bounded, moved_bounded) << move.name;
        refresh_binned_statistics(strategy, state);
        EXPECT_EQ(state.bin_sums.on_grid, move.on_grid) << move.name;
        if (move.on_grid) {
            const int change = state.bin_sums.grid.exponent[0] - before.exponent[0];
            if (move.pp_exponent_change > 0) {
                EXPECT_GE(change, move.pp_exponent_change) << move.name;
            } else if (move.pp_exponent_change < 0) {
                EXPECT_LE(change, move.pp_exponent_change) << move.name;
            } else {
                EXPECT_EQ(change, 0) << move.name;
            }
            EXPECT_EQ(state.bin_sums.grid_rebuilds, rebuilds + (move.pp_exponent_change != 0 ? 1 : 0)) << move.name;
        }
        check_bins(state, strategy, move.name);
        ASSERT_FALSE(HasFatalFailure()) << move.name;
    }
}

}  // namespace
}  // namespace zun
