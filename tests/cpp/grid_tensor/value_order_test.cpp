/*
 * Checks the value-ordering helpers against reference behaviour. order_key must turn each double
 * into a key whose comparison follows numeric order, with the two zeros sharing one key and every
 * NaN sharing one key below -inf. sort_by_value must give the same order as a stable comparison
 * sort built here, and each value must travel with its index unchanged. sorted_values must give,
 * bit for bit, the values of the pairs that sorted_column returns for the same column.
 */
#include "grid_tensor/value_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace zun {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// The smallest positive subnormal, so -kDenormal and kDenormal are the numbers closest to the
// zeros and must still get keys apart from them.
constexpr double kDenormal = std::numeric_limits<double>::denorm_min();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// A NaN with the sign bit and a payload: every NaN is one missing value.
const double kOddNaN = std::bit_cast<double>(std::uint64_t{0xfff8'0000'0000'1234});

TEST(OrderKeyTest, OrdersLikeTheValuesAndJoinsTheTwoZeros) {
    // Strictly ascending values. 1.0 + 2e-16 rounds to the double just above 1.0, so adjacent
    // doubles must get distinct keys.
    const std::vector<double> ascending = {-kInf, -1e300, -2.5, -1.0, -kDenormal, 0.0,
                                           kDenormal, 1e-300, 1.0, 1.0 + 1e-16 * 2, 3e300, kInf};
    for (std::size_t i = 1; i < ascending.size(); ++i) {
        // Requiring strict less-than for each adjacent pair proves the key is strictly increasing
        // over the whole list.
        EXPECT_LT(order_key(ascending[i - 1]), order_key(ascending[i])) << ascending[i - 1] << " " << ascending[i];
    }
    // -0.0 and 0.0 must share a key even though their bit patterns differ.
    EXPECT_EQ(order_key(-0.0), order_key(0.0));
    EXPECT_LT(order_key(kNaN), order_key(-kInf));
    // NaNs with different sign bits and payloads must collapse to one key.
    EXPECT_EQ(order_key(kNaN), order_key(kOddNaN));
}

// The stable order of std::stable_sort by value, NaN before every number,
// for comparison.
std::vector<std::size_t> stable_order(const std::vector<double>& values) {
    std::vector<std::size_t> order(values.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // A NaN sorts before any number. Two NaNs compare false both ways, and so do -0.0 and 0.0, so
    // equal values keep their input order under std::stable_sort.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return (std::isnan(values[a]) && !std::isnan(values[b])) || values[a] < values[b];
    });
    return order;
}

TEST(SortByValueTest, SameOrderAsAStableComparisonSort) {
    // The fixed seed keeps the random cases the same on every run.
    std::mt19937_64 rng(3);
    std::normal_distribution<double> normal(0.0, 1.0);
    const auto draws = [&](std::size_t n, double grid) {
        std::vector<double> values(n);
        for (double& v : values) {
            // When grid > 0, draws are rounded to multiples of 1/grid, which gives many ties (grid
            // 2 gives steps of 0.5). Grid 0 keeps the raw continuous draws.
            v = grid > 0 ? std::round(normal(rng) * grid) / grid : normal(rng);
        }
        return values;
    };
    struct Case {
        std::string name;
        std::vector<double> values;
    };
    // The list repeats 0.0, -0.0 and kInf, so specials also test ties among the zeros and the
    // infinities.
    std::vector<double> specials = {0.0, -0.0, kInf, -kInf, kDenormal, -kDenormal, 1.0, -1.0, 0.0, -0.0, kInf};
    const std::vector<Case> cases = {
        {"empty", {}},
        {"one", {4.0}},
        {"signed zeros and extremes", specials},
        {"distinct", draws(1000, 0)},
        {"many ties", draws(1000, 2)},
        {"all equal", std::vector<double>(50, -3.0)},
        {"missing among specials", {2.0, kNaN, -kInf, kOddNaN, 0.0, kNaN, -0.0, kInf}},
        {"only missing", {kNaN, kOddNaN, kNaN}},
    };
    for (const Case& c : cases) {
        std::vector<ValueIndex> items(c.values.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            // Each item pairs a value with its input position, so the sorted order can be read
            // back from the indices.
            items[i] = {c.values[i], i};
        }
        sort_by_value(items);
        std::vector<std::size_t> order;
        for (const ValueIndex& item : items) {
            order.push_back(item.index);
            // Comparing bit patterns checks that each zero keeps its sign and each NaN keeps its
            // payload next to its index.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(item.value), std::bit_cast<std::uint64_t>(c.values[item.index]))
                << c.name;
        }
        EXPECT_EQ(order, stable_order(c.values)) << c.name;
    }
}

// Values only must give the pairs' values bit for bit: the sign of each zero
// too, which the keys do not tell apart.
TEST(SortedValuesTest, BitForBitTheValuesOfTheSortedPairs) {
    std::mt19937_64 rng(5);
    std::uniform_int_distribution<int> pick(0, 3);
    std::vector<double> zeros_among_values(5000);
    for (double& v : zeros_among_values) {
        const double choices[] = {0.0, -0.0, 1.5, -2.5};
        v = choices[pick(rng)];
    }
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<double> distinct(70000);
    for (double& v : distinct) {
        v = uniform(rng);
    }
    std::vector<double> missing_and_zeros = zeros_among_values;
    // Positions 0, 3, 6, … become NaN, switching between kNaN and kOddNaN, so missing values of
    // both signs sit among zeros of both signs.
    for (std::size_t i = 0; i < missing_and_zeros.size(); i += 3) {
        missing_and_zeros[i] = i % 2 == 0 ? kNaN : kOddNaN;
    }
    struct Case {
        std::string name;
        std::vector<double> values;
    };
    const std::vector<Case> cases = {
        {"empty", {}},
        {"negative zero first", {-0.0, 0.0, -1.0, 0.0, -0.0}},
        {"only zeros", {0.0, -0.0, -0.0, 0.0}},
        {"positive zeros only", {0.0, 2.0, 0.0, -2.0}},
        {"extremes", {kInf, -0.0, -kInf, kDenormal, -kDenormal, 0.0}},
        {"zeros among values", zeros_among_values},
        {"distinct", distinct},
        {"missing values of both signs among zeros", missing_and_zeros},
        {"only missing", {kOddNaN, kNaN}},
    };
    for (const Case& c : cases) {
        const MatrixView column = MatrixView::contiguous(c.values.data(), c.values.size(), 1);
        // sorted_column and sorted_values are run on the same one-column view, so the pairs serve
        // as the reference for the values.
        const std::vector<ValueIndex> pairs = sorted_column(column, 0);
        const std::vector<double> values = sorted_values(column, 0);
        ASSERT_EQ(values.size(), pairs.size()) << c.name;
        for (std::size_t q = 0; q < values.size(); ++q) {
            ASSERT_EQ(std::bit_cast<std::uint64_t>(values[q]), std::bit_cast<std::uint64_t>(pairs[q].value))
                << c.name << " position " << q;
        }
    }
}

}  // namespace
}  // namespace zun
