/*
 * Builds the least-squares design of the epoch scalings as one growing factor per row part. Each
 * part's rows, targets included, are gathered in that part's order and scaled by the roots of
 * their sample weights. append_stage adds each stage's f+ and -f- columns to every part, solve
 * stacks the parts' factors in part order and solves them, and multiply turns weights back into
 * predictions over all training rows in row order. The TreeRows reference is kept, so every call
 * reads the same parts.
 */
#include "forest/scaling_design.hpp"

#include <utility>

#include "parallel.hpp"

namespace zun {
namespace {

VectorView view_of(const std::vector<double>& values) { return VectorView::contiguous(values.data(), values.size()); }

// Weighted least squares is plain least squares on rows each multiplied by
// the root of its weight.
void scale_rows(std::vector<double>& values, std::span<const double> roots) {
    for (std::size_t i = 0; i < roots.size(); ++i) {
        values[i] *= roots[i];
    }
}

}  // namespace

ScalingDesign::ScalingDesign(const VectorView& y, const TreeRows& rows) : rows_(rows), row_count_(y.size()) {
    parts_.reserve(rows.count());
    for (std::size_t p = 0; p < rows.count(); ++p) {
        // Each part's targets are gathered and weighted exactly like its design columns, so its
        // factor solves the weighted problem.
        std::vector<double> part_y = rows.part(p).gather(y);
        scale_rows(part_y, rows.part(p).sample_weights().roots);
        parts_.emplace_back(view_of(part_y));
    }
}

void ScalingDesign::append_stage(const Components& components) {
    const VectorView plus = view_of(components.f_plus);
    // -f- is formed once over all rows, and then each part gathers its own slice of both columns.
    std::vector<double> negated(components.f_minus.size());
    for (std::size_t i = 0; i < negated.size(); ++i) {
        negated[i] = -components.f_minus[i];
    }
    const VectorView minus = view_of(negated);
    // Each part's factor is its own: they grow side by side.
    parallel_map<bool>(parts_.size(), [&](std::size_t p) {
        const RowPart& part = rows_.part(p);
        std::vector<std::vector<double>> columns = {part.gather(plus), part.gather(minus)};
        for (std::vector<double>& column : columns) {
            scale_rows(column, part.sample_weights().roots);
        }
        parts_[p].append_columns(columns);
        return true;
    });
}

std::optional<EpochScaling> ScalingDesign::solve(double ridge) const {
    // With a single part, its factor is solved directly without a stacking step.
    if (parts_.size() == 1) {
        return solve_epoch_scaling(parts_.front().factor(), row_count_, ridge);
    }
    std::vector<TriangularFactor> factors;
    factors.reserve(parts_.size());
    for (const DesignQr& part : parts_) {
        factors.push_back(part.factor());
    }
    return solve_epoch_scaling(stack_factors(factors), row_count_, ridge);
}

std::vector<double> ScalingDesign::multiply(std::span<const double> w) const {
    // The rows of a weighted design carry the roots of their weights: taken off again.
    const auto part_product = [&](std::size_t p) {
        std::vector<double> product = parts_[p].multiply(w);
        const std::span<const double> roots = rows_.part(p).sample_weights().roots;
        for (std::size_t i = 0; i < roots.size(); ++i) {
            product[i] /= roots[i];
        }
        return product;
    };
    // A whole TreeRows has one part covering every row in order, so its product is already in row
    // order. Otherwise each part's product is scattered back to that part's row indices.
    if (rows_.whole()) {
        return part_product(0);
    }
    const std::vector<std::vector<double>> products = parallel_map<std::vector<double>>(parts_.size(), part_product);
    std::vector<double> product(row_count_);
    for (std::size_t p = 0; p < parts_.size(); ++p) {
        const std::vector<std::size_t>& rows = rows_.part(p).rows();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            product[rows[i]] = products[p][i];
        }
    }
    return product;
}

}  // namespace zun
