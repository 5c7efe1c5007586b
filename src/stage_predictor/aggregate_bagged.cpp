/*
 * Combines several grid tensors into one. combine_grids first aligns them onto shared splits, and
 * rows are then tallied per interval of the first aligned grid to give counts and weights. Each
 * bag's shape is normalised with those weights, then compared through weighted distances between
 * the logs of its plus and minus factors. The bag with the smallest total distance is the medoid;
 * the fraction of bags nearest to it is kept and handed to merge_aligned_grids. A trim_percentage
 * of 1 or more skips the distance work and keeps every bag.
 */
#include "stage_predictor/aggregate_bagged.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "error.hpp"
#include "grid_tensor.hpp"
#include "grid_tensor/identification.hpp"
#include "logging/buffers.hpp"
#include "logging/manager.hpp"
#include "logging/simple.hpp"
#include "parallel.hpp"
#include "stage_predictor/combine_grids.hpp"

namespace zun {
namespace {

constexpr const char* log_target = "zun::stage_predictor::aggregate_bagged";
// Empty intervals get this weight in place of 0, so they still count slightly in distances.
constexpr double empty_interval_weight = 1e-12;

// Count-weighted geometric mean 1 for the backbone, mean 0 for the tilt.
void normalise_shape(GridTensor& bag, const IntervalWeights& counts) {
    // Features past the shorter of the two lists are left untouched.
    const std::size_t features = std::min(counts.size(), bag.backbone_values.size());
    for (std::size_t j = 0; j < features; ++j) {
        const double total = std::accumulate(counts[j].begin(), counts[j].end(), 0.0);
        // A total of zero, a tiny total or a NaN leaves the feature unnormalised, which avoids
        // dividing by it.
        if (!(total > 1e-12)) {
            continue;
        }
        std::vector<double>& backbone = bag.backbone_values[j];
        const std::size_t shared = std::min(counts[j].size(), backbone.size());
        double log_sum = 0.0;
        for (std::size_t k = 0; k < shared; ++k) {
            log_sum += counts[j][k] * clamped_log(backbone[k]);
        }
        // mu is the count-weighted mean of the log backbone. Subtracting it gives the backbone a
        // weighted geometric mean of 1.
        const double mu = log_sum / total;
        for (double& b : backbone) {
            b = std::exp(clamped_log(b) - mu);
        }
        if (j >= bag.tilt_values.size()) {
            continue;
        }
        std::vector<double>& tilt = bag.tilt_values[j];
        const std::size_t shared_tilt = std::min(counts[j].size(), tilt.size());
        double tilt_sum = 0.0;
        for (std::size_t k = 0; k < shared_tilt; ++k) {
            tilt_sum += counts[j][k] * tilt[k];
        }
        // For example, counts {1, 3} and tilt {2, -2} give tau = (2 - 6) / 4 = -1, so the tilt
        // becomes {3, -1} with weighted mean 0.
        const double tau = tilt_sum / total;
        for (double& t : tilt) {
            t -= tau;
        }
    }
}

// ln of the f+ and f- factor of every interval, flattened feature by feature.
struct LogComponents {
    std::vector<double> plus;
    std::vector<double> minus;
};

// Clamps each log component to plus or minus log_limit, so extreme intervals cannot dominate the
// distance.
double limited(double value) { return std::clamp(value, -log_limit, log_limit); }

// Expects the tilt values to have the same shape as the backbone. Each tilt is capped at
// tilt_exponent_cap before it is added to ln of the backbone.
LogComponents log_components(const GridTensor& bag) {
    LogComponents logs;
    for (std::size_t j = 0; j < bag.backbone_values.size(); ++j) {
        const std::vector<double>& backbone = bag.backbone_values[j];
        for (std::size_t k = 0; k < backbone.size(); ++k) {
            const double log_a = std::log(std::max(backbone[k], log_floor));
            const double t = bag.tilt_values[j][k];
            logs.plus.push_back(limited(log_a + std::min(t, tilt_exponent_cap)));
            logs.minus.push_back(limited(log_a + std::min(-t, tilt_exponent_cap)));
        }
    }
    return logs;
}

// Uses the same feature-by-feature flattening as log_components, so index q matches across the
// weights and both components. counts needs at least as many features as the backbone has.
std::vector<double> flat_weights(const GridTensor& bag, const IntervalWeights& counts) {
    std::vector<double> weights;
    for (std::size_t j = 0; j < bag.backbone_values.size(); ++j) {
        for (std::size_t k = 0; k < bag.backbone_values[j].size(); ++k) {
            const double count = k < counts[j].size() ? counts[j][k] : 0.0;
            weights.push_back(count == 0.0 ? empty_interval_weight : count);
        }
    }
    return weights;
}

// A weighted Euclidean distance over both components of every interval.
double shape_distance(const LogComponents& a, const LogComponents& b, const std::vector<double>& weights) {
    double sum = 0.0;
    for (std::size_t q = 0; q < weights.size(); ++q) {
        const double dm = a.minus[q] - b.minus[q];
        const double dp = a.plus[q] - b.plus[q];
        sum += weights[q] * (dm * dm + dp * dp);
    }
    return std::sqrt(sum);
}

using DistanceMatrix = std::vector<std::vector<double>>;

DistanceMatrix pairwise_distances(const std::vector<GridTensor>& bags, const IntervalWeights& counts) {
    const std::size_t n = bags.size();
    // The weights come from the first bag. The require below confirms that every bag flattens to
    // the same length.
    const std::vector<double> weights = flat_weights(bags[0], counts);
    std::vector<LogComponents> logs;
    logs.reserve(n);
    for (const GridTensor& bag : bags) {
        logs.push_back(log_components(bag));
        require(logs.back().plus.size() == weights.size(), "aggregate_bagged: aligned bags differ in interval counts");
    }
    logging::log_fmt(logging::Level::Info, log_target, "Computing pairwise component-shape distances for {} bags (parallel)",
                     n);
    // Row i holds only the distances to bags j > i, which halves the work. Rows are computed in
    // parallel.
    const std::vector<std::vector<double>> rows = parallel_map<std::vector<double>>(n, [&](std::size_t i) {
        std::vector<double> row;
        for (std::size_t j = i + 1; j < n; ++j) {
            row.push_back(shape_distance(logs[i], logs[j], weights));
        }
        return row;
    });
    DistanceMatrix distances(n, std::vector<double>(n, 0.0));
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            // For example, with n = 4, row 1 holds bags 2 and 3 at positions 0 and 1, so j = 3
            // reads rows[1][1].
            distances[i][j] = distances[j][i] = rows[i][j - i - 1];
        }
    }
    return distances;
}

