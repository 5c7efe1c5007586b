/*
 * Checks that a ScalingDesign over weighted TreeRows solves one stage's weighted least squares.
 * The columns are f+ and -f-, and the result is compared with a direct solve of the 2×2 normal
 * equations, once over whole rows and once over three random parts. The test also checks that
 * multiply gives the unweighted design times the weights, and that mean_of_squares is the weighted
 * mean.
 */
#include "forest/scaling_design.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <optional>
#include <vector>

#include "stage_predictor/tree_rows.hpp"

namespace zun {
namespace {

// Rows with two design columns f+ and -f- and a target, and a weight per row.
struct WeightedProblem {
    std::vector<double> x;  // one column, only for the rows' sort
    std::vector<double> y;
    std::vector<double> weights;
    Components components;
};

WeightedProblem weighted_problem(std::size_t rows) {
    WeightedProblem p;
    for (std::size_t i = 0; i < rows; ++i) {
        // t runs over [0, 1). Weights cycle 0.25, 1.25, 2.25, 3.25 and 4.25, all positive.
        const double t = static_cast<double>(i) / static_cast<double>(rows);
        p.x.push_back(t);
        p.components.f_plus.push_back(1.0 + t * t);
        p.components.f_minus.push_back(0.5 + std::sin(3.0 * t));
        p.y.push_back(std::cos(5.0 * t) + t);
        p.weights.push_back(0.25 + static_cast<double>(i % 5));
    }
    return p;
}

// The weighted normal equations of the two columns, solved directly.
std::vector<double> direct_weighted_solution(const WeightedProblem& p) {
    double aa = 0.0, ab = 0.0, bb = 0.0, ay = 0.0, by = 0.0;
    for (std::size_t i = 0; i < p.y.size(); ++i) {
        const double a = p.components.f_plus[i];
        // The second column is minus f_minus, so weights[1] multiplies -f_minus, as the product
        // check below expects.
        const double b = -p.components.f_minus[i];
        const double w = p.weights[i];
        aa += w * a * a;
        ab += w * a * b;
        bb += w * b * b;
        ay += w * a * p.y[i];
        by += w * b * p.y[i];
    }
    // Cramer's rule on [[aa, ab], [ab, bb]] times the two weights equals [ay, by].
    const double det = aa * bb - ab * ab;
    return {(bb * ay - ab * by) / det, (aa * by - ab * ay) / det};
}

struct Layout {
    const char* name;
    std::size_t parts;
};

class WeightedScaling : public ::testing::TestWithParam<Layout> {};

TEST_P(WeightedScaling, SolvesTheWeightedLeastSquaresAndPredictsUnweightedRows) {
    const std::size_t rows = 60;
    const WeightedProblem p = weighted_problem(rows);
    const MatrixView x = MatrixView::contiguous(p.x.data(), rows, 1);
    const VectorView y = VectorView::contiguous(p.y.data(), rows);
    std::optional<TreeRows> tree_rows;
    // Either the rows stay whole, or random_row_parts splits them into the given number of parts.
    if (GetParam().parts == 1) {
        tree_rows.emplace(x, std::nullopt, p.weights);
    } else {
        tree_rows.emplace(x, random_row_parts(rows, GetParam().parts, 9), std::nullopt, p.weights);
    }
    // Build the design, append the stage's components, then solve.
    ScalingDesign design(y, *tree_rows);
    design.append_stage(p.components);
    const std::optional<EpochScaling> scaling = design.solve();
    ASSERT_TRUE(scaling.has_value());
    const std::vector<double> expected = direct_weighted_solution(p);
    ASSERT_EQ(scaling->weights.size(), 2U);
    EXPECT_NEAR(scaling->weights[0], expected[0], 1e-10);
    EXPECT_NEAR(scaling->weights[1], expected[1], 1e-10);
    // The product is the design's own rows times the weights, without the roots.
    const std::vector<double> product = design.multiply(scaling->weights);
    for (std::size_t i = 0; i < rows; ++i) {
        const double own = p.components.f_plus[i] * scaling->weights[0] - p.components.f_minus[i] * scaling->weights[1];
        EXPECT_NEAR(product[i], own, 1e-12) << "row " << i;
    }
    // The weighted mean of squares of the tree rows.
    double squares = 0.0;
    double total = 0.0;
    for (std::size_t i = 0; i < rows; ++i) {
        squares += p.weights[i] * p.y[i] * p.y[i];
        total += p.weights[i];
    }
    // The tree rows alone must give the weighted mean of y².
    EXPECT_NEAR(tree_rows->mean_of_squares(p.y), squares / total, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Table, WeightedScaling, ::testing::Values(Layout{"whole", 1}, Layout{"three_parts", 3}),
                         [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zun
