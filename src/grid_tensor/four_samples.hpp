#pragma once
// Four samples at a time, one in each lane of 256-bit registers: what a
// binned move does to their records and the words their terms put on the
// grid. Lane by lane these are the operations, in the same order, of
// rescale_sample, has_bounded_statistics, sample_products and
// QuadLanes::on_grid and pack, so the records and words are the same bits;
// doing each of them once for four samples takes a fraction of the
// instructions of doing all of them for one (the statistics of one sample
// fill only five lanes). Compiled only inside the AVX2 passes (bin_sums.cpp).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "grid_tensor/bin_lanes.hpp"
#include "grid_tensor/fixed_point_stats.hpp"
#include "grid_tensor/reducer.hpp"
#include "grid_tensor/refinement.hpp"
#include "grid_tensor/state.hpp"

namespace zun {

using MaskQuad = std::int64_t __attribute__((vector_size(32)));

struct FourSamples {
    // The records' fields, one sample per lane.
    struct Records {
        FloatQuad plus;
        FloatQuad minus;
        FloatQuad residual;
        FloatQuad target;
    };

    // How a move rescales each sample: its ratios, and lanes of all ones
    // where a component is rescaled.
    struct Rescaling {
        FloatQuad plus;
        FloatQuad minus;
        MaskQuad scale_plus;
        MaskQuad scale_minus;
    };

    // Per statistic (pp, mm, pm, rp, rm) the largest size of a term seen in
    // each lane, as bits (bin_lanes.hpp: keep_largest).
    struct Largest {
        std::array<WordQuad, stat_count> sizes{};
    };

    // Terms on the grid: per statistic its hi and lo in each lane.
    struct Terms {
        std::array<WordQuad, stat_count> hi{};
        std::array<WordQuad, stat_count> lo{};
    };

    // The grid's scales, one per statistic.
    struct Grid {
        std::array<double, stat_count> scale;
        double lo_scale;
    };

    static Grid grid(const StatsGrid& g) { return {g.scale, g.lo_scale}; }

    // `left` holds all ones in the lanes of samples left of the move's
    // middle.
    [[gnu::always_inline]] static Rescaling rescaling(const MaskQuad& left, const ComponentRatios& left_ratios,
                                                      const ComponentRatios& right_ratios) {
        const FloatQuad left_plus = FloatQuad{} + left_ratios.plus;
        const FloatQuad right_plus = FloatQuad{} + right_ratios.plus;
        const FloatQuad left_minus = FloatQuad{} + left_ratios.minus;
        const FloatQuad right_minus = FloatQuad{} + right_ratios.minus;
        const MaskQuad scale_plus = left ? MaskQuad{} - std::int64_t{left_ratios.scale_plus}
                                         : MaskQuad{} - std::int64_t{right_ratios.scale_plus};
        const MaskQuad scale_minus = left ? MaskQuad{} - std::int64_t{left_ratios.scale_minus}
                                          : MaskQuad{} - std::int64_t{right_ratios.scale_minus};
        return {left ? left_plus : right_plus, left ? left_minus : right_minus, scale_plus, scale_minus};
    }

    [[gnu::always_inline]] static Records load(SampleRecord* const* records) {
        std::array<FloatQuad, 4> r;
        for (std::size_t k = 0; k < 4; ++k) {
            std::memcpy(&r[k], records[k], sizeof r[k]);
        }
        const std::array<FloatQuad, 4> t = transpose(r);
        return {t[0], t[1], t[2], t[3]};
    }

    [[gnu::always_inline]] static void store(SampleRecord* const* records, const Records& f) {
        const std::array<FloatQuad, 4> r = transpose(std::array<FloatQuad, 4>{f.plus, f.minus, f.residual, f.target});
        for (std::size_t k = 0; k < 4; ++k) {
            std::memcpy(static_cast<void*>(records[k]), &r[k], sizeof r[k]);
        }
    }

    // rescale_sample in each lane; `bounded` loses the lanes whose sample
    // leaves the bounded range (has_bounded_statistics).
    [[gnu::always_inline]] static void rescale(Records& f, const Rescaling& by, MaskQuad& bounded) {
        f.plus = by.scale_plus ? f.plus * by.plus : f.plus;
        f.minus = by.scale_minus ? f.minus * by.minus : f.minus;
        f.residual = f.target - (f.plus - f.minus);
        constexpr double bound = 1e100;
        FloatQuad plus;
        FloatQuad minus;
        FloatQuad residual;
        magnitude(f.plus, plus);
        magnitude(f.minus, minus);
        magnitude(f.residual, residual);
        bounded &= (plus <= bound) & (minus <= bound) & (residual <= bound);
    }

