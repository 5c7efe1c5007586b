#pragma once
// Sums of sample statistics as exact integers. Each statistic of a sample is
// rounded to a multiple of a power of two (the statistic's grid step), the
// same for every sample of a fit, and sums add those multiples as integers.
// Integer addition is exact and its order does not matter, so adding a
// sample's change (its new multiple minus its old one) leaves a sum equal,
// bit for bit, to one made afresh from the current statistics, however many
// changes it has taken: the only error left is the rounding of each term to
// the grid, half a step at most.
//
// A multiple is held in two integers: `hi` counts units of 2^E (a 64-bit
// word), `lo` the rest in steps of 2^(E - lo_bits) (32 bits, two of them
// packed in a word). The grid keeps every term below 2^hi_bits units and
// every sum of a bin's terms within its integers: no sum can overflow. A
// bin's five statistics fit in one 64-byte record, one cache line, whose
// loads and stores are what a move mostly costs.
//
// Words wrap modulo 2^64 while a sum is being changed; the sums they end
// with fit, so the wrapping cancels. Two 32-bit sums packed as a + 2^32 b in
// one word add as one 64-bit integer: a carry out of a only moves 2^32
// between the halves, and a sum that fits in 32 bits is read back from the
// low half alone.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace zun {

inline constexpr std::size_t stat_count = 5;

// The grid of each of the five statistics (pp, mm, pm, rp, rm).
struct StatsGrid {
    // Units of 2^exponent[s] make a term's `hi`; scale[s] = 2^-exponent[s].
    std::array<int, stat_count> exponent{};
    std::array<double, stat_count> scale{};
    // The value of one `lo` step, 2^(exponent - lo_bits).
    std::array<double, stat_count> step{};
    int lo_bits = 0;
    double lo_scale = 1.0;  // 2^lo_bits
    // A term of this many units or more could overflow a sum: the grid must
    // be made again, coarser.
    double term_limit = 0.0;
    // The smallest exponent a grid uses, so that 2^-exponent and a step stay
    // floats other than 0 and infinity.
    int min_exponent = 0;
    // A statistic whose terms sum to fewer units than this in magnitude has
    // shrunk so far that a finer grid may be due.
    double shrink_limit = 0.0;
};

// A sum of terms on a grid, in one cache line: the hi words of pp, rp, mm
// and pm; the lo of pp and rp packed in one word, the hi of rm, the lo of
// mm and pm packed, and the lo of rm.
struct alignas(64) FixedStats5 {
    std::array<std::uint64_t, 8> words{};
    bool operator==(const FixedStats5&) const = default;
};

// Where statistic s (pp, mm, pm, rp, rm) keeps its hi word, and its lo: the
// word and whether in its upper half.
inline constexpr std::size_t hi_index(std::size_t s) {
    constexpr std::array<std::size_t, stat_count> index = {0, 2, 3, 1, 5};
    return index[s];
}
inline constexpr std::size_t lo_index(std::size_t s) {
    constexpr std::array<std::size_t, stat_count> index = {4, 6, 6, 4, 7};
    return index[s];
}
inline constexpr bool lo_upper(std::size_t s) { return s == 2 || s == 3; }

// Statistic s of a sum as one integer of lo steps (hi 2^lo_bits + lo).
__extension__ using GridInt = __int128;
GridInt grid_steps(const FixedStats5& sum, int lo_bits, std::size_t s);

// The rounding of terms (in units of 2^exponent) onto the grid, lane by
// lane, for any GCC vector type `Floats` with 64-bit integer lanes `Words`:
// hi = round(t), lo = round((t - hi) 2^lo_bits), so that hi 2^lo_bits + lo =
// round(term / step) exactly, ties to even; size = |t|.
template <class Floats, class Words>
[[gnu::always_inline]] inline void round_to_grid(const Floats& units, double lo_scale, Words& hi, Words& lo,
                                                 Floats& size) {
    // Adding 1.5 * 2^52 to a float below 2^51 in magnitude rounds it to the
    // nearest integer (ties to even), which then sits in the low bits.
    constexpr double shift = 0x1.8p52;
    constexpr std::uint64_t shift_bits = std::bit_cast<std::uint64_t>(shift);
    constexpr std::uint64_t magnitude_bits = ~(std::uint64_t{1} << 63);
    const Floats shifted = units + shift;
    const Floats rest = (units - (shifted - shift)) * lo_scale + shift;
    hi = reinterpret_cast<Words>(shifted) - shift_bits;
    lo = reinterpret_cast<Words>(rest) - shift_bits;
    size = reinterpret_cast<Floats>(reinterpret_cast<Words>(units) & magnitude_bits);
}

// The grid made for statistics whose largest magnitudes are `largest`, for
// bins of at most `bin_samples` samples: the largest term of each statistic
// gets between 2^(hi_bits - 13) and 2^(hi_bits - 12) units, which leaves
// room for terms to grow 2^12-fold before the grid is made again. None when
// a magnitude is not finite or bins are too large for the integers (2^29
// samples or more).
std::optional<StatsGrid> make_stats_grid(const std::array<double, stat_count>& largest, std::size_t bin_samples);

// The exponent the grid would give a statistic whose largest magnitude is
// `largest`, for comparison with the exponent it has.
int grid_exponent(const StatsGrid& grid, double largest);

// The value of statistic s of a sum on the grid, rounded once to the
// nearest float.
double grid_value(const FixedStats5& sum, const StatsGrid& grid, std::size_t s);

}  // namespace zun
