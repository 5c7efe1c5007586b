/*
 * Checks per-row fit weights and lists the rows with a positive weight, which are the rows a fit
 * keeps.
 */
#include "forest/sample_weights.hpp"

#include <cmath>

#include <fmt/format.h>

#include "error.hpp"

namespace zun {

void check_sample_weights(std::span<const double> weights, std::size_t rows, std::string_view name) {
    if (weights.size() != rows) {
        throw FitError(fmt::format("{} has {} entries but there are {} rows", name, weights.size(), rows));
    }
    bool any_positive = false;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        const double w = weights[i];
        // NaN fails isfinite and is rejected here too. The first offending entry ends the check.
        if (!std::isfinite(w) || w < 0.0) {
            throw FitError(fmt::format("{} must be finite and non-negative; got {} at index {}", name, w, i));
        }
        any_positive = any_positive || w > 0.0;
    }
    if (!any_positive) {
        throw FitError(fmt::format("{} must have at least one weight above 0; all {} are 0", name, rows));
    }
}

// Indices come out ascending: weights {0, 2, 0, 0.5} give {1, 3}.
std::vector<std::size_t> weighted_rows(std::span<const double> weights) {
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        if (weights[i] > 0.0) {
            rows.push_back(i);
        }
    }
    return rows;
}

}  // namespace zun
