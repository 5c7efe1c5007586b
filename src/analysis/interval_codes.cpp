#include "analysis/interval_codes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "analysis/stage_factors.hpp"
#include "parallel.hpp"

namespace zun::analysis {
namespace {

// Only ascending thresholds without NaN are a subset of the merged cut that
// a code maps exactly.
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
    : x_(x), merged_(x.cols()), codes_(x.rows() * x.cols()) {
    for (std::size_t j = 0; j < x.cols(); ++j) {
        merged_[j] = merged_thresholds(stages, j);
    }
    parallel_for_blocks(x.rows(), prediction_block_rows, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            for (std::size_t j = 0; j < x.cols(); ++j) {
                codes_[i * x.cols() + j] = static_cast<std::uint32_t>(interval_of(merged_[j], x(i, j)));
            }
        }
    });
}

std::vector<std::uint32_t> IntervalCodes::table(const GridTensor& grid_tensor, std::size_t j) const {
    const std::vector<double>& splits = grid_tensor.splits[j];
    if (!ascending(splits)) {
        return {};
    }
    // Code 0 holds NaN and the values below every threshold, code u >= 1 the
    // values from merged[u - 1] up to the next merged threshold: no threshold
    // of this stage lies strictly between, so each code has one interval.
    const std::vector<double>& merged = merged_[j];
    std::vector<std::uint32_t> table(merged.size() + 1);
    table[0] = static_cast<std::uint32_t>(clamped_interval(grid_tensor, j, std::numeric_limits<double>::quiet_NaN()));
    for (std::size_t u = 1; u < table.size(); ++u) {
        table[u] = static_cast<std::uint32_t>(clamped_interval(grid_tensor, j, merged[u - 1]));
    }
    return table;
}

StageIntervals::StageIntervals(const IntervalCodes& codes, const GridTensor& grid_tensor)
    : codes_(codes), tables_(codes.x().cols()), searched_(codes.x().cols()) {
    const MatrixView& x = codes.x();
    for (std::size_t j = 0; j < tables_.size(); ++j) {
        tables_[j] = codes.table(grid_tensor, j);
        if (tables_[j].empty()) {
            searched_[j].resize(x.rows());
            for (std::size_t i = 0; i < x.rows(); ++i) {
                searched_[j][i] = static_cast<std::uint32_t>(clamped_interval(grid_tensor, j, x(i, j)));
            }
        }
    }
}

}  // namespace zun::analysis
