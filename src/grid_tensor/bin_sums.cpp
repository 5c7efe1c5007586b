#include "grid_tensor/bin_sums.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "checked_size.hpp"
#include "error.hpp"
#include "grid_tensor/bin_lanes.hpp"
#include "grid_tensor/four_samples.hpp"

namespace zun {

namespace {

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr SplitCandidate not_a_candidate{{nan_value, nan_value}, {nan_value, nan_value}, nan_value};

// The bins of the moved feature whose samples a move rescales: [first,
// last), with `left` below `middle` and `right` from it.
struct MovedBins {
    std::size_t first = 0;
    std::size_t middle = 0;
    std::size_t last = 0;
    ComponentRatios left;
    ComponentRatios right;
};

// The most samples any bin of any feature holds.
std::size_t largest_bin(const BinnedFeatures& binned, std::size_t n) {
    std::size_t largest = 0;
    for (const FeatureBins& bins : binned.features) {
        std::size_t start = 0;
        for (const std::size_t boundary : bins.boundaries) {
            largest = std::max(largest, boundary - start);
            start = boundary;
        }
        largest = std::max(largest, n - start);
    }
    return largest;
}

// Moved samples ahead whose record a pass requests early.
constexpr std::size_t record_prefetch_distance = 16;

// The samples a pass scans for moved ones at a time, and the most moved
// samples whose changes it works out before adding them.
constexpr std::size_t scan_block = 2048;
constexpr std::size_t change_block = 256;

// Calls visit(found, count) for the moved samples of each block of
// `scan_block` samples, `found` listing their indices ascending.
template <class Code, class Visit>
[[gnu::always_inline]] inline void for_each_moved_block(const GridTensorState& state, const Code* codes,
                                                        std::size_t feature, const MovedBins& moved,
                                                        const Visit& visit) {
    const std::size_t n = state.n_samples;
    const std::size_t p = state.n_features;
    const std::size_t moved_width = moved.last - moved.first;
    // Whether a sample moves is a coin toss in sample order: a block of
    // moved samples is listed without a branch. One unsigned comparison:
    // bins below `first` wrap around to large values.
    std::array<std::size_t, scan_block> found;
    for (std::size_t block = 0; block < n; block += scan_block) {
        const std::size_t end = std::min(n, block + scan_block);
        std::size_t count = 0;
        for (std::size_t i = block; i < end; ++i) {
            found[count] = i;
            count += codes[i * p + feature] - moved.first < moved_width ? 1 : 0;
        }
        if (count > 0) {
            visit(found.data(), count);
        }
    }
}

// The ratios of a moved sample in bin `bin` of the moved feature.
inline const ComponentRatios& ratios_of(const MovedBins& moved, std::size_t bin) {
    return bin < moved.middle ? moved.left : moved.right;
}

// Calls visit(sample, its codes, whether it moves, its ratios) for every
// sample in index order, or with `only_moved` for every moved sample.
template <class Code, class Visit>
[[gnu::always_inline]] inline void for_each_sample(GridTensorState& state, const Code* codes, std::size_t feature,
                                                   const MovedBins& moved, bool only_moved, const Visit& visit) {
    const std::size_t n = state.n_samples;
    const std::size_t p = state.n_features;
    SampleRecord* samples = state.samples.data();
    if (!only_moved) {
        const std::size_t moved_width = moved.last - moved.first;
        for (std::size_t i = 0; i < n; ++i) {
            const Code* row = codes + i * p;
            visit(samples[i], row, row[feature] - moved.first < moved_width, ratios_of(moved, row[feature]));
        }
        return;
    }
    for_each_moved_block(state, codes, feature, moved, [&](const std::size_t* found, std::size_t count) {
        for (std::size_t k = 0; k < count; ++k) {
            const Code* row = codes + found[k] * p;
            visit(samples[found[k]], row, true, ratios_of(moved, row[feature]));
        }
    });
}

// What a pass on the grid found: whether the moved samples' statistics stay
// bounded, and per statistic the largest magnitude of the terms it put on
// the grid, in units (NaN or infinity when one was not finite).
struct GridPass {
    bool bounded = true;
    std::array<double, stat_count> largest{};
};

// The bins of every feature, where a pass adds a sample's words.
class BinTable {
public:
    BinTable(BinSums& sums, std::size_t p) : first_(p) {
        for (std::size_t j = 0; j < p; ++j) {
            first_[j] = sums.bins.data() + sums.first_bin[j];
        }
    }

