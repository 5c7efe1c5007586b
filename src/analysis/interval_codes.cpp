#include "analysis/interval_codes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "parallel.hpp"

namespace zun::analysis {
namespace {

// Only ascending thresholds without NaN are a subset of the merged cut that
// a code maps exactly; a stored record may hold others, searched row by row.
bool ascending(const std::vector<double>& splits) {
    return std::none_of(splits.begin(), splits.end(), [](double s) { return std::isnan(s); }) &&
           std::adjacent_find(splits.begin(), splits.end(), [](double a, double b) { return !(a < b); }) ==
               splits.end();
}

std::vector<double> merged_thresholds(std::span<const StagePredictor> stages, std::size_t j) {
    std::vector<double> merged;
    for (const StagePredictor& stage : stages) {
        const std::vector<double>& splits = stage.primary_grid_tensor.splits[j];
        if (ascending(splits)) {
            merged.insert(merged.end(), splits.begin(), splits.end());
        }
    }
    std::sort(merged.begin(), merged.end());
    // -0.0 and 0.0 compare equal, so either stands for both.
    merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
    return merged;
}

}  // namespace

IntervalCodes::IntervalCodes(std::span<const StagePredictor> stages, const MatrixView& x)
    : x_(x), merged_(x.cols()), codes_(x.cols(), std::vector<std::uint32_t>(x.rows())) {
    for (std::size_t j = 0; j < x.cols(); ++j) {
        merged_[j] = merged_thresholds(stages, j);
    }
    parallel_for_blocks(x.rows(), prediction_block_rows, [&](std::size_t begin, std::size_t end) {
        for (std::size_t j = 0; j < x.cols(); ++j) {
            for (std::size_t i = begin; i < end; ++i) {
                codes_[j][i] = static_cast<std::uint32_t>(interval_of(merged_[j], x(i, j)));
            }
        }
    });
}

void IntervalCodes::intervals(const GridTensor& grid_tensor, std::size_t j, std::span<std::uint32_t> out) const {
    const std::vector<double>& splits = grid_tensor.splits[j];
    const std::size_t last = grid_tensor.backbone_values[j].size() - 1;
    if (!ascending(splits)) {
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] = static_cast<std::uint32_t>(std::min(interval_of(splits, x_(i, j)), last));
        }
        return;
    }
    // Code 0 holds NaN and the values below every threshold, code u >= 1 the
    // values from merged[u - 1] up to the next merged threshold: no threshold
    // of this stage lies strictly between, so each code has one interval.
    const std::vector<double>& merged = merged_[j];
    std::vector<std::uint32_t> table(merged.size() + 1);
    table[0] = static_cast<std::uint32_t>(
        std::min(interval_of(splits, std::numeric_limits<double>::quiet_NaN()), last));
    for (std::size_t u = 1; u < table.size(); ++u) {
        table[u] = static_cast<std::uint32_t>(std::min(interval_of(splits, merged[u - 1]), last));
    }
    const std::vector<std::uint32_t>& codes = codes_[j];
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = table[codes[i]];
    }
}

}  // namespace zun::analysis
