/*
 * Splits aggregation in two for rows held in separate parts: stage_union_splits gives the grid on
 * which the parts must count their rows, and aggregate_from_counts passes the summed counts to
 * aggregate_bagged through a counter that checks their shape against the splits it is asked about.
 */
#include "stage_predictor/counted_aggregation.hpp"

#include <fmt/format.h>

#include "error.hpp"
#include "stage_predictor/aggregate_bagged.hpp"

namespace zun {
namespace {

void require_counts_fit(const std::vector<std::vector<double>>& splits, const IntervalCounts& counts) {
    // A union feature with m splits has m+1 intervals, so each feature's list needs m+1 counts.
    if (counts.size() != splits.size()) {
        throw FitError(fmt::format("interval counts: {} feature lists for a union grid of {} features",
                                   counts.size(), splits.size()));
    }
    for (std::size_t j = 0; j < splits.size(); ++j) {
        if (counts[j].size() != splits[j].size() + 1) {
            throw FitError(fmt::format("interval counts: feature {} has {} counts for {} union intervals", j,
                                       counts[j].size(), splits[j].size() + 1));
        }
    }
}

}  // namespace

std::vector<std::vector<double>> stage_union_splits(const std::vector<GridTensor>& trees) {
    if (trees.empty()) {
        throw FitError("Cannot aggregate empty grid list");
    }
    if (trees.size() == 1) {
        // A single tree needs no counts because aggregate_bagged takes it as it is.
        return {};
    }
    // Every aligned copy shares the union grid, so the first one's splits stand for all of them.
    return combine_grids(trees).front().splits;
}

GridTensor aggregate_from_counts(const std::vector<GridTensor>& trees, const IntervalCounts& counts,
                                 double trim_percentage) {
    return aggregate_bagged(
        trees,
        [&](const std::vector<std::vector<double>>& splits) {
            require_counts_fit(splits, counts);
            return counts;
        },
        trim_percentage);
}

}  // namespace zun
