/*
 * Puts per-feature backbone and tilt values into a fixed form and moves the scale and offset taken
 * out of them into lambda_plus and lambda_minus. identify turns integer counts into double weights
 * and calls identify_weighted. That function first scales each backbone to a count-weighted root
 * mean square of one, multiplying both lambdas by each factor. It then shifts each tilt to a
 * count-weighted mean of zero and folds the summed means into the lambdas as exp(+sum) and
 * exp(-sum). Features with a zero total count or no values stay unchanged.
 */
#include "grid_tensor/identification.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace zun {

namespace {

// A feature beyond the counts gives zero, which makes identify_weighted skip it.
double total_count(const std::vector<std::vector<double>>& counts, std::size_t feature) {
    double total = 0.0;
    if (feature < counts.size()) {
        for (const double count : counts[feature]) {
            total += count;
        }
    }
    return total;
}

void normalise_backbone(std::vector<double>& backbone, const std::vector<double>& counts, double total,
                        double& lambda_plus, double& lambda_minus) {
    double energy = 0.0;
    const std::size_t intervals = std::min(backbone.size(), counts.size());
    for (std::size_t k = 0; k < intervals; ++k) {
        energy += counts[k] * backbone[k] * backbone[k];
    }
    // A backbone with near-zero weighted energy is left as it is rather than divided by a
    // vanishing factor.
    if (energy <= 1e-12) {
        return;
    }
    // Example: counts {1, 1} and backbone {3, 3} give energy 18 and total 2, so the factor is 3
    // and the backbone becomes {1, 1}.
    const double factor = std::max(std::sqrt(energy / total), min_coefficient);
    for (double& value : backbone) {
        value /= factor;
    }
    // Across features the factors multiply into both lambdas.
    lambda_plus *= factor;
    lambda_minus *= factor;
}

// Returns the count-weighted mean that was subtracted.
double centre_tilt(std::vector<double>& tilt, const std::vector<double>& counts, double total) {
    double weighted = 0.0;
    const std::size_t intervals = std::min(tilt.size(), counts.size());
    for (std::size_t k = 0; k < intervals; ++k) {
        weighted += counts[k] * tilt[k];
    }
    const double centre = weighted / total;
    for (double& value : tilt) {
        value -= centre;
    }
    return centre;
}

}  // namespace

std::vector<std::vector<double>> counts_as_weights(const std::vector<std::vector<std::uint64_t>>& counts) {
    std::vector<std::vector<double>> weights(counts.size());
    for (std::size_t j = 0; j < counts.size(); ++j) {
        weights[j].assign(counts[j].begin(), counts[j].end());
    }
    return weights;
}

void identify(std::vector<std::vector<double>>& backbone_values, std::vector<std::vector<double>>& tilt_values,
              const std::vector<std::vector<std::uint64_t>>& observation_counts, double& lambda_plus,
              double& lambda_minus) {
    identify_weighted(backbone_values, tilt_values, counts_as_weights(observation_counts), lambda_plus, lambda_minus);
}

void identify_weighted(std::vector<std::vector<double>>& backbone_values,
                       std::vector<std::vector<double>>& tilt_values,
                       const std::vector<std::vector<double>>& observation_counts, double& lambda_plus,
                       double& lambda_minus) {
    for (std::size_t j = 0; j < backbone_values.size(); ++j) {
        const double total = total_count(observation_counts, j);
        if (total == 0.0 || backbone_values[j].empty()) {
            continue;
        }
        normalise_backbone(backbone_values[j], observation_counts[j], total, lambda_plus, lambda_minus);
    }
    double total_centre = 0.0;
    for (std::size_t j = 0; j < tilt_values.size(); ++j) {
        const double total = total_count(observation_counts, j);
        if (total == 0.0 || tilt_values[j].empty()) {
            continue;
        }
        total_centre += centre_tilt(tilt_values[j], observation_counts[j], total);
    }
    // Example: centres 0.2 and -0.5 sum to -0.3, which scales lambda_plus by about 0.741 and
    // lambda_minus by about 1.350.
    lambda_plus = std::max(std::exp(total_centre) * lambda_plus, min_coefficient);
    lambda_minus = std::max(std::exp(-total_centre) * lambda_minus, min_coefficient);
}

}  // namespace zun
