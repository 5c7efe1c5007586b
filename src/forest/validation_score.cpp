/*
 * Scores held-out rows after each epoch. The constructor checks the rows, append_stage evaluates
 * each stage's f+ and -f- on them as two more columns, and error combines those columns with the
 * solved weights into a mean squared error, weighted when row weights were given. x, y and the
 * weights are kept as the views passed in, so their owner must keep them alive.
 */
#include "forest/validation_score.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "error.hpp"
#include "stage_predictor.hpp"

namespace zun {

ValidationScore::ValidationScore(const MatrixView& x, const VectorView& y, std::size_t features,
                                 std::span<const double> weights)
    : x_(x), y_(y), row_weights_(weights) {
    // The column count must match training, and there must be one finite target per row and at
    // least two rows. NaN stays allowed in x.
    if (x.cols() != features) {
        throw FitError(fmt::format("x_valid has {} columns but x has {}", x.cols(), features));
    }
    if (x.rows() != y.size()) {
        throw FitError(fmt::format("x_valid has {} rows but y_valid has {} entries", x.rows(), y.size()));
    }
    if (x.rows() < 2) {
        throw FitError(fmt::format("the validation rows must be at least 2, got {}", x.rows()));
    }
    for (std::size_t i = 0; i < x.rows(); ++i) {
        if (!std::isfinite(y[i])) {
            throw FitError(fmt::format("y_valid has {} at index {}; validation targets must be finite", y[i], i));
        }
    }
}

void ValidationScore::append_stage(const GridTensor& combined) {
    Components components = compute_f_plus_minus(combined, x_);
    // f+ is followed by -f-, the same column order the training design uses.
    for (double& value : components.f_minus) {
        value = -value;
    }
    columns_.push_back(std::move(components.f_plus));
    columns_.push_back(std::move(components.f_minus));
}

double ValidationScore::error(std::span<const double> weights) const {
    // Each appended stage adds two columns, so a call needs 2 * stages weights.
    if (weights.size() != columns_.size()) {
        throw InternalError(
            fmt::format("validation score: {} weights for {} columns", weights.size(), columns_.size()));
    }
    // Blocks of rows, each column in turn within a block: every row still
    // adds its columns in order, while the columns are read as streams.
    constexpr std::size_t block = 1024;
    std::vector<double> prediction(block);
    double sum = 0.0;
    // Each row still sums its columns in column order. For example, 2500 rows run as blocks of
    // 1024, 1024 and 452.
    for (std::size_t start = 0; start < rows(); start += block) {
        const std::size_t count = std::min(block, rows() - start);
        std::fill(prediction.begin(), prediction.begin() + static_cast<std::ptrdiff_t>(count), 0.0);
        for (std::size_t c = 0; c < columns_.size(); ++c) {
            const double* column = columns_[c].data() + start;
            for (std::size_t i = 0; i < count; ++i) {
                prediction[i] += column[i] * weights[c];
            }
        }
        for (std::size_t i = 0; i < count; ++i) {
            const double residual = y_[start + i] - prediction[i];
            sum += row_weights_.empty() ? residual * residual : row_weights_[start + i] * residual * residual;
        }
    }
    // Weighted mean: weights {1, 3} with residuals {2, 1} give (4 + 3) / 4 = 1.75.
    if (row_weights_.empty()) {
        return sum / static_cast<double>(rows());
    }
    double total = 0.0;
    for (const double w : row_weights_) {
        total += w;
    }
    return sum / total;
}

}  // namespace zun
