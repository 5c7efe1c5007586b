#include "grid_tensor/fixed_point_stats.hpp"

#include <algorithm>
#include <cmath>

namespace zun {

namespace {

// How far terms may grow, in bits, before a grid is made again.
constexpr int growth_bits = 12;
// Bins of 2^29 samples or more leave a lo too few bits.
constexpr int max_count_bits = 29;

}  // namespace

std::optional<StatsGrid> make_stats_grid(const std::array<double, stat_count>& largest, std::size_t bin_samples) {
    const int count_bits = std::bit_width(bin_samples);
    if (count_bits > max_count_bits) {
        return std::nullopt;
    }
    StatsGrid grid;
    // A bin sums at most 2^count_bits terms: below 2^62 in its hi word,
    // below 2^31 in its half of a lo word.
    const int hi_bits = std::min(51, 62 - count_bits);
    grid.lo_bits = 32 - count_bits;
    grid.lo_scale = std::ldexp(1.0, grid.lo_bits);
    grid.term_limit = std::ldexp(1.0, hi_bits);
    grid.shrink_limit = std::ldexp(1.0, hi_bits - growth_bits - 2);
    grid.min_exponent = std::max(-1022, grid.lo_bits - 1074);
    for (std::size_t s = 0; s < stat_count; ++s) {
        if (!std::isfinite(largest[s])) {
            return std::nullopt;
        }
        grid.exponent[s] = grid_exponent(grid, largest[s]);
        grid.scale[s] = std::ldexp(1.0, -grid.exponent[s]);
        grid.step[s] = std::ldexp(1.0, grid.exponent[s] - grid.lo_bits);
    }
    return grid;
}

int grid_exponent(const StatsGrid& grid, double largest) {
    if (largest == 0.0) {
        return grid.min_exponent;
    }
    // largest / 2^exponent lies in [2 shrink_limit, 4 shrink_limit).
    const int exponent = std::ilogb(largest) - std::ilogb(grid.shrink_limit) - 1;
    return std::max(exponent, grid.min_exponent);
}

namespace {

// The hi and lo sums of statistic s.
struct SplitSum {
    std::int64_t hi;
    std::int64_t lo;
};

SplitSum split_sum(const FixedStats5& sum, std::size_t s) {
    const auto hi = static_cast<std::int64_t>(sum.words[hi_index(s)]);
    const std::uint64_t packed = sum.words[lo_index(s)];
    // The lower sum fits in 32 bits, so its half holds it; taking it away
    // leaves the upper one times 2^32.
    const auto lower = static_cast<std::int64_t>(static_cast<std::int32_t>(packed & 0xffffffffu));
    const std::int64_t lo = lo_upper(s) ? static_cast<std::int64_t>(packed - static_cast<std::uint64_t>(lower)) >> 32
                                        : lower;
    return {hi, lo};
}

}  // namespace

GridInt grid_steps(const FixedStats5& sum, int lo_bits, std::size_t s) {
    const SplitSum split = split_sum(sum, s);
    return static_cast<GridInt>(split.hi) * (GridInt{1} << lo_bits) + split.lo;
}

double grid_value(const FixedStats5& sum, const StatsGrid& grid, std::size_t s) {
    const SplitSum split = split_sum(sum, s);
    // Scaling by a power of two is exact (unless the sum is subnormal), so
    // the value rounds once. Below 2^53 the hi sum is an exact float and one
    // float addition of the lo sum (below 2^31) rounds the total: no 128-bit
    // conversion, which every move makes for every bin.
    constexpr std::int64_t exact_floats = std::int64_t{1} << 53;
    if (split.hi > -exact_floats && split.hi < exact_floats) {
        return (static_cast<double>(split.hi) * grid.lo_scale + static_cast<double>(split.lo)) * grid.step[s];
    }
    return static_cast<double>(static_cast<GridInt>(split.hi) * (GridInt{1} << grid.lo_bits) + split.lo) *
           grid.step[s];
}

}  // namespace zun
