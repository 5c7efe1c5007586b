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

    const MatrixView& x() const { return x_; }
    // How many of the merged thresholds of feature j row i's value reaches (0 for NaN).
    std::uint32_t code(std::size_t i, std::size_t j) const { return codes_[i * x_.cols() + j]; }
    // From a code of feature j to the interval of `grid_tensor` clamped to
    // its last backbone value; empty when its thresholds are not ascending
    // (a stored record may hold such), which are searched row by row.
    std::vector<std::uint32_t> table(const GridTensor& grid_tensor, std::size_t j) const;

private:
    MatrixView x_;
    // Per feature: the distinct thresholds of the stages, ascending.
    std::vector<std::vector<double>> merged_;
    // Row-major, rows x features: a row's codes are read together.
    std::vector<std::uint32_t> codes_;
};

// One stage's interval of every row and feature, as the stage evaluation
// finds it: min(interval_of(splits[j], x(i, j)), last backbone index).
// Precondition: stage_evaluation_problem(grid_tensor, x.cols()) is nullopt.
class StageIntervals {
public:
    StageIntervals(const IntervalCodes& codes, const GridTensor& grid_tensor);

    // No call on any path: a call in the caller's loop over the features
    // would keep its running products out of registers.
    std::uint32_t operator()(std::size_t i, std::size_t j) const {
        const std::vector<std::uint32_t>& table = tables_[j];
        return table.empty() ? searched_[j][i] : table[codes_.code(i, j)];
    }

private:
    const IntervalCodes& codes_;
    std::vector<std::vector<std::uint32_t>> tables_;
    // Per feature whose thresholds have no table: every row's interval.
    std::vector<std::vector<std::uint32_t>> searched_;
};

}  // namespace zun::analysis
