/*
 * Tests how rows are split into parts and held for fitting. random_row_parts must put each row in
 * exactly one sorted part of near-equal size, fixed by the seed. TreeRows parts must view and
 * gather their own rows and keep sorted or binned copies, and their interval counts must equal a
 * row-by-row count over the whole matrix. params_for_part must scale the sum-scaled terms by a
 * part's share of rows, and bad partitions must fail with FitError naming the fault.
 */
#include "stage_predictor/tree_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "matrix_view.hpp"
#include "stage_predictor/aggregate_bagged.hpp"

namespace zun {
namespace {

TEST(RandomRowParts, EveryRowLiesInExactlyOnePartOfNearEqualSize) {
    struct Case {
        std::size_t rows;
        std::size_t count;
    };
    // The cases cover one part, one row per part (10 in 10) and uneven splits such as 7 rows in 4,
    // where sizes must be 1 or 2.
    for (const Case c : {Case{10, 1}, Case{10, 3}, Case{10, 10}, Case{1001, 8}, Case{7, 4}}) {
        SCOPED_TRACE(std::to_string(c.rows) + " rows in " + std::to_string(c.count));
        const std::vector<std::vector<std::size_t>> parts = random_row_parts(c.rows, c.count, 5);
        ASSERT_EQ(parts.size(), c.count);
        std::vector<int> seen(c.rows, 0);
        for (const std::vector<std::size_t>& part : parts) {
            EXPECT_TRUE(std::is_sorted(part.begin(), part.end()));
            // For 1001 rows in 8 parts, 1001 / 8 = 125, so each part must hold 125 or 126 rows.
            EXPECT_GE(part.size(), c.rows / c.count);
            EXPECT_LE(part.size(), c.rows / c.count + 1);
            for (const std::size_t row : part) {
                ASSERT_LT(row, c.rows);
                ++seen[row];
            }
        }
        // Each index is below c.rows and the count of entries equal to 1 is c.rows, so every row
        // was seen exactly once.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<std::ptrdiff_t>(c.rows));
    }
}

TEST(RandomRowParts, TheSeedDecidesThePartsAndTheyMixTheRows) {
    // The same seed gives the same parts, and a different seed gives different ones.
    EXPECT_EQ(random_row_parts(500, 4, 9), random_row_parts(500, 4, 9));
    EXPECT_NE(random_row_parts(500, 4, 9), random_row_parts(500, 4, 10));
    // Not runs of consecutive rows: the first part reaches past the first quarter.
    EXPECT_GT(random_row_parts(500, 4, 9).front().back(), 125U);
}

TEST(TreeRows, PartsHoldTheirRowsOfXAndGatherTheirEntries) {
    // Read row-major, row i is (x[2i], x[2i+1]), so row 3 is (3.0, 13.0) and row 1 is (1.0, 11.0).
    const std::vector<double> x = {0.0, 10.0, 1.0, 11.0, 2.0, 12.0, 3.0, 13.0};  // 4 rows, 2 columns
    const MatrixView view = MatrixView::contiguous(x.data(), 4, 2);
    // Part 0 is given unsorted as {3, 1}, and the asserts below show it keeps that order: its row
    // 0 is x row 3 and its gathered target is {103, 101}.
    const TreeRows rows(view, {{3, 1}, {0, 2}}, std::nullopt);
    ASSERT_EQ(rows.count(), 2U);
    EXPECT_FALSE(rows.whole());
    const RowPart& first = rows.part(0);
    ASSERT_EQ(first.size(), 2U);
    EXPECT_EQ(first.x()(0, 0), 3.0);
    EXPECT_EQ(first.x()(1, 1), 11.0);
    // Compared by address: tree 3 is served by the very object that part(1) returns.
    EXPECT_EQ(&rows.part_of_tree(3), &rows.part(1));
    const std::vector<double> target = {100.0, 101.0, 102.0, 103.0};
    EXPECT_EQ(first.gather(VectorView::contiguous(target.data(), 4)), std::vector<double>({103.0, 101.0}));
    // Without max_bins a part keeps only a sorted form; with max_bins 4 it also holds a binned
    // one.
    ASSERT_NE(first.sorted(), nullptr);
    EXPECT_EQ(first.binned(), nullptr);
    EXPECT_NE(TreeRows(view, {{0, 1, 2, 3}}, 4).part(0).binned(), nullptr);
    // The constructor without parts gives a single whole part.
    EXPECT_TRUE(TreeRows(view, std::nullopt).whole());
}

// However a part holds its rows (sorted or binned), its counts are those of
// the rows one by one: a value at a split lies right of it, -0.0 equals 0.0,
// a missing value lies in the first interval.
TEST(TreeRows, IntervalCountsAreThoseOfTheRowsOneByOne) {
    std::vector<double> x;
    for (std::size_t i = 0; i < 40; ++i) {
        // Column 0 cycles through -2 .. 2, eight rows each, so splits {-1, 0.5, 2} give 8 (the
        // -2s), 16 (-1 and 0), 8 (the 1s) and 8 (the 2s, which sit on a split and go right).
        x.push_back(static_cast<double>((i * 7) % 5) - 2.0);  // ties on -2 .. 2
        // Column 1 is all -0.0, 0.0 or 0.5, so against split 0.0 every row falls in the right
        // interval.
        x.push_back(i % 3 == 0 ? -0.0 : (i % 3 == 1 ? 0.0 : 0.5));
        x.push_back(i % 4 == 0 ? std::nan("") : static_cast<double>(i % 5) - 2.0);
    }
    const MatrixView view = MatrixView::contiguous(x.data(), 40, 3);
    const std::vector<std::vector<double>> splits = {{-1.0, 0.5, 2.0}, {0.0}, {-1.0, 0.5}};
    // count_rows over the whole view is the row-by-row reference that each storage form must
    // match.
    const IntervalCounts expected = count_rows(splits, view);
    ASSERT_EQ(expected[0], std::vector<std::uint64_t>({8, 16, 8, 8}));
    ASSERT_EQ(expected[1], std::vector<std::uint64_t>({0, 40}));
    // 10 missing values and 6 values of -2 below -1.
    ASSERT_EQ(expected[2], std::vector<std::uint64_t>({16, 12, 12}));
    // Even rows go to part 0 and odd rows to part 1.
    std::vector<std::vector<std::size_t>> halves(2);
    for (std::size_t i = 0; i < 40; ++i) {
        halves[i % 2].push_back(i);
    }
    for (const std::optional<std::uint32_t> max_bins : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{4}}) {
        SCOPED_TRACE(max_bins ? "binned" : "sorted");
        EXPECT_EQ(TreeRows(view, max_bins).count_intervals(splits), expected);
        EXPECT_EQ(TreeRows(view, halves, max_bins).count_intervals(splits), expected);
    }
}

TEST(ParamsForPart, SumScaledTermsFollowThePartsShareAndCountsStay) {
    GridTensorParams params;
    params.n_iter = 7;
    // At a share of 25/100 = 0.25, the fourth field 2.0 becomes 0.5, alpha 4.0 becomes 1.0,
    // tilt_tau 0.2 becomes 0.05 and tilt_rho 1.0 becomes 0.25. n_iter and the other TopKSplits
    // fields stay as they are.
    params.split_strategy_params = TopKSplits{5, false, 3, 2.0, 0.5};
    params.refinement_strategy_params.alpha = 4.0;
    params.refinement_strategy_params.tilt_tau = 0.2;
    params.refinement_strategy_params.tilt_rho = 1.0;
    // A part holding all 100 rows leaves the params unchanged.
    EXPECT_EQ(params_for_part(params, 100, 100), params);

    GridTensorParams expected = params;
    expected.split_strategy_params = TopKSplits{5, false, 3, 0.5, 0.5};
    expected.refinement_strategy_params.alpha = 1.0;
    expected.refinement_strategy_params.tilt_tau = 0.05;
    expected.refinement_strategy_params.tilt_rho = 0.25;
    EXPECT_EQ(params_for_part(params, 25, 100), expected);
}

TEST(TreeRows, PartsThatDoNotPartitionTheRowsAreRefused) {
    const std::vector<double> x(6, 1.0);
    const MatrixView view = MatrixView::contiguous(x.data(), 3, 2);
    struct Case {
        const char* name;
        std::vector<std::vector<std::size_t>> parts;
        std::string message;
    };
    const Case cases[] = {
        {"no part", {}, "at least one part"},
        {"an empty part", {{0, 1, 2}, {}}, "part 1 holds no row"},
        {"a row beyond x", {{0, 1}, {2, 3}}, "part 1 names row 3 of a matrix of 3 rows"},
        {"a row twice", {{0, 1}, {1, 2}}, "row 1 lies in more than one part"},
        {"a row left out", {{0}, {2}}, "row 1 lies in no part"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            TreeRows(view, c.parts, std::nullopt);
            ADD_FAILURE() << "no error";
        } catch (const FitError& error) {
            // Only a substring of the message is required, so extra text around it is allowed.
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

}  // namespace
}  // namespace zun
