#include "grid_tensor/fixed_point_stats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "grid_tensor/bin_lanes.hpp"

namespace zun {
namespace {

// `term` as statistic s of a sample whose other statistics are 0, on the
// grid in the portable arithmetic, as a sum of one term.
FixedStats5 one_term(double term, const StatsGrid& grid, std::size_t s) {
    std::array<double, stat_count> stats{};
    stats[s] = term;
    PairLanes::Terms terms{};
    PairLanes::Largest largest{};
    PairLanes::on_grid<false, true>(Stats5{stats[0], stats[1], stats[2], stats[3], stats[4]}, PairLanes::grid(grid),
                                    terms, largest);
    FixedStats5 sum;
    PairLanes::add_to<false>(sum, PairLanes::pack(terms));
    return sum;
}

void add(FixedStats5& sum, const FixedStats5& terms, bool subtract = false) {
    for (std::size_t k = 0; k < sum.words.size(); ++k) {
        sum.words[k] = subtract ? sum.words[k] - terms.words[k] : sum.words[k] + terms.words[k];
    }
}

// The nearest number of steps of `term` on statistic s's grid, ties to even.
GridInt nearest_steps(double term, const StatsGrid& grid, std::size_t s) {
    return static_cast<GridInt>(std::nearbyint(std::ldexp(term, grid.lo_bits - grid.exponent[s])));
}

// The largest term of each statistic gets between 2 and 4 shrink limits in
// units of its grid, 2^12 below the term limit; a zero or a subnormal gets
// the finest grid, whose step is still a float above 0; the integers narrow
// as bins grow; no grid for a magnitude that is not finite or for bins of
// 2^29 samples.
TEST(StatsGridTest, GridFollowsTheLargestTermAndTheBinSize) {
    struct Case {
        std::size_t bin_samples;
        int lo_bits;
        int hi_bits;
    };
    for (const Case& c : std::vector<Case>{{1, 31, 51}, {2047, 21, 51}, {4000, 20, 50}, {1000000, 12, 42},
                                           {(std::size_t{1} << 29) - 1, 3, 33}}) {
        const std::array<double, stat_count> largest = {1.0, 3e-280, 0.0, 7.5e200, 4e-320};
        const std::optional<StatsGrid> grid = make_stats_grid(largest, c.bin_samples);
        ASSERT_TRUE(grid.has_value()) << c.bin_samples;
        EXPECT_EQ(grid->lo_bits, c.lo_bits) << c.bin_samples;
        EXPECT_EQ(grid->term_limit, std::ldexp(1.0, c.hi_bits)) << c.bin_samples;
        EXPECT_EQ(grid->shrink_limit, std::ldexp(1.0, c.hi_bits - 14)) << c.bin_samples;
        for (const std::size_t s : {0u, 1u, 3u}) {
            const double units = largest[s] * grid->scale[s];
            EXPECT_GE(units, 2.0 * grid->shrink_limit) << c.bin_samples << " statistic " << s;
            EXPECT_LT(units, 4.0 * grid->shrink_limit) << c.bin_samples << " statistic " << s;
            EXPECT_EQ(grid_exponent(*grid, largest[s]), grid->exponent[s]);
            EXPECT_EQ(grid->step[s], std::ldexp(1.0, grid->exponent[s] - grid->lo_bits));
        }
        for (const std::size_t s : {2u, 4u}) {
            EXPECT_EQ(grid->exponent[s], grid->min_exponent) << c.bin_samples << " statistic " << s;
            EXPECT_GT(grid->step[s], 0.0) << c.bin_samples;
            EXPECT_TRUE(std::isfinite(grid->scale[s])) << c.bin_samples;
        }
    }
    for (const double bad : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_FALSE(make_stats_grid({1.0, 1.0, bad, 1.0, 1.0}, 100).has_value()) << bad;
    }
    EXPECT_FALSE(make_stats_grid({1.0, 1.0, 1.0, 1.0, 1.0}, std::size_t{1} << 29).has_value());
}

// A term on the grid is its nearest number of steps, ties to even, for each
// statistic in its own place of the record; a term at or past the term
// limit, or not finite, shows as the largest size seen.
TEST(StatsGridTest, TermsRoundToTheNearestStep) {
    const StatsGrid grid = *make_stats_grid({1.0, 1.0, 1.0, 1.0, 1.0}, 4000);
    const double step = grid.step[0];
    const double unit = std::ldexp(1.0, grid.exponent[0]);
    struct Case {
        double term;
        GridInt steps;
    };
    const int shift = grid.lo_bits - grid.exponent[0];
    const std::vector<Case> cases = {
        {0.0, 0},
        {-0.0, 0},
        {1.0, GridInt{1} << shift},
        {-0.75, -((GridInt{3} << shift) >> 2)},
        {0.5 * step, 0},  // a tie goes to the even neighbour
        {1.5 * step, 2},
        {-2.5 * step, -2},
        {0.49 * step, 0},
        {3.5 * unit, (GridInt{7} << grid.lo_bits) >> 1},
        {-3.5 * unit, -((GridInt{7} << grid.lo_bits) >> 1)},
        {1e-300, 0},
    };
    for (std::size_t s = 0; s < stat_count; ++s) {
        for (const Case& c : cases) {
            const FixedStats5 sum = one_term(c.term, grid, s);
            for (std::size_t other = 0; other < stat_count; ++other) {
                EXPECT_TRUE(grid_steps(sum, grid.lo_bits, other) == (other == s ? c.steps : 0))
                    << c.term << " as statistic " << s << ", read as " << other;
            }
        }
    }
    const double limit = grid.term_limit * unit;
    for (std::size_t s = 0; s < stat_count; ++s) {
        for (const double term : {std::nextafter(limit, 0.0), limit, -limit, std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN()}) {
            std::array<double, stat_count> stats{};
            stats[s] = term;
            PairLanes::Terms terms{};
            PairLanes::Largest largest{};
            PairLanes::on_grid<false, true>(Stats5{stats[0], stats[1], stats[2], stats[3], stats[4]},
                                            PairLanes::grid(grid), terms, largest);
            const double seen = PairLanes::largest_of(largest, s);
            EXPECT_EQ(seen < grid.term_limit, std::abs(term) < limit) << term << " as statistic " << s;
        }
    }
}

// Sums on the grid are exact: adding terms and taking them out again in
// another order leaves the words of the terms that stayed, bit for bit, the
// packed halves carrying into each other and back; a bin full of terms just
// below the limit, of either sign, still holds its sum; the value is the
// exact sum rounded once.
TEST(StatsGridTest, SumsAreExactAndTheirValueRoundsOnce) {
    const std::size_t n = 1000;
    const StatsGrid grid = *make_stats_grid({1e6, 1e6, 1e6, 1e6, 1e6}, n);
    std::vector<Stats5> samples;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = (i % 2 == 0 ? 1.0 : -1.0) * std::ldexp(1.0 + 1e-3 * static_cast<double>(i), -int(i % 60));
        samples.push_back({t, -t * 0.7, 3.1 * t, -t * t, t / 3.0});
    }
    const auto on_grid = [&](const Stats5& s) {
        PairLanes::Terms terms{};
        PairLanes::Largest largest{};
        PairLanes::on_grid<false, false>(s, PairLanes::grid(grid), terms, largest);
        FixedStats5 words;
        PairLanes::add_to<false>(words, PairLanes::pack(terms));
        return words;
    };
    // The first half added, then everything, then everything taken out in
    // reverse order: the first half is left.
    FixedStats5 kept;
    for (std::size_t i = 0; i < n / 2; ++i) {
        add(kept, on_grid(samples[i]));
    }
    for (std::size_t i = 0; i < n; ++i) {
        add(kept, on_grid(samples[i]));
    }
    for (std::size_t i = n; i-- > 0;) {
        add(kept, on_grid(samples[i]), true);
    }
    FixedStats5 first_half;
    for (std::size_t i = n / 2; i-- > 0;) {
        add(first_half, on_grid(samples[i]));
    }
    EXPECT_EQ(kept, first_half);
    for (std::size_t s = 0; s < stat_count; ++s) {
        GridInt expected = 0;
        for (std::size_t i = 0; i < n / 2; ++i) {
            const std::array<double, stat_count> terms = {samples[i].pp, samples[i].mm, samples[i].pm, samples[i].rp,
                                                          samples[i].rm};
            expected += nearest_steps(terms[s], grid, s);
        }
        EXPECT_TRUE(grid_steps(kept, grid.lo_bits, s) == expected) << s;
        EXPECT_EQ(grid_value(kept, grid, s), static_cast<double>(expected) * grid.step[s]) << s;
    }

    // n terms just below the limit, in both signs, on every statistic: the
    // lo halves hold half a unit each, n of them.
    for (const double sign : {1.0, -1.0}) {
        const double largest = sign * std::nextafter(grid.term_limit, 0.0) * std::ldexp(1.0, grid.exponent[0]);
        FixedStats5 full;
        for (std::size_t i = 0; i < n; ++i) {
            add(full, on_grid({largest, largest, largest, largest, largest}));
        }
        for (std::size_t s = 0; s < stat_count; ++s) {
            EXPECT_EQ(grid_value(full, grid, s), largest * static_cast<double>(n)) << sign << " statistic " << s;
        }
    }
}

}  // namespace
}  // namespace zun
