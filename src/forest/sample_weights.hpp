#pragma once
// Per-row weights of a boosted fit: their checks, and the rows they keep.
// A row of weight 0 adds nothing to any sum of the fit, so it is dropped
// before the fit and costs nothing; a fit on the rest is the fit with it.
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace zun {

// One weight per row, each finite and >= 0, at least one > 0: FitError
// naming `name` and the first offending entry (or the lengths) otherwise.
void check_sample_weights(std::span<const double> weights, std::size_t rows, std::string_view name);

// The rows whose weight is above 0, in ascending order.
std::vector<std::size_t> weighted_rows(std::span<const double> weights);

}  // namespace zun
