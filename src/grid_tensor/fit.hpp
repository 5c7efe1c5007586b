#pragma once
// The fit of one grid tensor: binning, state, refinement, candidates, then
// split and resplit moves until n_iter net splits, 3 n_iter moves or no
// possible move; finally the identified record and its training error.
#include <memory>
#include <optional>
#include <vector>

#include "grid_tensor.hpp"
#include "grid_tensor/params.hpp"
#include "grid_tensor/refinement.hpp"
#include "grid_tensor/splitting.hpp"
#include "grid_tensor/state.hpp"
#include "matrix_view.hpp"
#include "random.hpp"

namespace zun {

struct FitOutput {
    GridTensor grid_tensor;
    double error = 0.0;  // mean squared residual of grid_tensor on the training data
    std::vector<double> residuals;
    std::vector<double> y_hat;
    bool stopped_early = false;  // a stop of the fit's context cut its moves short
};

// Preconditions: x.rows() == y.size() > 0 (InternalError otherwise); NaN in
// x is a missing value, ordered below every number. Work that depends on x
// alone may be handed in, done once for many fits on the same x: `sorted`,
// each feature's stable ascending order, for an exact fit; `binned`, x
// coded with params.max_bins, for a binned one (the other is then not
// used). The fit is the same either way.
// With `weights` (positive and finite, one per row) every sum of the fit
// weighs each sample by its weight, as that many copies of the row would:
// the statistics, the starting coefficients, the identification's interval
// sums and the reported error (a weighted mean). Counts stay counts of
// samples (min_interval_samples, observation_counts). The Huber refinement
// takes no weights (FitError).
FitOutput fit_grid_tensor(const MatrixView& x, const VectorView& y, const GridTensorParams& params, Rng& rng);
FitOutput fit_grid_tensor(const MatrixView& x, const VectorView& y, const GridTensorParams& params, Rng& rng,
                          std::shared_ptr<const SortedFeatures> sorted,
                          std::shared_ptr<const BinnedFeatures> binned = nullptr, SampleWeights weights = {});

// The steps of fit_grid_tensor, for callers that watch the state between moves.
GridTensorState prepare_fit(const MatrixView& x, const VectorView& y, const GridTensorParams& params,
                            std::shared_ptr<const SortedFeatures> sorted = nullptr,
                            std::shared_ptr<const BinnedFeatures> binned = nullptr, SampleWeights weights = {});
// Proposes and applies one move; returns it, or nullopt when none is possible.
std::optional<FitAction> fit_pass(GridTensorState& state, const GridTensorParams& params,
                                  const RefinementStrategy& strategy, Rng& rng);
// Reads the model out of the state, identifies it and evaluates it on x.
FitOutput finish_fit(const GridTensorState& state);

}  // namespace zun
