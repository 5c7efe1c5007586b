/*
 * Builds the row parts that stage trees fit on and answers the whole training set's questions by
 * adding up the parts. RowPart copies its rows of x into its own row-major buffer, or views x
 * whole. It then builds that matrix's sort order or bin codes once and keeps its rows' weights,
 * their roots and their sum. TreeRows checks that the parts partition the rows, builds them in
 * parallel and sums counts, weights and squares over the parts in part order. The free functions
 * scale the regularisation to a part's share and cut shuffled rows into near-equal parts.
 */
#include "stage_predictor/tree_rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>
#include <variant>

#include "checked_size.hpp"
#include "error.hpp"
#include "grid_tensor/identification.hpp"
#include "parallel.hpp"
#include "random.hpp"
#include "stage_predictor/aggregate_bagged.hpp"

namespace zun {
namespace {

// Each row of x in exactly one part, no part empty.
void require_partition(std::size_t rows, const std::vector<std::vector<std::size_t>>& parts) {
    // An empty part list is refused before any row is checked.
    if (parts.empty()) {
        throw FitError("row parts: at least one part is needed");
    }
    // One flag per row of x. A second sighting of a flagged row is a duplicate; a flag still 0
    // after every part is a row in no part.
    std::vector<std::uint8_t> seen(rows, 0);
    for (std::size_t p = 0; p < parts.size(); ++p) {
        if (parts[p].empty()) {
            throw FitError(fmt::format("row parts: part {} holds no row", p));
        }
        for (const std::size_t row : parts[p]) {
            if (row >= rows) {
                throw FitError(fmt::format("row parts: part {} names row {} of a matrix of {} rows", p, row, rows));
            }
            if (seen[row] != 0) {
                throw FitError(fmt::format("row parts: row {} lies in more than one part", row));
            }
            seen[row] = 1;
        }
    }
    // Only the first uncovered row is reported, e.g. row 3 when rows 0..2 and 4 are covered.
    const auto missing = std::find(seen.begin(), seen.end(), std::uint8_t{0});
    if (missing != seen.end()) {
        throw FitError(fmt::format("row parts: row {} lies in no part", missing - seen.begin()));
    }
}

// Rows per interval from a feature's sort order: the rows below split k are
// the sorted positions before the first value at or above it. Missing values
// sort first and lie below every split, as interval_of places them.
std::vector<std::uint64_t> count_sorted(const std::vector<double>& splits, const FeatureOrder& order,
                                        const MatrixView& x, std::size_t j) {
    const std::vector<std::size_t>& sorted = order.sorted_order;
    std::vector<std::uint64_t> counts(splits.size() + 1, 0);
    std::size_t below = 0;
    for (std::size_t k = 0; k < splits.size(); ++k) {
        // Each search starts where the previous split's ended, so the split list must rise.
        // Example: sorted values NaN, 1, 2, 3 and splits {2}: NaN and 1 pass, position 2, counts
        // {2, 2}.
        const auto first_at_or_above = std::partition_point(
            sorted.begin() + static_cast<std::ptrdiff_t>(below), sorted.end(),
            [&](std::size_t sample) {
                const double value = x(sample, j);
                // NaN passes every split's test, so missing values stay in interval 0.
                return std::isnan(value) || value < splits[k];
            });
        const auto position = static_cast<std::size_t>(first_at_or_above - sorted.begin());
        counts[k] = position - below;
        below = position;
    }
    // Every row at or above the last split falls in the last interval.
    counts[splits.size()] = sorted.size() - below;
    return counts;
}

// Per feature and interval, the sum over the parts of what `of_part` gives
// for each.
template <typename Table, typename OfPart>
Table summed_over_parts(const std::vector<RowPart>& parts, const OfPart& of_part) {
    // Starts from the first part's table, so at least one part is needed; both constructors ensure
    // it. The other parts are added in part order, and every part's table must have the first
    // one's shape.
    Table total = of_part(parts.front());
    for (std::size_t p = 1; p < parts.size(); ++p) {
        const Table sums = of_part(parts[p]);
        for (std::size_t j = 0; j < total.size(); ++j) {
            for (std::size_t k = 0; k < total[j].size(); ++k) {
                total[j][k] += sums[j][k];
            }
        }
    }
    return total;
}

}  // namespace

// rows_, values_ and x_ are initialised in their declaration order, so rows_.size() is set before
// the buffer is sized and viewed; checked_count guards the rows times cols size.
RowPart::RowPart(const MatrixView& x, std::vector<std::size_t> rows, std::optional<std::uint32_t> max_bins,
                 std::span<const double> weights)
    : rows_(std::move(rows)),
      values_(checked_count({rows_.size(), x.cols()}, "a part of the training rows")),
      x_(MatrixView::contiguous(values_.data(), rows_.size(), x.cols())) {
    const std::size_t cols = x.cols();
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        for (std::size_t j = 0; j < cols; ++j) {
            values_[i * cols + j] = x(rows_[i], j);
        }
    }
    // Runs after the copy, so the sort order or bins describe the part's own rows in its own
    // order.
    prepare(max_bins);
    keep_weights(weights);
}