    template <class Lanes, bool Single, class Code, class Words>
    [[gnu::always_inline]] void add(const Code* row, const Words& words) const {
        FixedStats5* const* const first = first_.data();
        const std::size_t p = first_.size();
        for (std::size_t j = 0; j < p; ++j) {
            Lanes::template add_to<Single>(first[j][row[j]], words);
        }
    }

    // Two samples' words, feature by feature: the adds of the two are
    // independent, which keeps more of them in flight.
    template <class Lanes, bool Single, class Code, class Words>
    [[gnu::always_inline]] void add_two(const Code* row, const Words& words, const Code* other_row,
                                        const Words& other_words) const {
        FixedStats5* const* const first = first_.data();
        const std::size_t p = first_.size();
        for (std::size_t j = 0; j < p; ++j) {
            FixedStats5* const bins = first[j];
            Lanes::template add_to<Single>(bins[row[j]], words);
            Lanes::template add_to<Single>(bins[other_row[j]], other_words);
        }
    }

private:
    // Per feature, its first bin.
    std::vector<FixedStats5*> first_;
};

// Four samples at a time in 256-bit registers (four_samples.hpp), for the
// passes in QuadLanes; it keeps the largest sizes and the bounds it saw
// until they are merged into a pass's.
template <bool Single, class Code>
class FourAtATime {
public:
    explicit FourAtATime(const StatsGrid& grid) : grid_(FourSamples::grid(grid)) {}

    // The changes of the moved samples found[0 .. 4), rescaled.
    [[gnu::always_inline]] void changes(const RefinementStrategy& strategy, SampleRecord* samples, const Code* codes,
                                        std::size_t p, std::size_t feature, const MovedBins& moved,
                                        const std::size_t* found, QuadLanes::Words* words) {
        SampleRecord* const records[4] = {samples + found[0], samples + found[1], samples + found[2],
                                          samples + found[3]};
        const WordQuad bins{codes[found[0] * p + feature], codes[found[1] * p + feature],
                            codes[found[2] * p + feature], codes[found[3] * p + feature]};
        FourSamples::Records f = FourSamples::load(records);
        FourSamples::Terms before{};
        FourSamples::Largest unused{};
        FourSamples::on_grid<Single, false>(strategy, f, grid_, before, unused);
        FourSamples::rescale(f, FourSamples::rescaling(bins < moved.middle, moved.left, moved.right), bounded_);
        FourSamples::store(records, f);
        FourSamples::Terms after{};
        FourSamples::on_grid<Single, true>(strategy, f, grid_, after, largest_);
        FourSamples::subtract(after, before);
        FourSamples::pack<Single>(after, words);
    }

    void merge_into(QuadLanes::Largest& largest, bool& bounded) const {
        FourSamples::merge(largest_, largest);
        bounded = bounded && !(bounded_[0] == 0 || bounded_[1] == 0 || bounded_[2] == 0 || bounded_[3] == 0);
    }

private:
    FourSamples::Grid grid_;
    FourSamples::Largest largest_;
    MaskQuad bounded_ = MaskQuad{} - 1;
};

// The passes over the samples, in the arithmetic of `Lanes` (bin_lanes.hpp).
template <class Lanes, bool Single, class Code>
struct GridPasses {
    using Terms = typename Lanes::Terms;
    using Largest = typename Lanes::Largest;
    // The 256-bit passes work on four samples at a time.
    static constexpr bool by_four = std::is_base_of_v<QuadLanes, Lanes>;
    using Four = FourAtATime<Single, Code>;

