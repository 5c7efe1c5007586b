/*
 * Checks that the AVX2 pass, which handles four sample records in the lanes of 256-bit registers,
 * matches bit for bit the portable pair-lane pass run on each sample alone. Both paths put a
 * sample's products on the grid, rescale the sample by its side's ratios, put the new products on
 * the grid and subtract the old terms, so the packed words hold the change that rescaling makes to
 * the sums. The test builds a grid from the samples, runs both paths in paired and single mode,
 * and compares records, words, bounded flags and largest sizes. random_groups supplies varied
 * inputs, and one hand-built group pushes samples out of the bounded range.
 */
#include "grid_tensor/four_samples.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "grid_tensor/bin_lanes.hpp"

namespace zun {
namespace {

// What a changes pass does to four samples, lane by lane and one sample at
// a time: the rescaled records, each sample's words (added into a zero
// record), whether it stays bounded, and the largest sizes seen.
struct FourResult {
    std::array<SampleRecord, 4> records;
    std::array<FixedStats5, 4> words;
    std::array<bool, 4> bounded{};
    std::array<double, stat_count> largest{};
};

// Single selects the single-component mode for both the products and the packing. The target
// attribute lets this function use AVX2 on its own, so it must only run after bin_lanes_available
// reports AVX2, as the test checks.
template <bool Single>
[[gnu::target("avx2"), gnu::flatten]] FourResult by_lanes(const RefinementStrategy& strategy,
                                                          std::array<SampleRecord, 4> records,
                                                          const std::array<bool, 4>& left, const StatsGrid& grid,
                                                          const ComponentRatios& left_ratios,
                                                          const ComponentRatios& right_ratios) {
    // load and store work through these pointers, so the rescaled values land in the by-value copy
    // `records` that the result returns.
    SampleRecord* const pointers[4] = {&records[0], &records[1], &records[2], &records[3]};
    const FourSamples::Grid four_grid = FourSamples::grid(grid);
    FourSamples::Records f = FourSamples::load(pointers);
    FourSamples::Terms before{};
    FourSamples::Largest unused{};
    // The pass before rescaling tracks no sizes, so its Largest stays unused.
    FourSamples::on_grid<Single, false>(strategy, f, four_grid, before, unused);
    // Subtracting 1 from zero sets every bit of each lane. A lane still reads nonzero after
    // rescale only if it stayed bounded.
    MaskQuad bounded = MaskQuad{} - 1;
    // Negating a bool gives -1 (all bits set) for a left sample and 0 for a right one. This lane
    // mask picks between left_ratios and right_ratios.
    const MaskQuad left_lanes{-std::int64_t{left[0]}, -std::int64_t{left[1]}, -std::int64_t{left[2]},
                              -std::int64_t{left[3]}};
    FourSamples::rescale(f, FourSamples::rescaling(left_lanes, left_ratios, right_ratios), bounded);
    FourSamples::store(pointers, f);
    FourSamples::Terms after{};
    FourSamples::Largest largest{};
    FourSamples::on_grid<Single, true>(strategy, f, four_grid, after, largest);
    // Leaves the change in each term caused by the rescale, as one_at_a_time does with
    // PairLanes::subtract.
    FourSamples::subtract(after, before);
    std::array<QuadLanes::Words, 4> words;
    FourSamples::pack<Single>(after, words.data());
    FourResult result;
    result.records = records;
    for (std::size_t k = 0; k < 4; ++k) {
        // Adding into a zero record gives words in the same form as the portable path produces.
        QuadLanes::add_to<false>(result.words[k], words[k]);
        result.bounded[k] = bounded[k] != 0;
    }
    QuadLanes::Largest quad_largest{};
    // Folds the four lanes into one record of sizes, so each statistic's largest covers all four
    // samples.
    FourSamples::merge(largest, quad_largest);
    for (std::size_t s = 0; s < stat_count; ++s) {
        result.largest[s] = QuadLanes::largest_of(quad_largest, s);
    }
    return result;
}

template <bool Single>
FourResult one_at_a_time(const RefinementStrategy& strategy, std::array<SampleRecord, 4> records,
                         const std::array<bool, 4>& left, const StatsGrid& grid, const ComponentRatios& left_ratios,
                         const ComponentRatios& right_ratios) {
    const PairLanes::Grid pair_grid = PairLanes::grid(grid);
    FourResult result;
    // One Largest shared by the four samples matches the merged lanes of by_lanes.
    PairLanes::Largest largest{};
    for (std::size_t k = 0; k < 4; ++k) {
        SampleRecord& sample = records[k];
        PairLanes::Terms before{};
        PairLanes::Largest unused{};
        // The products are taken from the record before rescaling, and taken again after it.
        PairLanes::on_grid<Single, false>(sample_products(strategy, sample, Single), pair_grid, before, unused);
        rescale_sample(sample, left[k] ? left_ratios : right_ratios);
        // The bound is judged on the rescaled record.
        result.bounded[k] = has_bounded_statistics(sample);
        PairLanes::Terms after{};
        PairLanes::on_grid<Single, true>(sample_products(strategy, sample, Single), pair_grid, after, largest);
        PairLanes::subtract(after, before);
        PairLanes::add_to<false>(result.words[k], PairLanes::pack(after));
    }
    result.records = records;
    for (std::size_t s = 0; s < stat_count; ++s) {
        result.largest[s] = PairLanes::largest_of(largest, s);
    }
    return result;
}

// Compares representations, so 0.0 and -0.0 differ and a NaN equals an identical NaN. EXPECT_EQ on
// doubles would get both cases the other way.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct Group {
    std::string name;
    RefinementKind kind;
    std::array<SampleRecord, 4> records;
    std::array<bool, 4> left;
    ComponentRatios left_ratios;
    ComponentRatios right_ratios;
};

// Groups of random samples (components and targets of both signs over
// several magnitudes, residuals on either side of the Huber threshold),
// random sides and ratios, for both weightings.
std::vector<Group> random_groups(std::size_t count) {
    // The fixed seed makes the groups the same on every run.
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Random sign, with a magnitude of e^(6u−3), which runs from e^-3 to e^3.
    const auto value = [&] { return (unit(rng) < 0.5 ? -1.0 : 1.0) * std::exp(6.0 * unit(rng) - 3.0); };
    const auto ratios = [&] {
        // Two ratios in [0.05, 20.05) and two flags, each true with probability 0.7.
        return ComponentRatios{0.05 + 20.0 * unit(rng), 0.05 + 20.0 * unit(rng), unit(rng) < 0.7, unit(rng) < 0.7};
    };
    std::vector<Group> groups;
    for (std::size_t g = 0; g < count; ++g) {
        // Even groups weight with L2 and odd groups with Huber.
        Group group{"random " + std::to_string(g), g % 2 == 0 ? RefinementKind::L2 : RefinementKind::Huber, {}, {},
                    ratios(), ratios()};
        for (std::size_t k = 0; k < 4; ++k) {
            const double plus = std::abs(value());
            const double minus = std::abs(value());
            // The target is plus − minus + 1.5·value, so the residual, set later as target −
            // (f_plus − f_minus), comes to 1.5·value.
            group.records[k] = {plus, minus, 0.0, plus - minus + 1.5 * value()};
            group.left[k] = unit(rng) < 0.5;
        }
        groups.push_back(group);
    }
    return groups;
}

// Four samples in the lanes of 256-bit registers give, bit for bit, what
// the portable pass gives one sample at a time: records, words, bounds and
// largest sizes. Groups: random ones under L2 and Huber weights, both
// component modes; samples that leave the bounded range through a
// component or through the residual alone.
TEST(FourSamplesTest, EachLaneIsTheSampleOnItsOwn) {
    // by_lanes cannot run without AVX2.
    if (!bin_lanes_available(BinLanes::avx2)) {
        GTEST_SKIP() << "this processor has no 256-bit bin arithmetic";
    }
    std::vector<Group> groups = random_groups(60);
    // Components near 1e99–1e101. Samples 0 and 3, which are not left, take the right ratios of
    // 20.
    groups.push_back({"leaving the bounded range", RefinementKind::L2,
                      {{{4e99, 1.0, 0.0, 8e100}, {6e99, 1.0, 0.0, -6e99}, {3e99, 1e99, 0.0, 1e99},
                        {1.0, 6e99, 0.0, 1.0 - 1.2e101}}},
                      {false, true, true, false},
                      {1.0, 1.0, false, false},
                      {20.0, 20.0, true, true}});
    std::size_t unbounded = 0;
    for (const Group& group : groups) {
        RefinementStrategyParams strategy_params;
        strategy_params.kind = group.kind;
        const RefinementStrategy strategy = make_refinement_strategy(strategy_params);
        std::array<SampleRecord, 4> records = group.records;
        std::array<double, stat_count> largest{};
        for (SampleRecord& sample : records) {
            // Makes each residual agree with its components before the products that size the grid
            // are taken.
            sample.residual = sample.target - (sample.f_plus - sample.f_minus);
            const Stats5 s = sample_products(strategy, sample, false);
            const std::array<double, stat_count> terms = {s.pp, s.mm, s.pm, s.rp, s.rm};
            for (std::size_t k = 0; k < stat_count; ++k) {
                // Sizes the grid for 64 times each starting term, leaving room above the starting
                // sizes.
                largest[k] = std::max(largest[k], 64.0 * std::abs(terms[k]));
            }
        }
        // A bin of four samples, the four records of the group.
        const std::optional<StatsGrid> grid = make_stats_grid(largest, 4);
        ASSERT_TRUE(grid.has_value()) << group.name;
        for (const bool single : {false, true}) {
            const std::string label = group.name + (single ? ", single" : ", paired");
            const auto& l = group.left_ratios;
            const auto& r = group.right_ratios;
            // Both paths start from the same records, since each takes its own copy.
            const FourResult lanes = single ? by_lanes<true>(strategy, records, group.left, *grid, l, r)
                                            : by_lanes<false>(strategy, records, group.left, *grid, l, r);
            const FourResult alone = single ? one_at_a_time<true>(strategy, records, group.left, *grid, l, r)
                                            : one_at_a_time<false>(strategy, records, group.left, *grid, l, r);
            for (std::size_t k = 0; k < 4; ++k) {
                EXPECT_EQ(lanes.bounded[k], alone.bounded[k]) << label << " sample " << k;
                // Counts samples that left the bounded range on the portable side, over both
                // modes.
                unbounded += alone.bounded[k] ? 0 : 1;
                EXPECT_EQ(lanes.words[k], alone.words[k]) << label << " sample " << k;
                EXPECT_TRUE(same_bits(lanes.records[k].f_plus, alone.records[k].f_plus)) << label << " sample " << k;
                EXPECT_TRUE(same_bits(lanes.records[k].f_minus, alone.records[k].f_minus)) << label << " sample " << k;
                EXPECT_TRUE(same_bits(lanes.records[k].residual, alone.records[k].residual))
                    << label << " sample " << k;
            }
            for (std::size_t s = 0; s < stat_count; ++s) {
                EXPECT_TRUE(same_bits(lanes.largest[s], alone.largest[s])) << label << " statistic " << s;
            }
        }
    }
    // In both modes, three samples of the last group: through f+, the
    // residual and f- alone.
    EXPECT_EQ(unbounded, 6u);
}

}  // namespace
}  // namespace zun
