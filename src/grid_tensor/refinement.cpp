/*
 * Computes and keeps current the statistics from which a grid tensor fit scores splits and
 * resplits. initialize_refinement sets the starting coefficients and sample components, then sums
 * per-sample statistics along each feature's sorted order, keeping checkpoint sums every
 * checkpoint_spacing positions and one total per interval; a binned state uses bin sums instead. A
 * cut position's candidate comes from its interval's total and the sums to its left, resumed from
 * the nearest checkpoint inside the same interval. After a move, refine_after_move re-sums the
 * changed intervals and recomputes the resplit values of the cuts around them. Updates solve a
 * ridge-penalised quadratic: single-factor while f- and all tilts are negligible, paired
 * otherwise.
 */
#include "grid_tensor/refinement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "error.hpp"
#include "fit_control.hpp"
#include "grid_tensor/bin_lanes.hpp"
#include "grid_tensor/bin_sums.hpp"

namespace zun {

namespace {

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr UpdatePair nan_pair{nan_value, nan_value};
// Floor for the initial lambdas and for the weight total they are divided by.
constexpr double coefficient_floor = 1e-10;
// lambda_minus and every tilt must be below this in magnitude for single-component mode.
constexpr double mode_threshold = 1e-10;
// A determinant below this in magnitude makes the paired update zero.
constexpr double min_determinant = 1e-15;
// A Frobenius norm over |det| above this rejects an unpenalised solve as ill-conditioned.
constexpr double max_condition = 1e12;

struct Solution {
    double x;
    double y;
    bool finite() const { return std::isfinite(x) && std::isfinite(y); }
};

// The symmetric 2x2 system [[m11, m12], [m12, m22]] of the paired update.
struct PairedSystem {
    double m11;
    double m22;
    double m12;
    double det;