// Picks the bag with the smallest sum of distances to all others, and ties go to the lowest index.
std::size_t find_medoid(const DistanceMatrix& distances) {
    if (distances.empty()) {
        throw FitError("Cannot select median from empty grid list");
    }
    std::size_t best = 0;
    double best_total = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < distances.size(); ++i) {
        double total = 0.0;
        for (const double d : distances[i]) {
            total += d;
        }
        if (std::isnan(total)) {
            throw FitError(fmt::format("Cannot select the medoid grid: total distance of grid {} is NaN", i));
        }
        // The i == 0 test seeds the best with bag 0 even when its total is infinite, because inf <
        // inf is false.
        if (i == 0 || total < best_total) {
            best = i;
            best_total = total;
        }
    }
    logging::log_fmt(logging::Level::Info, log_target, "Selected grid {} as median (medoid) with total distance {:.6f}",
                     best, best_total);
    return best;
}

// Rounds up. For example, 0.25 with 10 bags keeps ceil(2.5) = 3, and any share of 1 or more keeps
// all n.
std::size_t keep_count(double trim_percentage, std::size_t n) {
    const double wanted = std::ceil(trim_percentage * static_cast<double>(n));
    if (!(wanted > 0.0)) {  // negative or NaN
        return 0;
    }
    return wanted >= static_cast<double>(n) ? n : static_cast<std::size_t>(wanted);
}

// The bags nearest the medoid, nearest first (ties keep index order).
std::vector<std::size_t> select_near_medoid(const DistanceMatrix& distances, std::size_t medoid, std::size_t keep) {
    std::vector<std::size_t> order(distances.size());
    std::iota(order.begin(), order.end(), 0);
    // NaN distances are rejected before sorting, because a NaN comparison would break the ordering
    // that stable_sort requires.
    for (const std::size_t g : order) {
        if (std::isnan(distances[g][medoid])) {
            throw FitError(fmt::format("Cannot order grids by distance: distance of grid {} to the medoid is NaN", g));
        }
    }
    // The medoid's own distance is 0, so it sorts ahead of every bag that is farther away.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return distances[a][medoid] < distances[b][medoid]; });
    order.resize(keep);
    return order;
}

// Records which bags were merged, with their scores, in the run log.
template <class Score>
void send_choice(std::optional<std::uint64_t> best_index, const std::vector<std::size_t>& selected,
                 const Score& score) {
    // Returns early when logging is inactive, which skips building the candidate list.
    if (!logging::is_logging_active()) {
        return;
    }
    std::vector<logging::CombinationCandidate> candidates;
    candidates.reserve(selected.size());
    for (const std::size_t g : selected) {
        candidates.push_back({g, score(g)});
    }
    logging::send_combination_choice("BaggedTwoTensor", best_index, std::move(candidates));
}

