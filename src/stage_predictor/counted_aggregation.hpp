#pragma once
// The combination of a stage's trees in two halves, for trees whose rows lie
// in parts held apart: first the union grid the rows must be counted on,
// then the aggregation from the counts, which the parts add up.
#include <vector>

#include "grid_tensor.hpp"
#include "stage_predictor/combine_grids.hpp"

namespace zun {

// Per feature, the union of the trees' split points: what aggregate_bagged
// counts the rows on. Empty for a single tree, which is taken as it is.
// Fails with "Cannot aggregate empty grid list" for no trees.
std::vector<std::vector<double>> stage_union_splits(const std::vector<GridTensor>& trees);

// aggregate_bagged with the rows per union interval given: `counts` must
// have one list per feature of stage_union_splits(trees), one more entry
// than that feature's splits (FitError naming the first mismatch).
GridTensor aggregate_from_counts(const std::vector<GridTensor>& trees, const IntervalCounts& counts,
                                 double trim_percentage);

}  // namespace zun
