/*
 * Fits one stage tree on one part of the training rows. It gives the part's own sort order or
 * bins, weights and seeded generator to fit_grid_tensor, with the regularisation scaled to the
 * part's share of the rows or of their weight.
 */
#include "stage_predictor/part_tree.hpp"

#include "random.hpp"

namespace zun {

FitOutput fit_part_tree(const RowPart& part, const VectorView& target, const GridTensorParams& params,
                        std::uint64_t seed, std::size_t all_rows, double all_weight) {
    Rng rng(seed);
    const SampleWeights weights = part.sample_weights();
    // An unweighted part is scaled by its row count. So is a part holding every row, which
    // params_for_part leaves unscaled even when weighted.
    if (weights.empty() || part.size() == all_rows) {
        return fit_grid_tensor(part.x(), target, params_for_part(params, part.size(), all_rows), rng, part.sorted(),
                               part.binned(), weights);
    }
    return fit_grid_tensor(part.x(), target, params_for_share(params, part.total_weight() / all_weight), rng,
                           part.sorted(), part.binned(), weights);
}

}  // namespace zun
