/*
 * Chooses the next move of a grid tensor fit: a new cut of one feature at a sorted position, or a
 * resplit of an existing cut, whichever scores higher. init_candidates turns each feature's
 * cuttable positions into sorted runs, clipped so both sides keep min_interval_samples, with their
 * total in candidate_count; remove_around_cut trims one run after a cut. find_move asks the
 * configured strategy (sampled, exhaustive, or a random pick among the top k) for a split, drops
 * it below min_split_loss, and compares it with the best resplit score. Random draws come from
 * sample_distinct_sparse, and locate_candidate maps an index over the concatenated runs back to a
 * position. NaN gains and scores are never chosen.
 */
#include "grid_tensor/splitting.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "error.hpp"

namespace zun {

namespace {

// Keeps the first candidate with the largest gain: later ones replace it
// only when strictly larger. NaN gains are not candidates.
void offer(std::optional<Split>& best, std::size_t feature, std::size_t position, std::size_t run_index,
           const SplitCandidate& candidate) {
    // Without this check a NaN offered first would become best and stay there, since no gain
    // compares greater than NaN.
    if (std::isnan(candidate.gain)) {
        return;
    }
    // Equal gains keep the earlier candidate, so the order in which callers offer candidates
    // settles ties.
    if (!best || candidate.gain > best->gain) {
        best = Split{candidate.left, candidate.right, feature, candidate.gain, run_index, position};
    }
}

// floor(fraction * count) converted with saturation: negative or NaN gives
// 0, values beyond the unsigned range its maximum.
std::size_t wanted_features(double fraction, std::size_t count) {
    // For example fraction 0.5 of 7 features gives floor(3.5) = 3.
    const double wanted = std::floor(fraction * static_cast<double>(count));
    // Written as a negation so that NaN, zero and negative products all give 0.
    if (!(wanted > 0.0)) {
        return 0;
    }
    // A cast of a double at or above this bound would not fit in size_t, so it saturates instead.
    if (wanted >= 18446744073709551616.0) {
        return std::numeric_limits<std::size_t>::max();
    }
    return static_cast<std::size_t>(wanted);
}

// wanted of the eligible features, at least one, in feature order so that
// equal gains are settled as when all are examined; all when there are no more.
std::vector<std::size_t> draw_among(const std::vector<std::size_t>& eligible, std::size_t wanted, Rng& rng) {
    // A wanted count of 0 still examines one feature.
    const std::size_t count = std::max<std::size_t>(wanted, 1);
    if (eligible.size() <= count) {
        return eligible;
    }
    // The draws are indices into eligible, sorted and then mapped: eligible {1, 4, 6, 9} with
    // draws {3, 0} becomes {0, 3} and then features {1, 9}.
    std::vector<std::size_t> drawn = sample_distinct_sparse(rng, eligible.size(), count);
    std::sort(drawn.begin(), drawn.end());
    for (std::size_t& k : drawn) {
        k = eligible[k];
    }
    return drawn;
}

// Eligible features are those with at least one candidate left. With colsample_eligible the draw
// is among them only; otherwise it is among all features, and those with no candidates are skipped
// by random_split.
std::vector<std::size_t> features_to_examine(const GridTensorState& state, const RandomSplit& params, Rng& rng) {
    std::vector<std::size_t> eligible;
    for (std::size_t j = 0; j < state.n_features; ++j) {
        if (state.candidate_count[j] > 0) {
            eligible.push_back(j);
        }
    }
    const std::size_t wanted = wanted_features(params.colsample_bytree, state.n_features);
    if (params.colsample_eligible) {
        return draw_among(eligible, wanted, rng);
    }
    // No draw is made here, so the Rng is untouched; a wanted count of 0 also lands here and
    // examines every eligible feature.
    if (eligible.size() >= wanted) {
        return eligible;
    }
    // wanted exceeds n_features only when colsample_bytree is above 1.
    if (wanted > state.n_features) {
        throw FitError(fmt::format("colsample_bytree {} asks for {} of {} features; it must not exceed 1",
                                        params.colsample_bytree, wanted, state.n_features));
    }
    // Unlike draw_among, these indices are left in draw order, and they may include features with
    // no candidates.
    return sample_distinct_sparse(rng, state.n_features, wanted);
}

// The position that cuts a feature's missing values off its numbers, when it
// has both.
std::optional<std::size_t> missing_cut(const GridTensorState& state, std::size_t feature) {
    // Neither binned nor sorted means there is no missing count to read.
    if (!state.is_binned() && !state.sorted) {
        return std::nullopt;  // a state made without a sort order knows of no missing values
    }
    const std::size_t missing =
        state.is_binned() ? state.binned->features[feature].missing : (*state.sorted)[feature].missing;
    // With no missing values there is nothing to cut off, and when every value is missing there
    // are no numbers. Otherwise the missing values fill positions 0 .. missing-1, so a cut at
    // `missing` separates them.
    if (missing == 0 || missing >= state.n_samples) {
        return std::nullopt;
    }
    return missing;
}

// The index of the run holding `position`, if one does.
std::optional<std::size_t> run_holding(const std::vector<CandidateRun>& runs, std::size_t position) {
    // upper_bound finds the first run starting after position; the run before it is the last one
    // starting at or before it.
    const auto after = std::upper_bound(runs.begin(), runs.end(), position,
                                        [](std::size_t q, const CandidateRun& run) { return q < run.start; });
    // Runs {start 2, length 3} and {start 8, length 4}: position 6 falls after run 0's end at 5
    // and before run 1, so no run holds it.
    if (after == runs.begin() || position >= std::prev(after)->start + std::prev(after)->length) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(std::prev(after) - runs.begin());
}

// Each examined feature has either all its candidates offered, when it has fewer than split_try,
// or split_try distinct ones drawn at random.
std::optional<Split> random_split(const GridTensorState& state, const SplitCandidates& candidates,
                                  const RandomSplit& params, Rng& rng) {
    std::optional<Split> best;
    for (const std::size_t j : features_to_examine(state, params, rng)) {
        const std::size_t count = state.candidate_count[j];
        if (count == 0) {
            continue;
        }
        const auto& runs = state.candidate_ranges[j];
        // With exactly split_try candidates all are still examined, but through the sampled
        // branch, in random order, so equal gains are settled by the draw.
        if (count < params.split_try) {
            for (std::size_t r = 0; r < runs.size(); ++r) {
                for (std::size_t q = runs[r].start; q < runs[r].start + runs[r].length; ++q) {
                    offer(best, j, q, r, candidates.at(j, q));
                }
            }
            // The exhaustive loop has already offered the missing-value cut, so the extra offer
            // below is skipped.
            continue;
        }
        // Each draw is an index over the feature's runs laid end to end, from 0 to count - 1.
        for (const std::size_t k : sample_distinct_sparse(rng, count, params.split_try)) {
            const CandidateLocation location = locate_candidate(runs, k);
            offer(best, j, location.position, location.run_index, candidates.at(j, location.position));
        }
        // The cut between missing values and numbers is one position among
        // thousands, which a sample of split_try would rarely find; until it
        // is made, the missing values weigh on the factor of the smallest
        // numbers. So it is examined whenever the feature is, after the
        // sample (no draw, so data without NaN fits as before).
        if (const std::optional<std::size_t> cut = missing_cut(state, j)) {
            // The cut is offered only while it is still a candidate; clipping or remove_around_cut
            // may have taken it out.
            if (const std::optional<std::size_t> run = run_holding(runs, *cut)) {
                offer(best, j, *cut, *run, candidates.at(j, *cut));
            }
        }
    }
    return best;
}

// Offers every candidate of every feature, features in ascending order, so equal gains go to the
// first candidate visited.
std::optional<Split> best_split(const GridTensorState& state, const SplitCandidates& candidates) {
    std::optional<Split> best;
    for (std::size_t j = 0; j < state.n_features; ++j) {
        candidates.for_each_in_runs(j, state.candidate_ranges[j],
                                    [&](std::size_t q, std::size_t r, const SplitCandidate& candidate) {
                                        offer(best, j, q, r, candidate);
                                    });
    }
    return best;
}

// The top_k best candidates, largest gain first, equal gains in collection
// order (a stable sort of all candidates cut to top_k, without sorting them
// all), and how many candidates there were.
struct TopList {
    std::vector<Split> best;
    // Counts every non-NaN candidate seen, including those that never entered or later left the
    // list.
    std::size_t collected = 0;
};

TopList collect_top(const GridTensorState& state, const SplitCandidates& candidates, std::size_t top_k) {
    TopList list;
    // The reservation is capped so that a huge top_k does not allocate up front.
    list.best.reserve(std::min<std::size_t>(top_k, 1024));
    for (std::size_t j = 0; j < state.n_features; ++j) {
        candidates.for_each_in_runs(j, state.candidate_ranges[j],
                                    [&](std::size_t q, std::size_t r, const SplitCandidate& candidate) {
                                        const double gain = candidate.gain;
                                        if (std::isnan(gain)) {
                                            return;
                                        }
                                        ++list.collected;
                                        // A full list admits a candidate only if it beats the
                                        // current last entry strictly, so equal gains keep the
                                        // earlier ones. With top_k 0 the list is always full and
                                        // stays empty while collected grows.
                                        if (list.best.size() == top_k && !(top_k > 0 && gain > list.best.back().gain)) {
                                            return;
                                        }
                                        // The comparator puts the new split after every entry with
                                        // an equal or larger gain: in [5, 3, 3] a new 3 goes to
                                        // index 3.
                                        const auto at = std::upper_bound(
                                            list.best.begin(), list.best.end(), gain,
                                            [](double g, const Split& s) { return g > s.gain; });
                                        list.best.insert(at, Split{candidate.left, candidate.right, j, gain, r, q});
                                        // Insertion into a full list pushes the smallest entry
                                        // past top_k, and it is dropped.
                                        if (list.best.size() > top_k) {
                                            list.best.pop_back();
                                        }
                                    });
    }
    return list;
}

std::optional<Split> top_k_split(const GridTensorState& state, const SplitCandidates& candidates,
                                 const TopKSplits& params, Rng& rng) {
    const TopList list = collect_top(state, candidates, params.top_k);
    // With must_fill_all_k, fewer candidates than top_k means no split at all.
    if (list.collected == 0 || (list.collected < params.top_k && params.must_fill_all_k)) {
        return std::nullopt;
    }
    // Reached only when candidates exist but top_k is 0, which leaves the list empty.
    if (list.best.empty()) {
        throw FitError(
            fmt::format("TopKSplits found {} candidates but top_k is {}; top_k must be at least 1", list.collected,
                        params.top_k));
    }
    // The pick is uniform over the kept entries, not weighted by gain.
    return list.best[rng.uniform_below(list.best.size())];
}

std::optional<Split> proposed_split(const GridTensorState& state, const SplitCandidates& candidates,
                                    const SplitStrategyParams& params, Rng& rng) {
    // The last branch handles the remaining alternative, TopKSplits.
    return std::visit(
        [&](const auto& variant) -> std::optional<Split> {
            using Variant = std::decay_t<decltype(variant)>;
            if constexpr (std::is_same_v<Variant, RandomSplit>) {
                return random_split(state, candidates, variant, rng);
            } else if constexpr (std::is_same_v<Variant, BestSplit>) {
                return best_split(state, candidates);
            } else {
                return top_k_split(state, candidates, variant, rng);
            }
        },
        params);
}

double min_split_loss(const SplitStrategyParams& params) {
    return std::visit([](const auto& variant) { return variant.min_split_loss; }, params);
}

std::optional<Resplit> resplit_candidate(const GridTensorState& state) {
    // After max_consecutive_resplits resplits in a row no resplit is proposed.
    if (state.consecutive_resplits >= max_consecutive_resplits) {
        return std::nullopt;
    }
    std::optional<Resplit> best;
    for (std::size_t j = 0; j < state.n_features; ++j) {
        const auto& scores = state.resplit_score[j];
        for (std::size_t c = 0; c < scores.size(); ++c) {
            // NaN scores are skipped, and an equal score does not replace the best, so the first
            // in feature then cut order wins ties.
            if (std::isnan(scores[c]) || (best && !(scores[c] > best->score))) {
                continue;
            }
            // c indexes the feature's existing cuts, so its position comes from split_positions.
            best = Resplit{state.resplit_left_update[j][c], state.resplit_right_update[j][c], j, scores[c], c,
                           state.split_positions[j][c]};
        }
    }
    return best;
}

}  // namespace

std::size_t min_interval_samples(const SplitStrategyParams& params) {
    return std::visit([](const auto& variant) { return static_cast<std::size_t>(variant.min_interval_samples); },
                      params);
}

// Rebuilds every feature's runs from scratch, so it may be called again after the statistics
// change; it needs stats_ready.
void init_candidates(GridTensorState& state, const SplitCandidates& candidates, const SplitStrategyParams& params) {
    if (!state.stats_ready) {
        throw InternalError("Statistics are not initialized yet!");
    }
    const std::size_t a = min_interval_samples(params);
    const std::size_t n = state.n_samples;
    // Exclusive end of the positions that leave a samples on the right.
    const std::size_t end_limit = n + 1 > a ? n + 1 - a : 0;
    for (std::size_t j = 0; j < state.n_features; ++j) {
        auto& runs = state.candidate_ranges[j];
        runs.clear();
        std::size_t total = 0;
        for (const CandidateRun& run : candidates.cuttable_runs(j, n)) {
            // Position 0 would leave the left side empty, whatever
            // min_interval_samples says (0 included).
            const std::size_t clipped_start = std::max({run.start, a, std::size_t{1}});
            const std::size_t clipped_end = std::min(run.start + run.length, end_limit);
            // Runs clipped to nothing are dropped, so candidate_ranges holds only non-empty runs.
            if (clipped_start < clipped_end) {
                runs.push_back({clipped_start, clipped_end - clipped_start});
                total += clipped_end - clipped_start;
            }
        }
        // This total is the range of indices that locate_candidate and the random draws work over.
        state.candidate_count[j] = total;
    }
}

// After a cut at position, removes from the run holding it the positions closer than a to the cut,
// so the two new intervals can each still keep a samples.
void remove_around_cut(GridTensorState& state, const SplitStrategyParams& params, std::size_t feature,
                       std::size_t run_index, std::size_t position) {
    if (feature >= state.n_features || run_index >= state.candidate_ranges[feature].size()) {
        throw InternalError(fmt::format("remove_around_cut: no candidate run {} in feature {} of {}", run_index,
                                        feature, state.n_features));
    }
    const std::size_t a = min_interval_samples(params);
    // Excluded zone [zone_start, zone_end): positions closer than a to the cut.
    const std::size_t zone_start = position + 1 >= a ? position + 1 - a : 0;
    const std::size_t zone_end = position + a;
    // With a = 0 the zone is empty and nothing is removed; with a = 1 only the cut position itself
    // goes.
    if (zone_start >= zone_end) {
        return;
    }
    auto& runs = state.candidate_ranges[feature];
    const CandidateRun run = runs[run_index];
    const std::size_t run_end = run.start + run.length;
    std::vector<CandidateRun> pieces;
    // Left piece: the part of the run before the zone, if any.
    if (run.start < std::min(run_end, zone_start)) {
        pieces.push_back({run.start, std::min(run_end, zone_start) - run.start});
    }
    // Right piece: the part after the zone, if any; the run thus becomes zero, one or two runs.
    if (std::max(run.start, zone_end) < run_end) {
        const std::size_t start = std::max(run.start, zone_end);
        pieces.push_back({start, run_end - start});
    }
    std::size_t kept = 0;
    for (const CandidateRun& piece : pieces) {
        kept += piece.length;
    }
    // The pieces lie inside the run they replace, so putting them in its
    // place keeps the list sorted by start.
    runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(run_index));
    runs.insert(runs.begin() + static_cast<std::ptrdiff_t>(run_index), pieces.begin(), pieces.end());
    // kept is added before run.length is taken away, and the count already includes run.length, so
    // the unsigned value never wraps.
    state.candidate_count[feature] = state.candidate_count[feature] + kept - run.length;
}