    // Cramer's rule for M s = (u, v). It only solves the system while det equals m11*m22 - m12^2.
    Solution solve(double u, double v) const { return {(u * m22 - m12 * v) / det, (v * m11 - m12 * u) / det}; }
};

// Optimum of the rho-penalised problem before clamping.
Solution penalised_solution(const PairedSystem& system, double d, double e, double rho) {
    // Maximises 2(dx+ey) - s'Ms - rho|x-y|. Where x > y, the penalty's slope shifts the right-hand
    // side to (d - rho/2, e + rho/2); where y > x, to (d + rho/2, e - rho/2). Each solution is
    // kept only if it lies on its own side and is finite.
    const double h = rho / 2.0;
    const Solution above = system.solve(d - h, e + h);
    if (above.x > above.y && above.finite()) {
        return above;
    }
    const Solution below = system.solve(d + h, e - h);
    if (below.y > below.x && below.finite()) {
        return below;
    }
    // Neither side holds its own sign of x - y: the optimum lies on x = y.
    const Solution free = system.solve(d, e);
    // (g1, g2) is M^-1 (1, -1). Moving the free solution along it by lambda = (x - y)/(g1 - g2)
    // makes x equal y, and this is the quadratic's optimum on the line x = y.
    const double g1 = (system.m22 + system.m12) / system.det;
    const double g2 = (-system.m11 - system.m12) / system.det;
    if (!std::isfinite(g1) || !std::isfinite(g2) || std::abs(g1 - g2) <= min_determinant) {
        return {0.0, 0.0};
    }
    const double lambda = (free.x - free.y) / (g1 - g2);
    const Solution projected{free.x - lambda * g1, free.y - lambda * g2};
    return projected.finite() ? projected : Solution{0.0, 0.0};
}

Solution unclamped_paired_solution(const PairedSystem& system, double d, double e, double rho) {
    // A near-singular or non-finite system gives no change rather than a huge step.
    if (std::abs(system.det) < min_determinant || !std::isfinite(system.det)) {
        return {0.0, 0.0};
    }
    if (rho == 0.0) {
        const Solution solution = system.solve(d, e);
        // For example, M = diag(1, 1e-13) passes the determinant floor, but norm/|det| is about
        // 1e13, above max_condition, so the update is zero.
        const double norm =
            std::sqrt(system.m11 * system.m11 + system.m22 * system.m22 + 2.0 * (system.m12 * system.m12));
        if (norm / std::abs(system.det) > max_condition || !solution.finite()) {
            return {0.0, 0.0};
        }
        return solution;
    }
    // With a penalty the condition test is skipped; penalised_solution falls back to zero on its
    // own failures.
    return penalised_solution(system, d, e, rho);
}

// A NaN gain marks a position that must not be cut.
constexpr SplitCandidate not_a_candidate{nan_pair, nan_pair, nan_value};
// A position no interval computation has reached: only the single position
// of a one-sample fit, which keeps the entry every position starts with.
constexpr SplitCandidate untouched_entry{nan_pair, nan_pair, 0.0};

// Strategy constants beyond this, with samples under the bound of
// has_bounded_statistics, could make a gain overflow.
constexpr double max_bounded_constant = 1e200;
// Positions ahead whose sample record a gather requests early.
constexpr std::size_t gather_prefetch_distance = 32;

// Adds the statistics of the samples at positions [from, to) of an order to
// `sums`, one after the other.
template <bool Single>
void accumulate(const RefinementStrategy& strategy, const GridTensorState& state, const std::vector<std::size_t>& order,
                std::size_t from, std::size_t to, Stats5& sums) {
    const SampleRecord* samples = state.samples.data();
    const std::size_t* positions = order.data();
    const std::size_t n = order.size();
    for (std::size_t q = from; q < to; ++q) {
        // The order scatters the reads over the sample records, so the record 32 positions ahead
        // is requested early. The bound keeps that index inside the order.
        if (q + gather_prefetch_distance < n) {
            __builtin_prefetch(samples + positions[q + gather_prefetch_distance]);
        }
        // Sums are added one at a time in position order, so re-summing a range reproduces the
        // checkpoint values exactly.
        sums += sample_products(strategy, samples[positions[q]], Single);
    }
}

// The sums over positions [start, position) of `feature`, where `start` is
// the first position of the interval holding them: resumed from the last
// checkpoint in that range, which was summed in the same order.
template <bool Single>
Stats5 sums_before(const RefinementStrategy& strategy, const GridTensorState& state, std::size_t feature,
                   std::size_t start, std::size_t position) {
    // With S = checkpoint_spacing, checkpoint b-1 holds the sums from its interval's start up to
    // position b*S. It is used only if its last position b*S-1 is not before start, that is, it
    // lies in this interval. For example, start S+3 and position 2S+5 give block 2; since 2S-1 >=
    // S+3 once S >= 4, summing resumes at 2S from checkpoint 1.
    Stats5 sums;
    std::size_t from = start;
    const std::size_t block = position / checkpoint_spacing;
    if (block > 0 && block * checkpoint_spacing - 1 >= start) {
        sums = state.checkpoints[feature][block - 1];
        from = block * checkpoint_spacing;
    }
    accumulate<Single>(strategy, state, state.sorted_order(feature), from, position, sums);
    return sums;
}

// Sums interval k of `feature` again from position `first` on (the sums
// before it still hold), storing its checkpoints and its total.
template <bool Single>
void resum_interval(const RefinementStrategy& strategy, GridTensorState& state, std::size_t feature, std::size_t k,
                    std::size_t first) {
    const std::size_t start = state.interval_start(feature, k);
    const std::size_t end = state.interval_end(feature, k);
    const auto& order = state.sorted_order(feature);
    auto& checkpoints = state.checkpoints[feature];
    // Sums up to first are rebuilt from checkpoints, which must still be valid before first.
    Stats5 sums = sums_before<Single>(strategy, state, feature, start, first);
    for (std::size_t q = first; q < end;) {
        // Chunks end at the next multiple of S or at end, so a checkpoint is written whenever a
        // multiple is reached. One written at end itself holds the whole interval; the next
        // interval never reads it, because its last position lies before that interval's start.
        const std::size_t next = std::min(end, (q / checkpoint_spacing + 1) * checkpoint_spacing);
        accumulate<Single>(strategy, state, order, q, next, sums);
        if (next % checkpoint_spacing == 0) {
            checkpoints[next / checkpoint_spacing - 1] = sums;
        }
        q = next;
    }
    // The total is stored with the interval's sample count, end - start.
    state.interval_stats[feature][k] = {sums, end - start};
}

template <bool Single>
SplitCandidate candidate_from(const RefinementStrategy& strategy, const GridTensorState& state, std::size_t feature,
                              std::size_t k, const Stats5& left) {
    // cut_candidate gets the interval total and the left sums; the right side follows from the
    // two.
    return cut_candidate(strategy, state.interval_stats[feature][k].sums, left, Single);
}

template <bool Single>
SplitCandidate candidate_at(const RefinementStrategy& strategy, const GridTensorState& state, std::size_t feature,
                            std::size_t position) {
    // Excluded positions report a NaN gain, and an interval's first or last position reports
    // untouched_entry with gain 0. Only interior positions are summed.
    if (state.cut_excluded(feature, position)) {
        return not_a_candidate;
    }
    const std::size_t k = state.interval_containing(feature, position);
    const std::size_t start = state.interval_start(feature, k);
    if (position == start || position + 1 == state.interval_end(feature, k)) {
        return untouched_entry;
    }
    const Stats5 left = sums_before<Single>(strategy, state, feature, start, position);
    return candidate_from<Single>(strategy, state, feature, k, left);
}

// Calls visit(position, candidate) for the given ascending positions of
// `feature` that may be cut, keeping one running sum per interval and
// resuming from a checkpoint when the next position lies far ahead.
template <bool Single, class Positions, class Visit>
void walk_candidates(const RefinementStrategy& strategy, const GridTensorState& state, std::size_t feature,
                     const Positions& positions, const Visit& visit) {
    const auto& order = state.sorted_order(feature);
    std::size_t k = 0;
    std::size_t start = 0;
    std::size_t end = 0;  // no interval yet
    std::size_t next = 0;
    Stats5 sums;  // over [start, next)
    // With one sample, the only position is both first and last of its interval. It is visited
    // with untouched_entry instead of being skipped.
    const bool ends_excluded = state.n_samples >= 2;
    positions([&](std::size_t q) {
        if (state.position_marked(feature, q)) {
            return;
        }
        // Positions ascend, so reaching end means a later interval: its index is looked up and the
        // running sums restart at its start.
        if (q >= end) {
            k = state.interval_containing(feature, q);
            start = state.interval_start(feature, k);
            end = state.interval_end(feature, k);
            next = start;
            sums = Stats5{};
        }
        if (ends_excluded && (q == start || q + 1 == end)) {
            return;
        }
        // A gap wider than S is bridged from a checkpoint rather than summed sample by sample. q
        // is never below next because positions ascend.
        if (q - next > checkpoint_spacing) {
            sums = sums_before<Single>(strategy, state, feature, start, q);
        } else {
            accumulate<Single>(strategy, state, order, next, q, sums);
        }
        next = q;
        if (q == start || q + 1 == end) {  // the position of a single sample
            visit(q, untouched_entry);
        } else {
            visit(q, candidate_from<Single>(strategy, state, feature, k, sums));
        }
    });
}

// Marks every position of interval k of `feature` whose gain is NaN.
template <bool Single>
void mark_nan_gains(const RefinementStrategy& strategy, GridTensorState& state, std::size_t feature, std::size_t k) {
    const std::size_t start = state.interval_start(feature, k);
    const std::size_t end = state.interval_end(feature, k);
    auto& marks = state.nan_gain[feature];
    walk_candidates<Single>(
        strategy, state, feature,
        [&](const auto& each) {
            // Only interior positions start+1 to end-2 are tried. Marks are only set here, never
            // cleared.
            for (std::size_t q = start + 1; q + 1 < end; ++q) {
                each(q);
            }
        },
        [&](std::size_t q, const SplitCandidate& candidate) {
            if (std::isnan(candidate.gain)) {
                marks[q] = 1;
            }
        });
}

// Together with bounded sample statistics, this decides whether NaN gains are guarded.
bool bounded_constants(const RefinementStrategy& strategy) {
    return std::abs(strategy.alpha) <= max_bounded_constant && std::abs(strategy.tilt_tau) <= max_bounded_constant &&
           std::abs(strategy.tilt_rho) <= max_bounded_constant;
}

template <bool Single>
void refresh_feature(const RefinementStrategy& strategy, GridTensorState& state, std::size_t feature,
                     const std::vector<ChangedInterval>& changed) {
    for (const ChangedInterval& interval : changed) {
        // Changed intervals are re-summed first, because the resplit values below read interval
        // totals.
        resum_interval<Single>(strategy, state, feature, interval.interval, interval.first_position);
    }
    const std::size_t cuts = state.split_positions[feature].size();
    // The per-cut arrays only grow, padded with NaN, to cover newly added cuts.
    if (state.resplit_score[feature].size() < cuts) {
        state.resplit_score[feature].resize(cuts, nan_value);
        state.resplit_left_update[feature].resize(cuts, nan_pair);
        state.resplit_right_update[feature].resize(cuts, nan_pair);
        state.resplit_side_gains[feature].resize(cuts, nan_pair);
    }
    // The cuts on both sides of each changed interval, each once.
    std::size_t next_cut = 0;
    for (const ChangedInterval& interval : changed) {
        // Cut c lies between intervals c and c+1, so interval i touches cuts i-1 and i. next_cut
        // skips cuts already done, which relies on changed being in ascending interval order.
        // Changed intervals 2 and 3 compute cuts 1 and 2, then only 3.
        const std::size_t first = std::max(next_cut, interval.interval == 0 ? 0 : interval.interval - 1);
        for (std::size_t cut = first; cut <= interval.interval && cut < cuts; ++cut) {
            compute_resplit_values(strategy, state, feature, cut, Single);
        }
        next_cut = std::max(next_cut, interval.interval + 1);
    }
    if (state.guard_nan_gains) {
        for (const ChangedInterval& interval : changed) {
            mark_nan_gains<Single>(strategy, state, feature, interval.interval);
        }
    }
}

template <bool Single>
void refresh_all(const RefinementStrategy& strategy, GridTensorState& state,
                 const std::vector<std::vector<ChangedInterval>>& changed) {
    for (std::size_t k = 0; k < state.n_features; ++k) {
        // changed holds one list per feature, indexed like the features.
        refresh_feature<Single>(strategy, state, k, changed[k]);
    }
}

bool all_targets_non_negative(const GridTensorState& state) {
    for (std::size_t i = 0; i < state.n_samples; ++i) {
        // NaN fails >= 0, so a NaN target sends the fit to the two-sided start.
        if (!(state.y[i] >= 0.0)) {
            return false;
        }
    }
    return true;
}

void initialize_coefficients(const RefinementStrategy& strategy, GridTensorState& state) {
    if (all_targets_non_negative(state)) {
        // With non-negative targets the fit starts from f+ alone at 1 with zero tilts, which puts
        // it in single-component mode.
        state.lambda_plus = 1.0;
        state.lambda_minus = 0.0;
        for (auto& tilts : state.tilt) {
            std::fill(tilts.begin(), tilts.end(), 0.0);
        }
        return;
    }
    double positive = 0.0;
    double negative = 0.0;
    double weights = 0.0;
    for (std::size_t i = 0; i < state.n_samples; ++i) {
        const double target = state.y[i];
        // Otherwise each lambda is the weighted mean of the positive or negative parts. With both
        // weight factors 1, targets 2, -1 and 0 give lambda+ = 2/3 and lambda- = 1/3.
        const double weight = sample_weight(strategy, target) * state.weights.weight(i);
        weights += weight;
        if (target > 0.0) {
            positive += weight * target;
        } else if (target < 0.0) {
            negative += weight * std::abs(target);
        }
    }
    const double denominator = std::max(weights, coefficient_floor);
    state.lambda_plus = std::max(coefficient_floor, positive / denominator);
    state.lambda_minus = std::max(coefficient_floor, negative / denominator);
}

// Returns whether every sample has bounded statistics.
bool initialize_samples(GridTensorState& state) {
    bool bounded = true;
    for (std::size_t i = 0; i < state.n_samples; ++i) {
        SampleRecord& sample = state.samples[i];
        // Components carry the root of the sample's weight, and the residual is target - (f+ -
        // f-). This needs the lambdas already set.
        sample.f_plus = state.lambda_plus * state.weights.root(i);
        sample.f_minus = state.lambda_minus * state.weights.root(i);
        sample.residual = sample.target - (sample.f_plus - sample.f_minus);
        bounded = bounded && has_bounded_statistics(sample);
    }
    return bounded;
}

void use_or_sort_features(GridTensorState& state) {
    if (!state.sorted) {
        state.sorted = sort_features(state.x);
        return;
    }
    // Orders supplied with the state are checked for size only, not for order.
    if (state.sorted->size() != state.n_features) {
        throw InternalError(fmt::format("sorted orders cover {} features but x has {}", state.sorted->size(),
                                        state.n_features));
    }
    for (std::size_t j = 0; j < state.n_features; ++j) {
        const auto& order = (*state.sorted)[j];
        if (order.sorted_order.size() != state.n_samples || order.sample_rank.size() != state.n_samples ||
            order.tie.size() != state.n_samples) {
            throw InternalError(fmt::format("sorted order of feature {} covers {} samples but x has {}", j,
                                            order.sorted_order.size(), state.n_samples));
        }
    }
}

// One interval over the whole feature: its checkpoints and total.
void initialize_feature(const RefinementStrategy& strategy, GridTensorState& state, std::size_t feature,
                        bool single_mode) {
    // One checkpoint per full block of S samples (n/S rounded down), and the feature starts as a
    // single interval.
    state.checkpoints[feature].assign(state.n_samples / checkpoint_spacing, Stats5{});
    state.interval_stats[feature] = {IntervalStats{}};
    if (single_mode) {
        resum_interval<true>(strategy, state, feature, 0, 0);
    } else {
        resum_interval<false>(strategy, state, feature, 0, 0);
    }
}

}  // namespace

RefinementStrategy make_refinement_strategy(const RefinementStrategyParams& params) {
    return {params.kind, params.alpha, params.tilt_tau, params.tilt_rho, params.prior_sample_size,
            params.update_clamp};
}

// Clamps the multiplier 1 + x, so x stays within [min_multiplier - 1, max_multiplier - 1].
double clamp_change(double x) { return std::clamp(1.0 + x, min_multiplier, max_multiplier) - 1.0; }

SingleFactorUpdate single_factor_update(double a, double b, double alpha) {
    // Ridge solve x = b/(alpha + a), with gain 2xb - a x^2 at the clamped x. For a = 4, b = 2,
    // alpha = 0: x = 0.5, and gain 1 if 1.5 lies inside the clamp. A non-positive denominator
    // gives x = 0 and gain 0.
    const double x = alpha + a > 0.0 ? clamp_change(b / (alpha + a)) : 0.0;
    return {x, 2.0 * x * b - a * x * x};
}

PairedUpdate paired_update(double a, double b, double c, double d, double e, const RefinementStrategy& strategy) {
    const double alpha = strategy.alpha;
    const double tau = strategy.tilt_tau;
    const double rho = strategy.tilt_rho;
    // alpha adds a ridge to both diagonals. tau adds the term tau(x - y)^2, raising the diagonals
    // and lowering the off-diagonal by tau.
    const double m11 = a + alpha + tau;
    const double m22 = b + alpha + tau;
    const double m12 = c - tau;
    const PairedSystem system{m11, m22, m12, m11 * m22 - m12 * m12};
    const Solution raw = unclamped_paired_solution(system, d, e, rho);
    const double x = clamp_change(raw.x);
    const double y = clamp_change(raw.y);
    // The gain is evaluated at the clamped changes, including the rho penalty, so clamping lowers
    // it.
    const double gain =
        2.0 * (d * x + e * y) - (m11 * x * x + 2.0 * m12 * x * y + m22 * y * y) - rho * std::abs(x - y);
    return {x, y, gain};
}

bool single_component_mode(const GridTensorState& state) {
    // The negated comparisons make a NaN lambda_minus or tilt leave single-component mode.
    if (!(state.lambda_minus <= mode_threshold)) {
        return false;
    }
    for (const auto& tilts : state.tilt) {
        for (const double t : tilts) {
            if (!(std::abs(t) < mode_threshold)) {
                return false;
            }
        }
    }
    return true;
}

PairedUpdate side_update(const RefinementStrategy& strategy, const Stats5& sums, bool single_mode) {
    if (single_mode) {
        // Single mode uses only the pp and rp sums, with y fixed at 0.
        const SingleFactorUpdate update = single_factor_update(sums.pp, sums.rp, strategy.alpha);
        return {update.x, 0.0, update.gain};
    }
    return paired_update(sums.pp, sums.mm, -sums.pm, sums.rp, -sums.rm, strategy);
}

void start_guarding_nan_gains(GridTensorState& state) {
    state.guard_nan_gains = true;
    // A binned state marks boundaries in its bin sums.
    if (!state.binned && state.nan_gain.empty()) {
        // Allocated once, with one byte per feature and sample.
        state.nan_gain.assign(state.n_features, std::vector<std::uint8_t>(state.n_samples, 0));
    }
}

SplitCandidate split_candidate(const RefinementStrategy& strategy, const GridTensorState& state, std::size_t feature,
                               std::size_t position, bool single_mode) {
    require(feature < state.n_features && position < state.n_samples,
            "split_candidate: feature or position outside the state");
    if (state.binned) {
        return binned_split_candidate(strategy, state, feature, position, single_mode);
    }
    return single_mode ? candidate_at<true>(strategy, state, feature, position)
                       : candidate_at<false>(strategy, state, feature, position);
}

// The mode is fixed at construction from the state as it is then.
StateCandidates::StateCandidates(const RefinementStrategy& strategy, const GridTensorState& state)
    : strategy_(strategy), state_(state), single_mode_(single_component_mode(state)) {}

bool StateCandidates::may_cut(std::size_t feature, std::size_t position) const {
    return !state_.cut_excluded(feature, position);
}

SplitCandidate StateCandidates::at(std::size_t feature, std::size_t position) const {
    return split_candidate(strategy_, state_, feature, position, single_mode_);
}

std::vector<CandidateRun> StateCandidates::cuttable_runs(std::size_t feature, std::size_t n) const {
    require(n == state_.n_samples, "cuttable_runs: n differs from the state's number of samples");
    if (state_.binned) {
        return binned_cuttable_runs(state_, feature);
    }
    std::vector<CandidateRun> runs;
    const bool ends_excluded = n >= 2;
    for (std::size_t k = 0; k < state_.interval_count(feature); ++k) {
        const std::size_t start = state_.interval_start(feature, k);
        const std::size_t end = state_.interval_end(feature, k);
        for (std::size_t q = start; q < end; ++q) {
            // Interval ends are never cut, so runs never continue across intervals.
            if (!state_.position_marked(feature, q) && !(ends_excluded && (q == start || q + 1 == end))) {
                // Positions arrive in ascending order, so adjacent ones extend the current run.
                append_to_runs(runs, q);
            }
        }
    }
    return runs;
}

void StateCandidates::for_each_in_runs(std::size_t feature, const std::vector<CandidateRun>& runs,
                                       const Visitor& visit) const {
    if (state_.binned) {
        // Runs of boundaries are short: each candidate from the bin sums.
        SplitCandidates::for_each_in_runs(feature, runs, visit);
        return;
    }
    // The walk visits a position while `each` runs for it, so `run` still
    // names the run that holds it.
    std::size_t run = 0;
    const auto positions = [&runs, &run](const auto& each) {
        for (run = 0; run < runs.size(); ++run) {
            for (std::size_t q = runs[run].start; q < runs[run].start + runs[run].length; ++q) {
                each(q);
            }
        }
    };
    // Adds the index of the run currently being walked to each visit.
    const auto forward = [&visit, &run](std::size_t q, const SplitCandidate& candidate) { visit(q, run, candidate); };
    if (single_mode_) {
        walk_candidates<true>(strategy_, state_, feature, positions, forward);
    } else {
        walk_candidates<false>(strategy_, state_, feature, positions, forward);
    }
}

void compute_resplit_values(const RefinementStrategy& strategy, GridTensorState& state, std::size_t feature,
                            std::size_t cut, bool single_mode) {
    // Cut c lies between intervals c and c+1. Its score is the summed gain of refitting both
    // sides, stored with both updates; the per-cut arrays must already cover c.
    const auto& intervals = state.interval_stats[feature];
    const PairedUpdate left = side_update(strategy, intervals[cut].sums, single_mode);
    const PairedUpdate right = side_update(strategy, intervals[cut + 1].sums, single_mode);
    state.resplit_left_update[feature][cut] = {left.x, left.y};
    state.resplit_right_update[feature][cut] = {right.x, right.y};
    state.resplit_score[feature][cut] = left.gain + right.gain;
    state.resplit_side_gains[feature][cut] = {left.gain, right.gain};
}

void initialize_refinement(const RefinementStrategy& strategy, GridTensorState& state) {
    if (state.binned) {
        // Binned path: coefficients, then samples and guarding, then bin sums built on the
        // initialised samples.
        initialize_coefficients(strategy, state);
        if (!initialize_samples(state) || !bounded_constants(strategy)) {
            start_guarding_nan_gains(state);
        }
        state.bin_sums.lanes = best_bin_lanes();
        initialize_bin_sums(strategy, state);
        state.stats_ready = true;
        return;
    }
    // Sorted orders are needed before any feature can be summed.
    use_or_sort_features(state);
    initialize_coefficients(strategy, state);
    // The mode is read after the coefficients are set, so a non-negative target set starts in
    // single mode.
    const bool single_mode = single_component_mode(state);
    // Samples must be initialised before the feature sums, which read their records.
    const bool bounded = initialize_samples(state);
    for (std::size_t j = 0; j < state.n_features; ++j) {
        throw_if_cancelled();  // each feature costs a pass over every sample
        initialize_feature(strategy, state, j, single_mode);
    }
    // Each feature is still the single interval 0, so marking it covers every position.
    if (!bounded || !bounded_constants(strategy)) {
        start_guarding_nan_gains(state);
        for (std::size_t j = 0; j < state.n_features; ++j) {
            if (single_mode) {
                mark_nan_gains<true>(strategy, state, j, 0);
            } else {
                mark_nan_gains<false>(strategy, state, j, 0);
            }
        }
    }
    // Set last, once every statistic is built.
    state.stats_ready = true;
}

void refine_after_move(const RefinementStrategy& strategy, GridTensorState& state, std::size_t feature,
                       std::size_t start, std::size_t end) {
    const auto changed = changed_intervals(state, feature, start, end);
    // The mode is read from the state as it stands after the move.
    if (single_component_mode(state)) {
        refresh_all<true>(strategy, state, changed);
    } else {
        refresh_all<false>(strategy, state, changed);
    }
}

}  // namespace zun