std::vector<std::size_t> select_bags(const std::vector<GridTensor>& aligned, const IntervalWeights& counts,
                                     double trim_percentage) {
    const std::size_t n = aligned.size();
    // Without trimming, no distances or medoid are needed. Every bag is reported with score 0 and
    // no best index.
    if (trim_percentage >= 1.0) {
        logging::log_fmt(logging::Level::Info, log_target,
                         "trim_percentage is {:.2f}, combining all {} grids without distance computation",
                         trim_percentage, n);
        std::vector<std::size_t> all(n);
        std::iota(all.begin(), all.end(), 0);
        send_choice(std::nullopt, all, [](std::size_t) { return 0.0; });
        return all;
    }
    // A NaN trim_percentage reaches this point, and keep_count then turns it into 0 kept bags.
    const DistanceMatrix distances = pairwise_distances(aligned, counts);
    logging::log_fmt(logging::Level::Info, log_target, "Finding median bag (medoid) from distance matrix");
    const std::size_t medoid = find_medoid(distances);
    const std::size_t keep = keep_count(trim_percentage, n);
    logging::log_fmt(logging::Level::Info, log_target, "Using pre-computed distances to median bag {}", medoid);
    std::vector<std::size_t> selected = select_near_medoid(distances, medoid, keep);
    logging::log_fmt(logging::Level::Info, log_target,
                     "Selected {} out of {} grids (trim_percentage={:.2f}, keep_count={})", keep, n, trim_percentage,
                     keep);
    send_choice(medoid, selected, [&](std::size_t g) { return distances[g][medoid]; });
    return selected;
}

// Per feature and interval, the sum of `of_row(i)` over the rows i in it. A
// missing value falls in interval 0, where prediction puts it.
template <typename Sum, typename OfRow>
std::vector<std::vector<Sum>> tally_rows(const std::vector<std::vector<double>>& splits, const MatrixView& x,
                                         const OfRow& of_row) {
    // Checked here because the interval tally reads one column of x per feature.
    require(x.cols() >= splits.size(), "aggregate_bagged: x has fewer columns than the grid tensors have features");
    return sum_by_interval<Sum>(splits, x.rows(), x, of_row);
}

}  // namespace

// Each row adds 1, giving a plain row count per interval.
IntervalCounts count_rows(const std::vector<std::vector<double>>& splits, const MatrixView& x) {
    return tally_rows<std::uint64_t>(splits, x, [](std::size_t) { return std::uint64_t{1}; });
}

// Counts come from x and no weigher is passed, so the weights are derived from those counts.
GridTensor aggregate_bagged(const std::vector<GridTensor>& grids, const MatrixView& x, double trim_percentage) {
    return aggregate_bagged(
        grids, [&](const std::vector<std::vector<double>>& splits) { return count_rows(splits, x); },
        trim_percentage);
}

IntervalWeights weigh_rows(const std::vector<std::vector<double>>& splits, const MatrixView& x,
                           std::span<const double> weights) {
    // Each row's weight is read by its row index.
    require(weights.size() == x.rows(), "weigh_rows: one weight per row is needed");
    return tally_rows<double>(splits, x, [&](std::size_t i) { return weights[i]; });
}

GridTensor aggregate_bagged(const std::vector<GridTensor>& grids, const IntervalCounter& count_rows,
                            double trim_percentage, const IntervalWeigher& weigh_rows) {
    if (grids.empty()) {
        throw FitError("Cannot aggregate empty grid list");
    }
    // A single grid is returned as it is, without alignment, normalisation or selection.
    if (grids.size() == 1) {
        return grids.front();
    }
    std::vector<GridTensor> aligned = combine_grids(grids);
    // All aligned bags share the first bag's splits, so one tally serves every bag.
    const IntervalCounts counts = count_rows(aligned.front().splits);
    const IntervalWeights weights = weigh_rows ? weigh_rows(aligned.front().splits) : counts_as_weights(counts);
    for (GridTensor& bag : aligned) {
        // Normalising before measuring distances means bags are compared by shape rather than by
        // overall level.
        normalise_shape(bag, weights);
    }
    const std::vector<std::size_t> selected = select_bags(aligned, weights, trim_percentage);
    std::vector<GridTensor> members;
    members.reserve(selected.size());
    for (const std::size_t g : selected) {
        // Selected bags are moved out of aligned, which is not read again afterwards.
        members.push_back(std::move(aligned[g]));
    }
    // The merge receives both the counts and the weights.
    return merge_aligned_grids(members, counts, weights);
}

}  // namespace zun
