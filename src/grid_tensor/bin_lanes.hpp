#pragma once
// How a binned fit puts a sample's statistics on the grid and adds them into
// its bins (fixed_point_stats.hpp), in the widths a fit can use (BinLanes):
// pairs of 64-bit lanes, which every x86-64 processor has, quads in the
// 256-bit registers of AVX2, or those quads with each bin's record added in
// one 512-bit register of AVX-512F. Integer sums are exact, so every width
// gives the same words; a wide one takes fewer instructions. Wide values pass
// only between functions compiled for their width: a pass over the samples
// is compiled into a target-attributed function whole (bin_sums.cpp).
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "grid_tensor/fixed_point_stats.hpp"
#include "grid_tensor/histogram_binning.hpp"
#include "grid_tensor/state.hpp"

namespace zun {

// Whether this processor runs the arithmetic of `lanes`.
bool bin_lanes_available(BinLanes lanes);

// The widest arithmetic this processor runs.
BinLanes best_bin_lanes();

using FloatPair = double __attribute__((vector_size(16)));
using WordPair = std::uint64_t __attribute__((vector_size(16)));
using FloatQuad = double __attribute__((vector_size(32)));
using WordQuad = std::uint64_t __attribute__((vector_size(32)));
using WordOctet = std::uint64_t __attribute__((vector_size(64)));

namespace bin_lanes_detail {

// The largest of the nonnegative floats seen so far in each lane, kept as
// their bits: they order like the floats, and a NaN or an infinity outranks
// every finite value.
template <class Words, class Floats>
[[gnu::always_inline]] inline void keep_largest(Words& largest, const Floats& size) {
    const Words bits = reinterpret_cast<Words>(size);
    largest = bits > largest ? bits : largest;
}

// Whether a lane of some pair of sizes (as their bits) is at least `bits`.
template <std::size_t N>
[[gnu::always_inline]] inline bool any_at_least(const std::array<WordPair, N>& sizes, const WordPair& bits) {
    bool any = false;
    for (const WordPair& pair : sizes) {
        any = any || pair[0] >= bits[0] || pair[1] >= bits[1];
    }
    return any;
}

}  // namespace bin_lanes_detail

// Terms in pairs (pp, rp), (mm, pm), (rm, -); the words of FixedStats5 as
// four pairs.
struct PairLanes {
    struct Grid {
        std::array<FloatPair, 3> scale;
        double lo_scale;
    };
    // A sample's terms on the grid, hi and lo of each pair of statistics.
    struct Terms {
        std::array<WordPair, 3> hi;
        std::array<WordPair, 3> lo;
    };
    using Words = std::array<WordPair, 4>;
    using Largest = std::array<WordPair, 3>;

    static Grid grid(const StatsGrid& g) {
        return {{FloatPair{g.scale[0], g.scale[3]}, FloatPair{g.scale[1], g.scale[2]}, FloatPair{g.scale[4], 1.0}},
                g.lo_scale};
    }

    // A sample's statistics on the grid; with Track, the sizes of its terms
    // go into `largest`. In single-component mode only pp and rp; the
    // others stay 0.
    template <bool Single, bool Track>
    [[gnu::always_inline]] static void on_grid(const Stats5& s, const Grid& g, Terms& terms, Largest& largest) {
        const std::array<FloatPair, 3> stats = {FloatPair{s.pp, s.rp}, FloatPair{s.mm, s.pm}, FloatPair{s.rm, 0.0}};
        constexpr std::size_t pairs = Single ? 1 : 3;
        for (std::size_t k = 0; k < pairs; ++k) {
            FloatPair size;
            round_to_grid(stats[k] * g.scale[k], g.lo_scale, terms.hi[k], terms.lo[k], size);
            if constexpr (Track) {
                bin_lanes_detail::keep_largest(largest[k], size);
            }
        }
    }

    static void subtract(Terms& a, const Terms& b) {
        for (std::size_t k = 0; k < a.hi.size(); ++k) {
            a.hi[k] -= b.hi[k];
            a.lo[k] -= b.lo[k];
        }
    }

    // The terms in the layout of FixedStats5.
    [[gnu::always_inline]] static Words pack(const Terms& t) {
        return {t.hi[0], t.hi[1], WordPair{t.lo[0][0] + (t.lo[0][1] << 32), t.hi[2][0]},
                WordPair{t.lo[1][0] + (t.lo[1][1] << 32), t.lo[2][0]}};
    }

    template <bool Single>
    [[gnu::always_inline]] static void add_to(FixedStats5& bin, const Words& words) {
        add_pair(bin, 0, words[0]);
        add_pair(bin, 2, words[2]);
        if constexpr (!Single) {
            add_pair(bin, 1, words[1]);
            add_pair(bin, 3, words[3]);
        }
    }

    // The largest size seen of statistic s.
    static double largest_of(const Largest& largest, std::size_t s) {
        constexpr std::array<std::size_t, stat_count> lane = {0, 2, 3, 1, 4};
        return std::bit_cast<double>(largest[lane[s] / 2][lane[s] % 2]);
    }

