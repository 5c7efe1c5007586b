#pragma once
// Identification: the same f+ and f- written with every feature's backbone at
// count-weighted root mean square 1 and every feature's tilt at count-weighted
// mean 0, the scale and centre moved into the coefficients. Only the 1e-12
// floors can change the model. A weighted fit weighs each interval by the sum
// of its samples' weights in place of their count.
#include <cstdint>
#include <vector>

namespace zun {

inline constexpr double min_coefficient = 1e-12;

void identify(std::vector<std::vector<double>>& backbone_values, std::vector<std::vector<double>>& tilt_values,
              const std::vector<std::vector<std::uint64_t>>& observation_counts, double& lambda_plus,
              double& lambda_minus);
// The same with each interval weighed by `interval_weights` in place of its count.
void identify_weighted(std::vector<std::vector<double>>& backbone_values,
                       std::vector<std::vector<double>>& tilt_values,
                       const std::vector<std::vector<double>>& interval_weights, double& lambda_plus,
                       double& lambda_minus);

// Counts as weights: exact while a feature's total stays below 2^53.
std::vector<std::vector<double>> counts_as_weights(const std::vector<std::vector<std::uint64_t>>& counts);

}  // namespace zun