// Runs {start 3, length 2} and {start 10, length 4}: k = 3 skips run 0 with 1 remaining and gives
// position 11 in run 1. A k at or beyond the total throws.
CandidateLocation locate_candidate(const std::vector<CandidateRun>& runs, std::size_t k) {
    std::size_t remaining = k;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        if (remaining < runs[r].length) {
            return {runs[r].start + remaining, r};
        }
        remaining -= runs[r].length;
    }
    throw InternalError(fmt::format("Invalid abstract index: {}", k));
}

// Draws k distinct values from [0, n), uniformly and in random order, storing only O(k) entries
// however large n is.
std::vector<std::size_t> sample_distinct_sparse(Rng& rng, std::size_t n, std::size_t k) {
    if (k > n) {
        throw InternalError(fmt::format("cannot draw {} distinct indices from {}", k, n));
    }
    // Partial Fisher-Yates over a virtual identity array: only displaced
    // entries are stored.
    std::unordered_map<std::size_t, std::size_t> displaced;
    displaced.reserve(k);
    const auto value_at = [&displaced](std::size_t index) {
        const auto found = displaced.find(index);
        return found == displaced.end() ? index : found->second;
    };
    std::vector<std::size_t> result;
    result.reserve(k);
    for (std::size_t i = 0; i < k; ++i) {
        // n - i is at least 1 because i < k <= n, so the draw is always over a non-empty range.
        const auto pick = i + static_cast<std::size_t>(rng.uniform_below(n - i));
        const std::size_t picked = value_at(pick);
        // Swapping value i into the picked slot keeps every not-yet-picked value reachable; slot i
        // itself is never read again, since later picks are above it. With n = 5 and picks 3 then
        // 3 the result is {3, 0}.
        displaced[pick] = value_at(i);
        result.push_back(picked);
    }
    return result;
}

std::optional<FitAction> find_move(const GridTensorState& state, const SplitCandidates& candidates,
                                   const SplitStrategyParams& params, Rng& rng) {
    std::optional<Split> split = proposed_split(state, candidates, params, rng);
    // A split whose gain falls below min_split_loss is dropped before comparison.
    if (split && !(split->gain >= min_split_loss(params))) {
        split.reset();
    }
    // The split strategy has already drawn from the Rng even when a resplit wins.
    const std::optional<Resplit> resplit = resplit_candidate(state);
    if (split && resplit) {
        // The split must beat the resplit strictly; an equal score goes to the resplit.
        if (split->gain > resplit->score) {
            return *split;
        }
        return *resplit;
    }
    if (split) {
        return *split;
    }
    if (resplit) {
        return *resplit;
    }
    return std::nullopt;
}

}  // namespace zun
