#include "stage_predictor/part_tree.hpp"

#include "random.hpp"

namespace zun {

FitOutput fit_part_tree(const RowPart& part, const VectorView& target, const GridTensorParams& params,
                        std::uint64_t seed, std::size_t all_rows) {
    Rng rng(seed);
    return fit_grid_tensor(part.x(), target, params_for_part(params, part.size(), all_rows), rng, part.sorted(),
                           part.binned());
}

}  // namespace zun
