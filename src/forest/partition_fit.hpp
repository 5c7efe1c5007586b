#pragma once
// One part of the training rows in a boosted fit whose parts live apart (a
// partition on one machine of a cluster): its rows with their sort order or
// bin codes, its residuals, its growing factor of the scaling design and its
// validation columns. A driver that holds only small records (trees, interval
// counts, triangular factors, weights) steps it through each epoch; every
// step does on the part's rows what the one-process fit does on the same
// part, in the same order, so the parts' results reduced in part order give
// that fit's model bit for bit.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "forest/design_qr.hpp"
#include "forest/fitter.hpp"
#include "forest/validation_score.hpp"
#include "grid_tensor.hpp"
#include "grid_tensor/params.hpp"
#include "matrix_view.hpp"
#include "stage_predictor/combine_grids.hpp"
#include "stage_predictor/tree_rows.hpp"

namespace zun {

// What appending a stage gives back: the part's design factor and its sums
// of f+^2 and f-^2 over its rows in order.
struct PartStageSums {
    TriangularFactor factor;
    double f_plus_squares = 0.0;
    double f_minus_squares = 0.0;
};

// What applying a solve's weights gives back: the sum of the new squared
// residuals over the part's rows in order, and the mean squared error of its
// validation rows when it has some.
struct PartWeightSums {
    double residual_squares = 0.0;
    std::optional<double> validation_error;
};

class PartitionFit {
public:
    // Copies x, y and the validation rows. At least one row, y one finite
    // value per row (FitError naming the problem otherwise); x may hold NaN,
    // a missing value;
    // validation rows as ValidationScore wants them.
    PartitionFit(const MatrixView& x, const VectorView& y, std::optional<std::uint32_t> max_bins,
                 std::optional<ValidationRows> validation = std::nullopt);
    PartitionFit(const PartitionFit&) = delete;  // views point into the copies
    PartitionFit& operator=(const PartitionFit&) = delete;

    std::size_t rows() const { return y_.size(); }
    std::size_t stages() const { return stages_; }
    const std::vector<double>& x_values() const { return x_values_; }
    std::size_t cols() const { return part_.x().cols(); }
    const std::vector<double>& y() const { return y_; }
    const std::vector<double>& residuals() const { return residuals_; }

    // A tree of the next stage on this part's rows and residuals with its
    // own seed, weighed by the part's share of `all_rows`.
    GridTensor fit_tree(const GridTensorParams& params, std::uint64_t seed, std::size_t all_rows) const;

    // The part's rows in every interval of the split lists (one per feature).
    IntervalCounts count_intervals(const std::vector<std::vector<double>>& splits) const;

    // The next stage's combined grid tensor: its f+ and -f- on the rows join
    // the design factor, and on the validation rows their columns.
    PartStageSums append_stage(const GridTensor& combined);

    // residuals := y - design x w, with one weight per design column.
    PartWeightSums apply_weights(std::span<const double> weights);

private:
    std::vector<double> x_values_;
    std::vector<double> y_;
    std::vector<double> residuals_;
    RowPart part_;
    DesignQr design_;
    std::vector<double> x_valid_values_;
    std::vector<double> y_valid_;
    std::optional<ValidationScore> validation_;
    std::size_t stages_ = 0;
};

}  // namespace zun
