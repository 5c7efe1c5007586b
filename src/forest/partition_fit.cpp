/*
 * Holds one part of the training rows for a boosted fit that an outside driver steps through each
 * epoch. The constructor copies the part's x, y and validation rows into owned buffers and builds
 * its row part, design factor and validation score over views of those buffers. For each stage,
 * fit_tree grows a tree on the current residuals, append_stage adds the combined stage's f+ and
 * -f- columns to the design and validation columns, and apply_weights rebuilds the residuals from
 * the solved weights. Residuals start equal to y, so the first stage fits the targets themselves.
 */
#include "forest/partition_fit.hpp"

#include <cmath>

#include <fmt/format.h>

#include "checked_size.hpp"
#include "error.hpp"
#include "stage_predictor.hpp"
#include "stage_predictor/part_tree.hpp"

namespace zun {
namespace {

std::vector<double> row_major_copy(const MatrixView& x) {
    std::vector<double> values(checked_count({x.rows(), x.cols()}, "a partition's rows"));
    for (std::size_t i = 0; i < x.rows(); ++i) {
        for (std::size_t j = 0; j < x.cols(); ++j) {
            // Row-major layout: element (i, j) lands at i * cols + j, so with 3 columns, row 2,
            // column 1 is index 7.
            values[i * x.cols() + j] = x(i, j);
        }
    }
    return values;
}

std::vector<double> checked_targets(const MatrixView& x, const VectorView& y) {
    // An empty part or a y of another length is rejected before anything is copied. A non-finite
    // target is rejected with its index, so NaN is allowed only in x.
    if (x.rows() == 0 || x.rows() != y.size()) {
        throw FitError(fmt::format("a partition needs as many targets as rows and at least one row; got {} rows "
                                   "and {} targets",
                                   x.rows(), y.size()));
    }
    std::vector<double> values(y.size());
    for (std::size_t i = 0; i < y.size(); ++i) {
        if (!std::isfinite(y[i])) {
            throw FitError(fmt::format("a partition's y holds {} at index {}; targets must be finite", y[i], i));
        }
        values[i] = y[i];
    }
    return values;
}

VectorView view_of(const std::vector<double>& values) { return VectorView::contiguous(values.data(), values.size()); }

// In row order from 0.0, as the one-process fit sums each part.
double sum_of_squares(const std::vector<double>& values) {
    double sum = 0.0;
    for (const double v : values) {
        sum += v * v;
    }
    return sum;
}

}  // namespace

// Members are initialised in declaration order, so y_ is filled before residuals_ copies it and
// x_values_ before part_ views it. Reordering the fields in the class would leave these built from
// unset members.
PartitionFit::PartitionFit(const MatrixView& x, const VectorView& y, std::optional<std::uint32_t> max_bins,
                           std::optional<ValidationRows> validation)
    : x_values_(row_major_copy(x)),
      y_(checked_targets(x, y)),
      residuals_(y_),
      part_(MatrixView::contiguous(x_values_.data(), x.rows(), x.cols()), max_bins),
      design_(view_of(y_)) {
    // The validation rows are copied into owned buffers before ValidationScore gets views of them.
    // No row weights are passed here.
    if (validation) {
        x_valid_values_.resize(checked_count({validation->x.rows(), validation->x.cols()}, "validation rows"));
        for (std::size_t i = 0; i < validation->x.rows(); ++i) {
            for (std::size_t j = 0; j < validation->x.cols(); ++j) {
                x_valid_values_[i * validation->x.cols() + j] = validation->x(i, j);
            }
        }
        y_valid_.resize(validation->y.size());
        for (std::size_t i = 0; i < y_valid_.size(); ++i) {
            y_valid_[i] = validation->y[i];
        }
        validation_.emplace(
            MatrixView::contiguous(x_valid_values_.data(), validation->x.rows(), validation->x.cols()),
            view_of(y_valid_), x.cols());
    }
}

GridTensor PartitionFit::fit_tree(const GridTensorParams& params, std::uint64_t seed, std::size_t all_rows) const {
    // A part cannot hold more rows than the whole fit. all_rows sets the part's share, for example
    // 250 of 1000 rows.
    if (all_rows < rows()) {
        throw FitError(fmt::format("a partition of {} rows cannot be a share of {} rows", rows(), all_rows));
    }
    return fit_part_tree(part_, view_of(residuals_), params, seed, all_rows).grid_tensor;
}

IntervalCounts PartitionFit::count_intervals(const std::vector<std::vector<double>>& splits) const {
    if (splits.size() > cols()) {
        throw FitError(fmt::format("split lists for {} features on a partition of {} columns", splits.size(), cols()));
    }
    return part_.count_intervals(splits);
}

PartStageSums PartitionFit::append_stage(const GridTensor& combined) {
    // The combined tree is checked against the part's column count before any column is computed.
    if (const auto problem = stage_evaluation_problem(combined, cols())) {
        throw FitError(*problem);
    }
    Components components = compute_f_plus_minus(combined, part_.x());
    // The squares are summed before the sign flip, which leaves them unchanged. Appending f+ and
    // then -f- matches the column order ValidationScore uses, so one weight vector indexes both
    // alike.
    PartStageSums sums;
    sums.f_plus_squares = sum_of_squares(components.f_plus);
    sums.f_minus_squares = sum_of_squares(components.f_minus);
    for (double& value : components.f_minus) {
        value = -value;
    }
    const std::vector<std::vector<double>> columns = {std::move(components.f_plus), std::move(components.f_minus)};
    design_.append_columns(columns);
    if (validation_) {
        validation_->append_stage(combined);
    }
    ++stages_;
    // The factor is copied out after the append, so it already includes this stage's two columns.
    sums.factor = design_.factor();
    return sums;
}

PartWeightSums PartitionFit::apply_weights(std::span<const double> weights) {
    // The design gains two columns per appended stage, so a call needs 2 * stages() weights.
    if (weights.size() != design_.cols()) {
        throw FitError(fmt::format("{} weights for a partition design of {} columns", weights.size(), design_.cols()));
    }
    const std::vector<double> prediction = design_.multiply(weights);
    // Residuals are recomputed from y rather than updated in place, so each call fully replaces
    // the effect of the previous weights.
    for (std::size_t i = 0; i < residuals_.size(); ++i) {
        residuals_[i] = y_[i] - prediction[i];
    }
    PartWeightSums sums;
    sums.residual_squares = sum_of_squares(residuals_);
    if (validation_) {
        sums.validation_error = validation_->error(weights);
    }
    return sums;
}

}  // namespace zun