    // Rescales the moved samples and adds each one's change on the grid
    // (new words minus old) into its bin on every feature. A block's changes
    // are all worked out before any is added: the loads of scattered sample
    // records then overlap each other instead of waiting behind the adds.
    static GridPass add_changes(const RefinementStrategy& strategy, GridTensorState& state, const Code* codes,
                                std::size_t feature, const MovedBins& moved) {
        const typename Lanes::Grid grid = Lanes::grid(state.bin_sums.grid);
        const BinTable table(state.bin_sums, state.n_features);
        const std::size_t p = state.n_features;
        SampleRecord* const samples = state.samples.data();
        const double term_limit = state.bin_sums.grid.term_limit;
        Largest largest{};
        bool bounded = true;
        bool outgrown = false;
        std::array<typename Lanes::Words, change_block> changes;
        // The change of the moved sample found[k], into `change`.
        const auto change_of = [&](const std::size_t* found, std::size_t k, typename Lanes::Words& change) {
            SampleRecord& sample = samples[found[k]];
            // The old terms were below the term limit when they were added.
            Terms before{};
            Largest unused{};
            Lanes::template on_grid<Single, false>(sample_products(strategy, sample, Single), grid, before, unused);
            rescale_sample(sample, ratios_of(moved, codes[found[k] * p + feature]));
            bounded = bounded && has_bounded_statistics(sample);
            Terms after{};
            Lanes::template on_grid<Single, true>(sample_products(strategy, sample, Single), grid, after, largest);
            Lanes::subtract(after, before);
            change = Lanes::pack(after);
        };
        Four four(state.bin_sums.grid);
        const auto block = [&](const std::size_t* found, std::size_t count) {
            // Moved samples lie scattered over the records: without asking
            // ahead, a small move waits on memory for each.
            for (std::size_t k = 0; k < std::min(count, record_prefetch_distance); ++k) {
                __builtin_prefetch(samples + found[k], 1);
            }
            const auto ask_ahead = [&](std::size_t k) {
                if (k + record_prefetch_distance < count) {
                    __builtin_prefetch(samples + found[k + record_prefetch_distance], 1);
                }
            };
            for (std::size_t first = 0; first < count; first += change_block) {
                const std::size_t last = std::min(count, first + change_block);
                std::size_t k = first;
                if constexpr (by_four) {
                    for (; k + 4 <= last; k += 4) {
                        for (std::size_t q = k; q < k + 4; ++q) {
                            ask_ahead(q);
                        }
                        four.changes(strategy, samples, codes, p, feature, moved, found + k, &changes[k - first]);
                    }
                    four.merge_into(largest, bounded);
                }
                for (; k < last; ++k) {
                    ask_ahead(k);
                    change_of(found, k, changes[k - first]);
                }
                // Once a term has outgrown the grid every bin will be summed
                // afresh on a coarser one: adding changes is wasted.
                outgrown = outgrown || Lanes::reaches(largest, term_limit);
                if (!outgrown) {
                    std::size_t q = first;
                    for (; q + 2 <= last; q += 2) {
                        table.add_two<Lanes, Single>(codes + found[q] * p, changes[q - first],
                                                     codes + found[q + 1] * p, changes[q + 1 - first]);
                    }
                    if (q < last) {
                        table.add<Lanes, Single>(codes + found[q] * p, changes[q - first]);
                    }
                }
            }
        };
        for_each_moved_block(state, codes, feature, moved, block);
        return result(bounded, largest);
    }

