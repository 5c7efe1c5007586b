#include "grid_tensor/value_order.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <utility>

namespace zun {

namespace {

constexpr std::size_t digit_bits = 8;
constexpr std::size_t digit_values = std::size_t{1} << digit_bits;
constexpr std::size_t digit_count = 64 / digit_bits;

std::size_t digit_of(std::uint64_t key, std::size_t digit) {
    return static_cast<std::size_t>((key >> (digit * digit_bits)) & (digit_values - 1));
}

// Stable least-significant-digit radix sort of `items` by key_of(item).
template <class Item, class KeyOf>
void radix_sort(std::vector<Item>& items, const KeyOf& key_of) {
    const std::size_t n = items.size();
    std::array<std::array<std::size_t, digit_values>, digit_count> counts{};
    for (const Item& item : items) {
        const std::uint64_t key = key_of(item);
        for (std::size_t d = 0; d < digit_count; ++d) {
            ++counts[d][digit_of(key, d)];
        }
    }
    std::vector<Item> scratch(n);
    Item* source = items.data();
    Item* target = scratch.data();
    for (std::size_t d = 0; d < digit_count; ++d) {
        auto& count = counts[d];
        // A digit that every key shares leaves the order as it is.
        if (n == 0 || count[digit_of(key_of(source[0]), d)] == n) {
            continue;
        }
        std::array<std::size_t, digit_values> next{};
        for (std::size_t v = 1; v < digit_values; ++v) {
            next[v] = next[v - 1] + count[v - 1];
        }
        for (std::size_t i = 0; i < n; ++i) {
            target[next[digit_of(key_of(source[i]), d)]++] = source[i];
        }
        std::swap(source, target);
    }
    if (source != items.data()) {
        items.swap(scratch);
    }
}

// The value whose order_key is `key`; 0.0 for the key of both zeros, a NaN
// for the key of every NaN.
double value_of_key(std::uint64_t key) {
    constexpr std::uint64_t sign = std::uint64_t{1} << 63;
    return std::bit_cast<double>((key & sign) != 0 ? key & ~sign : ~key);
}

// Puts the given column's values that `keep` selects, in sample order, into
// `values` from `first` on: the keys join such values, and the stable order
// holds them in sample order, so each takes its own bits back.
template <class Keep>
void restore_in_sample_order(const MatrixView& x, std::size_t column, std::vector<double>& values, std::size_t first,
                             const Keep& keep) {
    std::size_t q = first;
    for (std::size_t i = 0; i < x.rows(); ++i) {
        const double value = x(i, column);
        if (keep(value)) {
            values[q++] = value;
        }
    }
}

}  // namespace

std::uint64_t order_key(double value) {
    constexpr std::uint64_t sign = std::uint64_t{1} << 63;
    if (std::isnan(value)) {
        // Below the key of -inf (which is at least 1): a missing value comes
        // before every number, whatever the NaN's sign and payload.
        return 0;
    }
    // Adding 0.0 turns -0.0 into 0.0, the two values `<` does not tell apart.
    const auto bits = std::bit_cast<std::uint64_t>(value + 0.0);
    // Negative values count down from the sign bit, positive ones up from it.
    return (bits & sign) != 0 ? ~bits : bits | sign;
}

void sort_by_value(std::vector<ValueIndex>& items) {
    radix_sort(items, [](const ValueIndex& item) { return order_key(item.value); });
}

std::vector<ValueIndex> sorted_column(const MatrixView& x, std::size_t column) {
    const std::size_t n = x.rows();
    std::vector<ValueIndex> pairs(n);
    for (std::size_t i = 0; i < n; ++i) {
        pairs[i] = {x(i, column), i};
    }
    sort_by_value(pairs);
    return pairs;
}

std::vector<double> sorted_values(const MatrixView& x, std::size_t column) {
    const std::size_t n = x.rows();
    std::vector<std::uint64_t> keys(n);
    bool negative_zero = false;
    std::size_t missing = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double value = x(i, column);
        negative_zero = negative_zero || (value == 0.0 && std::signbit(value));
        missing += std::isnan(value) ? 1 : 0;
        keys[i] = order_key(value);
    }
    radix_sort(keys, [](std::uint64_t key) { return key; });
    std::vector<double> values(n);
    for (std::size_t q = 0; q < n; ++q) {
        values[q] = value_of_key(keys[q]);
    }
    if (missing > 0) {
        restore_in_sample_order(x, column, values, 0, [](double value) { return std::isnan(value); });
    }
    if (negative_zero) {
        const auto numbers = values.begin() + static_cast<std::ptrdiff_t>(missing);
        const auto zeros = std::lower_bound(numbers, values.end(), 0.0);
        restore_in_sample_order(x, column, values, static_cast<std::size_t>(zeros - values.begin()),
                                [](double value) { return value == 0.0; });
    }
    return values;
}

}  // namespace zun
