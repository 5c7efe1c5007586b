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

GridInt grid_steps(const FixedStats5& sum, int lo_bits, std::size_t s) {
    const auto hi = static_cast<std::int64_t>(sum.words[hi_index(s)]);
    const std::uint64_t packed = sum.words[lo_index(s)];
    // The lower sum fits in 32 bits, so its half holds it; taking it away
    // leaves the upper one times 2^32.
    const auto lower = static_cast<std::int64_t>(static_cast<std::int32_t>(packed & 0xffffffffu));
    const std::int64_t lo = lo_upper(s) ? static_cast<std::int64_t>(packed - static_cast<std::uint64_t>(lower)) >> 32
                                        : lower;
    return static_cast<GridInt>(hi) * (GridInt{1} << lo_bits) + lo;
}

double grid_value(const FixedStats5& sum, const StatsGrid& grid, std::size_t s) {
    // Scaling by a power of two is exact (unless the sum is subnormal): the
    // conversion rounds once.
    return static_cast<double>(grid_steps(sum, grid.lo_bits, s)) * grid.step[s];
}

}  // namespace zun