    // Rescales the moved samples and sums every bin afresh on the grid.
    static GridPass sum_on_grid(const RefinementStrategy& strategy, GridTensorState& state, const Code* codes,
                                std::size_t feature, const MovedBins& moved) {
        std::fill(state.bin_sums.bins.begin(), state.bin_sums.bins.end(), FixedStats5{});
        const typename Lanes::Grid grid = Lanes::grid(state.bin_sums.grid);
        const BinTable table(state.bin_sums, state.n_features);
        Largest largest{};
        bool bounded = true;
        const auto add = [&](SampleRecord& sample, const Code* row, bool moves, const ComponentRatios& ratios) {
            if (moves) {
                rescale_sample(sample, ratios);
                bounded = bounded && has_bounded_statistics(sample);
            }
            Terms terms{};
            Lanes::template on_grid<Single, true>(sample_products(strategy, sample, Single), grid, terms, largest);
            table.add<Lanes, Single>(row, Lanes::pack(terms));
        };
        for_each_sample(state, codes, feature, moved, false, add);
        return result(bounded, largest);
    }

    static GridPass result(bool bounded, const Largest& largest) {
        GridPass pass{bounded, {}};
        for (std::size_t s = 0; s < stat_count; ++s) {
            pass.largest[s] = Lanes::largest_of(largest, s);
        }
        return pass;
    }
};

// The two passes on the grid: adding the moved samples' changes, or
// summing every bin afresh.
enum class GridPassKind { changes, afresh };

template <GridPassKind Kind, class Lanes, bool Single, class Code>
[[gnu::always_inline]] inline GridPass run_grid_pass(const RefinementStrategy& strategy, GridTensorState& state,
                                                     const Code* codes, std::size_t feature, const MovedBins& moved) {
    using Passes = GridPasses<Lanes, Single, Code>;
    if constexpr (Kind == GridPassKind::changes) {
        return Passes::add_changes(strategy, state, codes, feature, moved);
    } else {
        return Passes::sum_on_grid(strategy, state, codes, feature, moved);
    }
}

// A pass in 256-bit registers. The target attribute keeps its wide
// instructions inside this function, called only where the processor was
// found to have them; flattening inlines the whole pass, lanes included,
// into it.
template <GridPassKind Kind, bool Single, class Code>
[[gnu::target("avx2"), gnu::flatten]] GridPass run_grid_pass_avx2(const RefinementStrategy& strategy,
                                                                  GridTensorState& state, const Code* codes,
                                                                  std::size_t feature, const MovedBins& moved) {
    return run_grid_pass<Kind, QuadLanes, Single>(strategy, state, codes, feature, moved);
}

// The same pass with each bin's record added in one 512-bit register.
template <GridPassKind Kind, bool Single, class Code>
[[gnu::target("avx512f,avx2"), gnu::flatten]] GridPass run_grid_pass_avx512(const RefinementStrategy& strategy,
                                                                            GridTensorState& state, const Code* codes,
                                                                            std::size_t feature,
                                                                            const MovedBins& moved) {
    return run_grid_pass<Kind, OctetLanes, Single>(strategy, state, codes, feature, moved);
}

template <GridPassKind Kind, bool Single, class Code>
GridPass grid_pass(const RefinementStrategy& strategy, GridTensorState& state, const Code* codes, std::size_t feature,
                   const MovedBins& moved) {
    if (state.bin_sums.lanes == BinLanes::portable) {
        return run_grid_pass<Kind, PairLanes, Single>(strategy, state, codes, feature, moved);
    }
    if (state.bin_sums.lanes == BinLanes::avx512) {
        return run_grid_pass_avx512<Kind, Single>(strategy, state, codes, feature, moved);
    }
    return run_grid_pass_avx2<Kind, Single>(strategy, state, codes, feature, moved);
}

// The largest magnitude of each statistic over all samples (NaN when one
// is not finite).
template <bool Single, class Code>
std::array<double, stat_count> measure(const RefinementStrategy& strategy, GridTensorState& state,
                                       const Code* codes) {
    std::array<double, stat_count> largest{};
    bool finite = true;
    const auto visit = [&](SampleRecord& sample, const Code*, bool, const ComponentRatios&) {
        const Stats5 s = sample_products(strategy, sample, Single);
        const std::array<double, stat_count> terms = {s.pp, s.mm, s.pm, s.rp, s.rm};
        for (std::size_t k = 0; k < stat_count; ++k) {
            finite = finite && std::isfinite(terms[k]);
            largest[k] = std::max(largest[k], std::abs(terms[k]));
        }
    };
    for_each_sample(state, codes, 0, MovedBins{}, false, visit);
    if (!finite) {
        largest.fill(std::numeric_limits<double>::quiet_NaN());
    }
    return largest;
}

// Every bin summed afresh in floats, compensated.
template <bool Single, class Code>
void sum_afresh(const RefinementStrategy& strategy, GridTensorState& state, const Code* codes) {
    BinSums& sums = state.bin_sums;
    sums.fresh.assign(sums.bins.size(), CompensatedStats5{});
    const std::size_t* first_bin = sums.first_bin.data();
    const std::size_t p = state.n_features;
    const auto add = [&](SampleRecord& sample, const Code* row, bool, const ComponentRatios&) {
        const Stats5 products = sample_products(strategy, sample, Single);
        for (std::size_t j = 0; j < p; ++j) {
            sums.fresh[first_bin[j] + row[j]].add(products);
        }
    };
    for_each_sample(state, codes, 0, MovedBins{}, false, add);
}

// Whether some statistic's sums have shrunk below the grid's shrink limit
// on every feature: the sum of |hi| over a feature's bins, short of a unit
// per sample, bounds the summed magnitudes of its terms from below.
bool maybe_shrunk(const GridTensorState& state) {
    const BinSums& sums = state.bin_sums;
    const StatsGrid& grid = sums.grid;
    for (std::size_t s = 0; s < stat_count; ++s) {
        if (grid.exponent[s] == grid.min_exponent) {
            continue;
        }
        double most = 0.0;
        for (std::size_t j = 0; j < state.n_features; ++j) {
            double total = 0.0;
            for (std::size_t b = sums.first_bin[j]; b < sums.first_bin[j + 1]; ++b) {
                total += std::abs(static_cast<double>(static_cast<std::int64_t>(sums.bins[b].words[hi_index(s)])));
            }
            most = std::max(most, total);
        }
        if (most - 0.5 * static_cast<double>(state.n_samples) < grid.shrink_limit) {
            return true;
        }
    }
    return false;
}

// Sums every bin afresh on a grid made for the statistics as they are;
// without a grid that holds them, afresh in floats from now on.
template <bool Single, class Code>
void rebuild(const RefinementStrategy& strategy, GridTensorState& state, const Code* codes,
             const std::array<double, stat_count>& largest) {
    BinSums& sums = state.bin_sums;
    const std::optional<StatsGrid> grid = sums.on_grid ? make_stats_grid(largest, sums.bin_samples) : std::nullopt;
    if (grid) {
        sums.grid = *grid;
        grid_pass<GridPassKind::afresh, Single>(strategy, state, codes, 0, MovedBins{});
    } else {
        sums.on_grid = false;
        sum_afresh<Single>(strategy, state, codes);
    }
}

// After a pass on the grid: when a term outgrew the grid, a coarser grid
// for the statistics concerned; when a statistic may have shrunk far below
// its grid, a finer one if its largest term says so. Either sums every bin
// afresh.
template <bool Single, class Code>
void keep_grid_fitting(const RefinementStrategy& strategy, GridTensorState& state, const Code* codes,
                       const GridPass& pass) {
    BinSums& sums = state.bin_sums;
    const StatsGrid& grid = sums.grid;
    bool outgrown = false;
    for (std::size_t s = 0; s < stat_count; ++s) {
        outgrown = outgrown || !(pass.largest[s] < grid.term_limit);
    }
    if (outgrown) {
        // The terms the pass did not see lie below the limit, so an outgrown
        // statistic's largest term is the pass's; the others keep their
        // exponents (any magnitude of 3 shrink limits gives them).
        std::array<double, stat_count> largest{};
        for (std::size_t s = 0; s < stat_count; ++s) {
            const double units = pass.largest[s] < grid.term_limit ? 3.0 * grid.shrink_limit : pass.largest[s];
            largest[s] = std::ldexp(units, grid.exponent[s]);
        }
        ++sums.grid_rebuilds;
        rebuild<Single>(strategy, state, codes, largest);
        return;
    }
    if (maybe_shrunk(state)) {
        const std::array<double, stat_count> measured = measure<Single>(strategy, state, codes);
        bool finer = false;
        for (std::size_t s = 0; s < stat_count; ++s) {
            finer = finer || !std::isfinite(measured[s]) || grid_exponent(grid, measured[s]) < grid.exponent[s];
        }
        if (finer) {
            ++sums.grid_rebuilds;
            rebuild<Single>(strategy, state, codes, measured);
        }
    }
}

// A move of every sample sums every bin afresh on the grid: that costs one
// sample's words per sample, where adding changes costs two.
template <bool Single, class Code>
bool move_samples(const RefinementStrategy& strategy, GridTensorState& state, const Code* codes, std::size_t feature,
                  const MovedBins& moved, bool every_sample) {
    BinSums& sums = state.bin_sums;
    if (!sums.on_grid) {
        bool bounded = true;
        const auto rescale = [&](SampleRecord& sample, const Code*, bool, const ComponentRatios& ratios) {
            rescale_sample(sample, ratios);
            bounded = bounded && has_bounded_statistics(sample);
        };
        for_each_sample(state, codes, feature, moved, true, rescale);
        sum_afresh<Single>(strategy, state, codes);
        return bounded;
    }
    const GridPass pass = every_sample
                              ? grid_pass<GridPassKind::afresh, Single>(strategy, state, codes, feature, moved)
                              : grid_pass<GridPassKind::changes, Single>(strategy, state, codes, feature, moved);
    keep_grid_fitting<Single>(strategy, state, codes, pass);
    return pass.bounded;
}

// Calls `pass` with the codes and the component mode as template arguments.
template <class Pass>
auto with_codes(const GridTensorState& state, const Pass& pass) {
    return std::visit(
        [&](const auto& table) {
            const auto* codes = table.data();
            return single_component_mode(state) ? pass(codes, std::true_type{}) : pass(codes, std::false_type{});
        },
        state.binned->codes);
}

// The running sums of every interval of `feature` and its interval
// statistics.
void refresh_feature_sums(GridTensorState& state, std::size_t feature) {
    const FeatureBins& feature_bins = state.binned->features[feature];
    BinSums& sums = state.bin_sums;
    const std::size_t base = sums.first_bin[feature];
    const std::size_t intervals = state.interval_count(feature);
    auto& interval_stats = state.interval_stats[feature];
    require(interval_stats.size() == intervals, "refresh_feature_sums: one interval record per interval");
    std::size_t bin = 0;
    for (std::size_t k = 0; k < intervals; ++k) {
        const std::size_t start = state.interval_start(feature, k);
        const std::size_t end = state.interval_end(feature, k);
        const std::size_t end_bin = feature_bins.bin_starting_at(end, state.n_samples);
        Stats5 running;
        for (; bin < end_bin; ++bin) {
            running += sums.value(base + bin);
            sums.running[base + bin] = running;
        }
        interval_stats[k] = {running, end - start};
    }
}

template <bool Single>
SplitCandidate candidate_at(const RefinementStrategy& strategy, const GridTensorState& state, std::size_t feature,
                            std::size_t position) {
    if (state.cut_excluded(feature, position)) {
        return not_a_candidate;
    }
    const std::size_t k = state.interval_containing(feature, position);
    const std::size_t bin = state.binned->features[feature].bin_starting_at(position, state.n_samples);
    // The position is not the interval's first, so its bin is not either:
    // the running sum of the bin before it covers [interval start, position).
    const Stats5& left = state.bin_sums.running[state.bin_sums.first_bin[feature] + bin - 1];
    return cut_candidate(strategy, state.interval_stats[feature][k].sums, left, Single);
}

template <bool Single>
void mark_nan_gains(const RefinementStrategy& strategy, GridTensorState& state) {
    for (std::size_t j = 0; j < state.n_features; ++j) {
        const auto& boundaries = state.binned->features[j].boundaries;
        auto& never_cut = state.bin_sums.never_cut[j];
        for (std::size_t t = 0; t < boundaries.size(); ++t) {
            if (never_cut[t] == 0 && std::isnan(candidate_at<Single>(strategy, state, j, boundaries[t]).gain)) {
                never_cut[t] = 1;
            }
        }
    }
}

}  // namespace

void initialize_bin_sums(const RefinementStrategy& strategy, GridTensorState& state) {
    require(state.is_binned(), "initialize_bin_sums: the state is not binned");
    BinSums& sums = state.bin_sums;
    sums.first_bin.assign(state.n_features + 1, 0);
    sums.never_cut.resize(state.n_features);
    for (std::size_t j = 0; j < state.n_features; ++j) {
        const FeatureBins& feature_bins = state.binned->features[j];
        sums.first_bin[j + 1] = sums.first_bin[j] + feature_bins.bin_count();
        sums.never_cut[j] = feature_bins.tie;
    }
    const std::size_t total = checked_count({sums.first_bin.back()}, "the bin sums", sizeof(FixedStats5));
    sums.bin_samples = largest_bin(*state.binned, state.n_samples);
    sums.bins.assign(total, FixedStats5{});
    sums.running.assign(total, Stats5{});
    with_codes(state, [&](const auto* codes, auto single) {
        constexpr bool Single = decltype(single)::value;
        rebuild<Single>(strategy, state, codes, measure<Single>(strategy, state, codes));
        return true;
    });
    refresh_binned_statistics(strategy, state);
}

bool move_binned_samples(const RefinementStrategy& strategy, GridTensorState& state, std::size_t feature,
                         std::size_t start, std::size_t middle, std::size_t end, const ComponentRatios& left,
                         const ComponentRatios& right) {
    require(state.is_binned() && feature < state.n_features && start <= middle && middle <= end &&
                end <= state.n_samples,
            "move_binned_samples: feature or positions outside the binned state");
    const std::size_t n = state.n_samples;
    const FeatureBins& feature_bins = state.binned->features[feature];
    const MovedBins moved{feature_bins.bin_starting_at(start, n), feature_bins.bin_starting_at(middle, n),
                          feature_bins.bin_starting_at(end, n), left, right};
    return with_codes(state, [&](const auto* codes, auto single) {
        return move_samples<decltype(single)::value>(strategy, state, codes, feature, moved, end - start == n);
    });
}

void refresh_binned_statistics(const RefinementStrategy& strategy, GridTensorState& state) {
    const bool single_mode = single_component_mode(state);
    for (std::size_t j = 0; j < state.n_features; ++j) {
        refresh_feature_sums(state, j);
        const std::size_t cuts = state.split_positions[j].size();
        require(state.resplit_score[j].size() == cuts, "refresh_binned_statistics: one resplit entry per cut");
        for (std::size_t c = 0; c < cuts; ++c) {
            compute_resplit_values(strategy, state, j, c, single_mode);
        }
    }
    if (state.guard_nan_gains) {
        if (single_mode) {
            mark_nan_gains<true>(strategy, state);
        } else {
            mark_nan_gains<false>(strategy, state);
        }
    }
}

SplitCandidate binned_split_candidate(const RefinementStrategy& strategy, const GridTensorState& state,
                                      std::size_t feature, std::size_t position, bool single_mode) {
    return single_mode ? candidate_at<true>(strategy, state, feature, position)
                       : candidate_at<false>(strategy, state, feature, position);
}

std::vector<CandidateRun> binned_cuttable_runs(const GridTensorState& state, std::size_t feature) {
    std::vector<CandidateRun> runs;
    for (const std::size_t position : state.binned->features[feature].boundaries) {
        if (!state.cut_excluded(feature, position)) {
            append_to_runs(runs, position);
        }
    }
    return runs;
}

}  // namespace zun
