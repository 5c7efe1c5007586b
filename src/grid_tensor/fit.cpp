/*
 * Runs one grid tensor fit. prepare_fit checks the inputs and keeps either the binned or the
 * sorted feature work, never both, then builds the state, its refinement and its candidates.
 * fit_grid_tensor then calls fit_pass repeatedly; each pass finds one move and applies it to the
 * state. Passes stop at a budget, at the net split target, when no move is left, or on an
 * interruption. finish_fit must come last: it reads each feature's cuts out of the state as it
 * stands, identifies the coefficients and evaluates the model on x.
 */
#include "grid_tensor/fit.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "error.hpp"
#include "fit_control.hpp"
#include "grid_tensor/histogram_binning.hpp"
#include "grid_tensor/identification.hpp"
#include "grid_tensor/logging_helpers.hpp"
#include "grid_tensor/reducer.hpp"
#include "logging/manager.hpp"
#include "logging/simple.hpp"

namespace zun {

namespace {

constexpr const char* log_target = "zun::grid_tensor::fit";

// Allows three passes per wanted net split, since moves other than splits need not raise
// net_splits; for example, n_iter 10 gives 30 passes. Saturating at the largest uint64 keeps 3
// n_iter from wrapping.
std::uint64_t pass_budget(std::uint64_t n_iter) {
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    return n_iter > most / 3 ? most : 3 * n_iter;
}

// Walks the ascending cut positions of feature j. Each cut's value becomes a split, and the
// positions since the previous cut become that interval's count; the last interval runs to
// +infinity. For example, cuts {3, 7} over 10 samples give counts 3, 4, 3 and three intervals.
void read_out_feature(const GridTensorState& state, std::size_t j, GridTensor& grid_tensor) {
    const auto& cuts = state.split_positions[j];
    std::vector<double> splits;
    std::vector<std::uint64_t> counts;
    std::vector<Interval> intervals;
    double low = -std::numeric_limits<double>::infinity();
    std::size_t previous = 0;
    for (const std::size_t cut : cuts) {
        const double value = state.value_at(j, cut);
        splits.push_back(value);
        counts.push_back(cut - previous);
        intervals.emplace_back(low, value);
        low = value;
        previous = cut;
    }
    counts.push_back(state.n_samples - previous);
    intervals.emplace_back(low, std::numeric_limits<double>::infinity());
    grid_tensor.splits.push_back(std::move(splits));
    grid_tensor.observation_counts.push_back(std::move(counts));
    grid_tensor.intervals.push_back(std::move(intervals));
}

// Per feature and interval of the read-out model, the sum of its samples' weights.
std::vector<std::vector<double>> interval_weights(const GridTensorState& state, const GridTensor& grid_tensor) {
    // Groups each sample's weight by where x(i, j) falls among the read-out splits, so splits must
    // already hold every feature.
    require(grid_tensor.splits.size() == state.n_features, "interval_weights: one set of splits per feature");
    return sum_by_interval<double>(
        grid_tensor.splits, state.n_samples, [&](std::size_t i, std::size_t j) { return state.x(i, j); },
        [&](std::size_t i) { return state.weights.weights[i]; });
}

}  // namespace

GridTensorState prepare_fit(const MatrixView& x, const VectorView& y, const GridTensorParams& params,
                            std::shared_ptr<const SortedFeatures> sorted,
                            std::shared_ptr<const BinnedFeatures> binned, SampleWeights weights) {
    // Rejects an empty or mismatched input before anything is allocated or binned.
    if (x.rows() == 0 || x.rows() != y.size()) {
        throw InternalError(fmt::format("a grid tensor fit needs as many targets as rows and at least one row; "
                                        "got {} rows and {} targets",
                                        x.rows(), y.size()));
    }
    if (!weights.empty() && params.refinement_strategy_params.kind == RefinementKind::Huber) {
        // Its weights follow each sample's own residual, which a weighted
        // state holds scaled.
        throw FitError("sample weights are not supported with refinement_strategy 'huber'; use 'l2'");
    }
    // A binned fit drops `sorted` and an exact fit drops `binned`. Binning codes that are handed
    // in must match max_bins, or the boundaries would differ from those the params ask for.
    if (bins_requested(params.max_bins)) {
        sorted.reset();
        if (!binned) {
            // Before the state exists, so the sort behind the boundaries is
            // freed before the sample records are allocated.
            binned = bin_features(x, *params.max_bins);
        } else if (binned->max_bins != *params.max_bins) {
            throw InternalError(fmt::format("bin codes made with max_bins {} handed to a fit with max_bins {}",
                                            binned->max_bins, *params.max_bins));
        }
    } else {
        binned.reset();
    }
    GridTensorState state(x, y, std::move(sorted), std::move(binned), weights);
    // fit_grid_tensor builds its own strategy from the same params, so the two agree only because
    // both read refinement_strategy_params.
    const RefinementStrategy strategy = make_refinement_strategy(params.refinement_strategy_params);
    initialize_refinement(strategy, state);
    init_candidates(state, StateCandidates(strategy, state), params.split_strategy_params);
    return state;
}

std::optional<FitAction> fit_pass(GridTensorState& state, const GridTensorParams& params,
                                  const RefinementStrategy& strategy, Rng& rng) {
    // Built anew on each pass over the current state, since the previous pass's apply_action
    // changed it.
    const StateCandidates candidates(strategy, state);
    std::optional<FitAction> move = find_move(state, candidates, params.split_strategy_params, rng);
    if (move) {
        apply_action(state, *move, strategy, params.split_strategy_params);
    }
    return move;
}

FitOutput finish_fit(const GridTensorState& state) {
    FitOutput output;
    GridTensor& grid_tensor = output.grid_tensor;
    for (std::size_t j = 0; j < state.n_features; ++j) {
        read_out_feature(state, j, grid_tensor);
    }
    grid_tensor.backbone_values = state.backbone;
    grid_tensor.tilt_values = state.tilt;
    grid_tensor.lambda_plus = state.lambda_plus;
    grid_tensor.lambda_minus = state.lambda_minus;
    // Unweighted identification uses each interval's sample counts; weighted identification uses
    // its weight sums, matching how every other sum of the fit was weighed.
    if (state.weights.empty()) {
        identify(grid_tensor.backbone_values, grid_tensor.tilt_values, grid_tensor.observation_counts,
                 grid_tensor.lambda_plus, grid_tensor.lambda_minus);
    } else {
        identify_weighted(grid_tensor.backbone_values, grid_tensor.tilt_values, interval_weights(state, grid_tensor),
                 grid_tensor.lambda_plus, grid_tensor.lambda_minus);
    }
    grid_tensor.scaling = 1.0;

    output.y_hat = predict(grid_tensor, state.x);
    output.residuals.resize(state.n_samples);
    // The error is the weighted mean of squared residuals. total_weight stays above zero because
    // there is at least one row and weights are positive.
    double squares = 0.0;
    double total_weight = 0.0;
    for (std::size_t i = 0; i < state.n_samples; ++i) {
        output.residuals[i] = state.y[i] - output.y_hat[i];
        squares += state.weights.weight(i) * output.residuals[i] * output.residuals[i];
        total_weight += state.weights.weight(i);
    }
    output.error = squares / total_weight;
    return output;
}

FitOutput fit_grid_tensor(const MatrixView& x, const VectorView& y, const GridTensorParams& params, Rng& rng) {
    return fit_grid_tensor(x, y, params, rng, nullptr);
}

FitOutput fit_grid_tensor(const MatrixView& x, const VectorView& y, const GridTensorParams& params, Rng& rng,
                          std::shared_ptr<const SortedFeatures> sorted,
                          std::shared_ptr<const BinnedFeatures> binned, SampleWeights weights) {
    throw_if_cancelled();
    GridTensorState state = prepare_fit(x, y, params, std::move(sorted), std::move(binned), weights);
    const RefinementStrategy strategy = make_refinement_strategy(params.refinement_strategy_params);
    const std::uint64_t budget = pass_budget(params.n_iter);
    // Checked once per fit: without a run log no record is made at all.
    std::optional<FitRecorder> recorder;
    if (logging::is_logging_active()) {
        recorder.emplace();
    }
    // A stop keeps the tree as it stands; a cancel abandons it.
    const InterruptionCheck interrupted;
    bool stopped = false;
    std::uint64_t pass = 0;
    // The loop ends when the pass budget runs out or net splits reach n_iter, whichever comes
    // first.
    for (; pass < budget && state.net_splits < params.n_iter; ++pass) {
        // Interruption is checked before each pass, so a stop keeps every move already applied,
        // while a cancel throws and returns nothing.
        if (const Interruption why = interrupted(); why != Interruption::None) {
            if (why == Interruption::Cancel) {
                throw FitInterrupted();
            }
            stopped = true;
            break;
        }
        // The error is taken before the pass so the recorder can report how much this move changed
        // it.
        const double sse_before = state.sse;
        const std::optional<FitAction> move = fit_pass(state, params, strategy, rng);
        if (!move) {
            logging::log_fmt(logging::Level::Debug, log_target, "No further splits possible, stopping");
            break;
        }
        if (recorder) {
            recorder->record_move(state, *move, sse_before, pass);
        }
    }
    logging::log_fmt(logging::Level::Debug, log_target, "Split/Resplit/Merge counts: {}/{}/{}", state.split_count,
                     state.resplit_count, state.merge_count);
    // Runs after a stop as well, so an early stop still yields a full, identified model.
    FitOutput output = finish_fit(state);
    output.stopped_early = stopped;
    if (recorder) {
        // `pass` here counts the passes the loop completed. After a break for no move, it is the
        // index of that last, moveless pass.
        recorder->emit(output.grid_tensor, pass);
    }
    return output;
}

}  // namespace zun