    // The samples' terms on the grid; with Track, their sizes go into
    // `largest`. In single-component mode only pp and rp; the others stay 0.
    template <bool Single, bool Track>
    [[gnu::always_inline]] static void on_grid(const RefinementStrategy& strategy, const Records& f, const Grid& g,
                                               Terms& terms, Largest& largest) {
        FloatQuad weight;
        weights(strategy, f.residual, weight);
        const FloatQuad weighted_plus = weight * f.plus;
        const FloatQuad weighted_residual = weight * f.residual;
        round(weighted_plus * f.plus, 0, g, terms, largest, std::bool_constant<Track>{});
        round(weighted_residual * f.plus, 3, g, terms, largest, std::bool_constant<Track>{});
        if constexpr (!Single) {
            round((weight * f.minus) * f.minus, 1, g, terms, largest, std::bool_constant<Track>{});
            round(weighted_plus * f.minus, 2, g, terms, largest, std::bool_constant<Track>{});
            round(weighted_residual * f.minus, 4, g, terms, largest, std::bool_constant<Track>{});
        }
    }

    static void subtract(Terms& a, const Terms& b) {
        for (std::size_t s = 0; s < stat_count; ++s) {
            a.hi[s] -= b.hi[s];
            a.lo[s] -= b.lo[s];
        }
    }

    // Each sample's words, in the layout of FixedStats5 (QuadLanes::pack).
    template <bool Single>
    [[gnu::always_inline]] static void pack(const Terms& t, QuadLanes::Words* words) {
        const std::array<WordQuad, 4> hi = transpose(std::array<WordQuad, 4>{t.hi[0], t.hi[3], t.hi[1], t.hi[2]});
        const WordQuad lo_pp_rp = t.lo[0] + (t.lo[3] << 32);
        const std::array<WordQuad, 4> rest =
            Single ? transpose(std::array<WordQuad, 4>{lo_pp_rp, WordQuad{}, WordQuad{}, WordQuad{}})
                   : transpose(std::array<WordQuad, 4>{lo_pp_rp, t.hi[4], t.lo[1] + (t.lo[2] << 32), t.lo[4]});
        for (std::size_t k = 0; k < 4; ++k) {
            words[k] = {hi[k], rest[k]};
        }
    }

    // The largest sizes seen, merged into those of QuadLanes.
    static void merge(const Largest& four, QuadLanes::Largest& largest) {
        constexpr std::array<std::size_t, 4> quad_stat = {0, 3, 1, 2};
        for (std::size_t lane = 0; lane < 4; ++lane) {
            for (std::size_t k = 0; k < 4; ++k) {
                const std::uint64_t size = four.sizes[quad_stat[k]][lane];
                largest.four[k] = largest.four[k] > size ? largest.four[k] : size;
            }
            const std::uint64_t size = four.sizes[4][lane];
            largest.last[0] = largest.last[0] > size ? largest.last[0] : size;
        }
    }

private:
    template <class Quad>
    [[gnu::always_inline]] static std::array<Quad, 4> transpose(const std::array<Quad, 4>& r) {
        const Quad t0 = __builtin_shufflevector(r[0], r[1], 0, 4, 2, 6);
        const Quad t1 = __builtin_shufflevector(r[0], r[1], 1, 5, 3, 7);
        const Quad t2 = __builtin_shufflevector(r[2], r[3], 0, 4, 2, 6);
        const Quad t3 = __builtin_shufflevector(r[2], r[3], 1, 5, 3, 7);
        return {__builtin_shufflevector(t0, t2, 0, 1, 4, 5), __builtin_shufflevector(t1, t3, 0, 1, 4, 5),
                __builtin_shufflevector(t0, t2, 2, 3, 6, 7), __builtin_shufflevector(t1, t3, 2, 3, 6, 7)};
    }

    // Out parameters: a function returning a wide vector is not meant to
    // leave the wide code, and the compiler warns about its calls.
    [[gnu::always_inline]] static void magnitude(const FloatQuad& x, FloatQuad& size) {
        constexpr std::uint64_t magnitude_bits = ~(std::uint64_t{1} << 63);
        size = reinterpret_cast<FloatQuad>(reinterpret_cast<WordQuad>(x) & magnitude_bits);
    }

    // sample_weight in each lane.
    [[gnu::always_inline]] static void weights(const RefinementStrategy& strategy, const FloatQuad& residual,
                                               FloatQuad& weight) {
        const FloatQuad one = FloatQuad{} + 1.0;
        if (strategy.kind == RefinementKind::L2) {
            weight = one;
            return;
        }
        FloatQuad size;
        magnitude(residual, size);
        weight = size <= huber_threshold ? one : huber_threshold / size;
    }

    template <bool Track>
    [[gnu::always_inline]] static void round(const FloatQuad& stat, std::size_t s, const Grid& g, Terms& terms,
                                             Largest& largest, std::bool_constant<Track>) {
        FloatQuad size;
        round_to_grid(stat * g.scale[s], g.lo_scale, terms.hi[s], terms.lo[s], size);
        if constexpr (Track) {
            bin_lanes_detail::keep_largest(largest.sizes[s], size);
        }
    }
};

}  // namespace zun