    // Whether some size seen is at least `limit` (or not finite).
    [[gnu::always_inline]] static bool reaches(const Largest& largest, double limit) {
        const WordPair bits = WordPair{} + std::bit_cast<std::uint64_t>(limit);
        return bin_lanes_detail::any_at_least(largest, bits);
    }

private:
    [[gnu::always_inline]] static void add_pair(FixedStats5& bin, std::size_t k, const WordPair& change) {
        WordPair sum;
        std::memcpy(&sum, &bin.words[2 * k], sizeof sum);
        sum += change;
        std::memcpy(&bin.words[2 * k], &sum, sizeof sum);
    }
};

// Terms in a quad (pp, rp, mm, pm) and a pair (rm, -); the words of
// FixedStats5 as two quads.
struct QuadLanes {
    struct Grid {
        FloatQuad scale;
        FloatPair scale_rm;
        double lo_scale;
    };
    struct Terms {
        WordQuad hi;
        WordQuad lo;
        WordPair rm;  // hi and lo of rm
    };
    struct Words {
        WordQuad hi;
        WordQuad rest;
    };
    struct Largest {
        WordQuad four;
        WordPair last;
    };

    [[gnu::always_inline]] static Grid grid(const StatsGrid& g) {
        return {FloatQuad{g.scale[0], g.scale[3], g.scale[1], g.scale[2]}, FloatPair{g.scale[4], 1.0}, g.lo_scale};
    }

    template <bool Single, bool Track>
    [[gnu::always_inline]] static void on_grid(const Stats5& s, const Grid& g, Terms& terms, Largest& largest) {
        FloatQuad size;
        round_to_grid(FloatQuad{s.pp, s.rp, s.mm, s.pm} * g.scale, g.lo_scale, terms.hi, terms.lo, size);
        if constexpr (Track) {
            bin_lanes_detail::keep_largest(largest.four, size);
        }
        if constexpr (!Single) {
            WordPair hi;
            WordPair lo;
            FloatPair size_rm;
            round_to_grid(FloatPair{s.rm, 0.0} * g.scale_rm, g.lo_scale, hi, lo, size_rm);
            terms.rm = __builtin_shuffle(hi, lo, WordPair{0, 2});
            if constexpr (Track) {
                bin_lanes_detail::keep_largest(largest.last, size_rm);
            }
        }
    }

    [[gnu::always_inline]] static void subtract(Terms& a, const Terms& b) {
        a.hi -= b.hi;
        a.lo -= b.lo;
        a.rm -= b.rm;
    }

    [[gnu::always_inline]] static Words pack(const Terms& t) {
        // Lanes 0 and 2: the lo of pp and rp, and of mm and pm, packed;
        // lanes 1 and 3 take rm's hi and lo.
        const WordQuad packed = t.lo + __builtin_shuffle(t.lo << 32, WordQuad{1, 0, 3, 2});
        const WordQuad rm = __builtin_shufflevector(t.rm, t.rm, 0, 0, 1, 1);
        return {t.hi, __builtin_shuffle(packed, rm, WordQuad{0, 5, 2, 7})};
    }

    template <bool Single>
    [[gnu::always_inline]] static void add_to(FixedStats5& bin, const Words& words) {
        add_words(&bin.words[0], words.hi);
        add_words(&bin.words[4], words.rest);
    }

    static double largest_of(const Largest& largest, std::size_t s) {
        constexpr std::array<std::size_t, stat_count> lane = {0, 2, 3, 1, 4};
        return std::bit_cast<double>(lane[s] == 4 ? largest.last[0] : largest.four[lane[s]]);
    }

    [[gnu::always_inline]] static bool reaches(const Largest& largest, double limit) {
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(limit);
        bool any = largest.last[0] >= bits;
        for (std::size_t k = 0; k < 4; ++k) {
            any = any || largest.four[k] >= bits;
        }
        return any;
    }

private:
    [[gnu::always_inline]] static void add_words(std::uint64_t* words, const WordQuad& change) {
        WordQuad sum;
        std::memcpy(&sum, words, sizeof sum);
        sum += change;
        std::memcpy(words, &sum, sizeof sum);
    }
};

// QuadLanes whose adds take a bin's whole record in one 512-bit register
// (AVX-512F): one load and one store per bin instead of two each, in the
// adds that take most of a move's time. The words are QuadLanes'.
struct OctetLanes : QuadLanes {
    template <bool Single>
    [[gnu::always_inline]] static void add_to(FixedStats5& bin, const Words& words) {
        WordOctet sum;
        std::memcpy(&sum, bin.words.data(), sizeof sum);
        sum += __builtin_shufflevector(words.hi, words.rest, 0, 1, 2, 3, 4, 5, 6, 7);
        std::memcpy(bin.words.data(), &sum, sizeof sum);
    }
};

}  // namespace zun