// A whole part keeps rows_ empty and x_ is the given view itself, so no values are copied.
RowPart::RowPart(const MatrixView& x, std::optional<std::uint32_t> max_bins, std::span<const double> weights)
    : x_(x) {
    prepare(max_bins);
    keep_weights(weights);
}

// Example: rows {2, 0} and weights {1, 4, 9} give weights_ {9, 1}, roots_ {3, 1} and total_weight_
// 10. A whole part takes every weight in order.
void RowPart::keep_weights(std::span<const double> weights) {
    if (weights.empty()) {
        return;
    }
    // For a part with rows, size() equals rows_.size(), so the loop below fills every slot.
    weights_ = rows_.empty() ? std::vector<double>(weights.begin(), weights.end()) : std::vector<double>(size());
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        weights_[i] = weights[rows_[i]];
    }
    roots_.resize(weights_.size());
    for (std::size_t i = 0; i < weights_.size(); ++i) {
        roots_[i] = std::sqrt(weights_[i]);
        total_weight_ += weights_[i];
    }
}

// Exactly one of binned_ and sorted_ is set, depending on whether bins were requested.
void RowPart::prepare(std::optional<std::uint32_t> max_bins) {
    if (bins_requested(max_bins)) {
        binned_ = bin_features(x_, *max_bins);
    } else {
        sorted_ = sort_features(x_);
    }
}

// Example: rows {2, 0} and values {a, b, c} give {c, a}. A whole part copies the vector in order.
std::vector<double> RowPart::gather(const VectorView& values) const {
    if (rows_.empty()) {
        std::vector<double> all(values.size());
        for (std::size_t i = 0; i < all.size(); ++i) {
            all[i] = values[i];
        }
        return all;
    }
    std::vector<double> part(rows_.size());
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        part[i] = values[rows_[i]];
    }
    return part;
}

IntervalCounts RowPart::count_intervals(const std::vector<std::vector<double>>& splits) const {
    // A binned part has no sort order, so its rows are counted on x_ directly.
    if (!sorted_) {
        return count_rows(splits, x_);
    }
    // Split lists are matched to features by index; extra sorted features are ignored.
    require(sorted_->size() >= splits.size(), "count_intervals: more split lists than sorted features");
    IntervalCounts counts(splits.size());
    for (std::size_t j = 0; j < splits.size(); ++j) {
        counts[j] = count_sorted(splits[j], (*sorted_)[j], x_, j);
    }
    return counts;
}

IntervalWeights RowPart::weigh_intervals(const std::vector<std::vector<double>>& splits) const {
    // Only a part built with weights can weigh its intervals.
    require(!weights_.empty(), "weigh_intervals: the part has no weights");
    return weigh_rows(splits, x_, weights_);
}

double TreeRows::total_weight() const {
    // Unweighted, the total weight is the row count.
    if (!weighted()) {
        return static_cast<double>(row_count_);
    }
    double total = 0.0;
    for (const RowPart& part : parts_) {
        total += part.total_weight();
    }
    return total;
}

double TreeRows::sum_of_squares(const std::vector<double>& values) const {
    const auto square = [&](std::size_t row) {
        // values and weights_ are indexed by training row, not by position in a part.
        return weights_.empty() ? values[row] * values[row] : weights_[row] * values[row] * values[row];
    };
    // The whole part sums rows 0 .. n-1 in order; otherwise each part's rows are summed in the
    // part's order before the part sums are added.
    if (whole()) {
        double sum = 0.0;
        for (std::size_t row = 0; row < values.size(); ++row) {
            sum += square(row);
        }
        return sum;
    }
    double total = 0.0;
    for (const RowPart& part : parts_) {
        double sum = 0.0;
        for (const std::size_t row : part.rows()) {
            sum += square(row);
        }
        total += sum;
    }
    return total;
}

