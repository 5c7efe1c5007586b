#pragma once
// Every row's interval on every stage of a model, from one search per row and
// feature. The thresholds of all stages on a feature, merged, cut its axis
// into the finest intervals; a row's place among them (its code) fixes its
// interval on each stage, so a stage reads the interval from a small table
// instead of searching its thresholds once per row.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "grid_tensor.hpp"
#include "matrix_view.hpp"
#include "stage_predictor.hpp"

namespace zun::analysis {

class IntervalCodes {
public:
    // x must outlive the codes. Precondition: every stage's combined grid
    // tensor has at least x.cols() features.
    IntervalCodes(std::span<const StagePredictor> stages, const MatrixView& x);

    // The interval of every row on feature j of `grid_tensor`, clamped to
    // its last backbone value as the stage evaluation does: equal to
    // min(interval_of(splits[j], x(i, j)), last) row by row. `out` holds
    // x.rows() entries. Precondition: stage_evaluation_problem(grid_tensor,
    // j + 1) is nullopt.
    void intervals(const GridTensor& grid_tensor, std::size_t j, std::span<std::uint32_t> out) const;

private:
    MatrixView x_;
    // Per feature: the distinct thresholds of the stages, ascending, and
    // per row how many of them its value reaches (0 for NaN).
    std::vector<std::vector<double>> merged_;
    std::vector<std::vector<std::uint32_t>> codes_;
};

}  // namespace zun::analysis
