#pragma once
// One tree of a stage fitted on one part of the training rows: the same
// steps whether the part sits beside the others in one process or alone on
// another machine, so both give the same tree.
#include <cstddef>
#include <cstdint>

#include "grid_tensor/fit.hpp"
#include "grid_tensor/params.hpp"
#include "matrix_view.hpp"
#include "stage_predictor/tree_rows.hpp"

namespace zun {

// The tree on `part`'s rows and `target` (the part's residuals, in its row
// order) with its own generator seeded from `seed`; the ridge and penalties
// weighed by the part's share of `all_rows` training rows, or, for a part
// with weights, by its share of `all_weight`, the weight of all rows.
FitOutput fit_part_tree(const RowPart& part, const VectorView& target, const GridTensorParams& params,
                        std::uint64_t seed, std::size_t all_rows, double all_weight = 0.0);

}  // namespace zun