IntervalWeights TreeRows::weigh_intervals(const std::vector<std::vector<double>>& splits) const {
    if (!weighted()) {
        // Unweighted, each row weighs 1, so the counts serve as weights.
        return counts_as_weights(count_intervals(splits));
    }
    return summed_over_parts<IntervalWeights>(parts_,
                                              [&](const RowPart& part) { return part.weigh_intervals(splits); });
}

IntervalCounts TreeRows::count_intervals(const std::vector<std::vector<double>>& splits) const {
    return summed_over_parts<IntervalCounts>(parts_,
                                             [&](const RowPart& part) { return part.count_intervals(splits); });
}

// A single whole part: every tree of every stage fits on all of x.
TreeRows::TreeRows(const MatrixView& x, std::optional<std::uint32_t> max_bins, std::span<const double> weights)
    : row_count_(x.rows()), weights_(weights) {
    require(weights.empty() || weights.size() == x.rows(), "TreeRows: one weight per row is needed");
    parts_.emplace_back(x, max_bins, weights);
}

TreeRows::TreeRows(const MatrixView& x, std::vector<std::vector<std::size_t>> parts,
                   std::optional<std::uint32_t> max_bins, std::span<const double> weights)
    : row_count_(x.rows()), weights_(weights) {
    require(weights.empty() || weights.size() == x.rows(), "TreeRows: one weight per row is needed");
    // The partition is checked before any part copies rows, so a bad index list throws before an
    // out-of-range read.
    require_partition(x.rows(), parts);
    parts_ = parallel_map<RowPart>(
        parts.size(), [&](std::size_t p) { return RowPart(x, std::move(parts[p]), max_bins, weights); });
}

GridTensorParams params_for_part(const GridTensorParams& params, std::size_t part_rows, std::size_t all_rows) {
    // Example: 250 of 1000 rows gives share 0.25, so alpha 2 becomes 0.5.
    if (part_rows == all_rows) {
        return params;
    }
    return params_for_share(params, static_cast<double>(part_rows) / static_cast<double>(all_rows));
}

GridTensorParams params_for_share(const GridTensorParams& params, double share) {
    GridTensorParams scaled = params;
    RefinementStrategyParams& refinement = scaled.refinement_strategy_params;
    refinement.alpha *= share;
    refinement.tilt_tau *= share;
    refinement.tilt_rho *= share;
    // Whichever split strategy the variant holds, its least split gain is scaled the same way.
    std::visit([share](auto& split) { split.min_split_loss *= share; }, scaled.split_strategy_params);
    return scaled;
}

std::vector<std::vector<std::size_t>> random_row_parts(std::size_t rows, std::size_t count, std::uint64_t seed) {
    // The count must lie in 1 .. rows, so no part can be empty.
    require(count >= 1 && count <= rows, "random_row_parts: the part count must lie in 1 .. rows");
    std::vector<std::size_t> order(rows);
    std::iota(order.begin(), order.end(), std::size_t{0});
    Rng rng(seed);
    // Fisher-Yates from the last position down.
    for (std::size_t i = rows; i > 1; --i) {
        // Each step swaps position i - 1 with a drawn position below i.
        std::swap(order[i - 1], order[rng.uniform_below(i)]);
    }
    std::vector<std::vector<std::size_t>> parts(count);
    // Consecutive runs: the first rows % count of them one row longer.
    const std::size_t base = rows / count;
    const std::size_t longer = rows % count;
    std::size_t start = 0;
    for (std::size_t p = 0; p < count; ++p) {
        const std::size_t length = base + (p < longer ? 1 : 0);
        const auto begin = order.begin() + static_cast<std::ptrdiff_t>(start);
        parts[p].assign(begin, begin + static_cast<std::ptrdiff_t>(length));
        start += length;
        // Sorting each run makes a part's row order depend only on which rows it holds.
        std::sort(parts[p].begin(), parts[p].end());
    }
    return parts;
}

}  // namespace zun
