/*
 * Measures, for a boosted model's stages over a data matrix, how much each feature's backbone and
 * tilt values vary across the rows, and how much each stage's output weighs. The rows are coded
 * once against thresholds merged from every stage; each stage then maps those codes to its own
 * intervals and derives per-feature variances and an energy. importances_of lays the variances out
 * stage by stage, and weights_of turns the energies into shares that sum to one.
 * aggregated_importance weights each stage's variances by its share, and combined_importance adds
 * gamma times the tilt to the backbone. importance_problem and aggregation_problem return the
 * first problem found as a message, or nothing.
 */
#include "analysis/feature_importance.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "analysis/interval_codes.hpp"
#include "analysis/stage_factors.hpp"

namespace zun::analysis {
namespace {

// One stage's spreads per feature and its energy, the mean over the rows of
// the squared scaled contribution s+ f+ - s- f-. Each row's f+ and f- are
// formed in column order from the same factors as the stage evaluation, so
// they are its values bit for bit.
struct StageFigures {
    // Population variance over the rows of the log of the backbone value in each row's interval.
    std::vector<double> backbone;  // per feature
    // Population variance over the rows of the tilt value in each row's interval.
    std::vector<double> tilt;      // per feature
    // Mean squared contribution over the rows; it becomes this stage's weight in weights_of.
    double energy = 0.0;
};

// Population variances in two passes (the means, then the squared
// deviations from them) rather than a one-pass formula, which loses precision
// when the mean is large against the spread. Each pass takes every feature of
// a row together, so the rows' codes are read twice per stage; every sum adds
// its terms in row order.
StageFigures stage_figures(const StagePredictor& stage, const MatrixView& x, const IntervalCodes& codes) {
    const GridTensor& grid = stage.primary_grid_tensor;
    const std::size_t n = x.rows();
    const std::size_t p = x.cols();
    // Maps row i and feature j to this stage's interval index k, which indexes backbone_values,
    // tilt_values and the factors alike.
    const StageIntervals interval(codes, grid);
    const std::vector<FeatureFactors> factors = interval_factors(grid, p);
    // Logs are taken once per interval rather than once per row, so the backbone spread is
    // measured on the log scale.
    std::vector<std::vector<double>> logs(p);
    for (std::size_t j = 0; j < p; ++j) {
        const std::vector<double>& backbone = grid.backbone_values[j];
        logs[j].resize(backbone.size());
        std::transform(backbone.begin(), backbone.end(), logs[j].begin(), [](double b) { return std::log(b); });
    }
    const double s_plus = scaling_plus_or_default(stage);
    const double s_minus = scaling_minus_or_default(stage);
    std::vector<double> log_sums(p, 0.0);
    std::vector<double> tilt_sums(p, 0.0);
    double energy_sum = 0.0;
    // First pass: per-feature sums for the means, plus the energy, which needs only this pass.
    for (std::size_t i = 0; i < n; ++i) {
        double plus = grid.lambda_plus;
        double minus = grid.lambda_minus;
        for (std::size_t j = 0; j < p; ++j) {
            const std::uint32_t k = interval(i, j);
            log_sums[j] += logs[j][k];
            tilt_sums[j] += grid.tilt_values[j][k];
            plus = plus * factors[j].plus[k];
            minus = minus * factors[j].minus[k];
        }
        const double contribution = plus * s_plus - minus * s_minus;
        energy_sum += contribution * contribution;
    }
    // With no rows every division below is 0/0, so every figure, the energy included, is NaN.
    const double rows = static_cast<double>(n);
    std::vector<double> log_means(p);
    std::vector<double> tilt_means(p);
    for (std::size_t j = 0; j < p; ++j) {
        log_means[j] = log_sums[j] / rows;
        tilt_means[j] = tilt_sums[j] / rows;
    }
    std::vector<double> log_squares(p, 0.0);
    std::vector<double> tilt_squares(p, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < p; ++j) {
            const std::uint32_t k = interval(i, j);
            const double log_deviation = logs[j][k] - log_means[j];
            const double tilt_deviation = grid.tilt_values[j][k] - tilt_means[j];
            log_squares[j] += log_deviation * log_deviation;
            tilt_squares[j] += tilt_deviation * tilt_deviation;
        }
    }
    // Energy is the mean contribution square: contributions 1 and -3 over two rows give (1 + 9) /
    // 2 = 5.
    StageFigures figures{std::vector<double>(p), std::vector<double>(p), energy_sum / rows};
    for (std::size_t j = 0; j < p; ++j) {
        figures.backbone[j] = log_squares[j] / rows;
        figures.tilt[j] = tilt_squares[j] / rows;
    }
    return figures;
}

std::vector<StageFigures> all_stage_figures(std::span<const StagePredictor> stages, const MatrixView& x) {
    // Built once, so every stage reads the same row codes instead of searching its own thresholds
    // for each row.
    const IntervalCodes codes(stages, x);
    std::vector<StageFigures> figures;
    figures.reserve(stages.size());
    for (const StagePredictor& stage : stages) {
        figures.push_back(stage_figures(stage, x, codes));
    }
    return figures;
}

StageImportances importances_of(const std::vector<StageFigures>& figures, std::size_t p) {
    // Flat stage-major layout: with p = 3, stage 1's feature 2 sits at 1 * 3 + 2 = 5.
    StageImportances result{std::vector<double>(figures.size() * p), std::vector<double>(figures.size() * p)};
    for (std::size_t l = 0; l < figures.size(); ++l) {
        std::copy(figures[l].backbone.begin(), figures[l].backbone.end(), result.backbone.begin() + l * p);
        std::copy(figures[l].tilt.begin(), figures[l].tilt.end(), result.tilt.begin() + l * p);
    }
    return result;
}

// Energy shares: energies 3 and 1 give weights 0.75 and 0.25.
std::vector<double> weights_of(const std::vector<StageFigures>& figures) {
    double total = 0.0;
    for (const StageFigures& stage : figures) {
        total += stage.energy;
    }
    // `total > 0` is false for NaN too (a data set without rows): equal weights then.
    const double uniform = 1.0 / static_cast<double>(figures.size());
    std::vector<double> weights;
    weights.reserve(figures.size());
    for (const StageFigures& stage : figures) {
        weights.push_back(total > 0.0 ? stage.energy / total : uniform);
    }
    return weights;
}

}  // namespace

// With no stages nothing is checked and no problem is returned; the column check runs for every
// stage before any stage factor check.
std::optional<std::string> importance_problem(std::span<const StagePredictor> stages, std::size_t data_columns) {
    for (const StagePredictor& stage : stages) {
        const std::size_t features = feature_count(stage.primary_grid_tensor);
        if (features != data_columns) {
            return fmt::format("Feature dimension mismatch: data has {} features, but model has {}", data_columns,
                               features);
        }
    }
    for (std::size_t l = 0; l < stages.size(); ++l) {
        if (auto problem = stage_factor_problem(stages[l], l)) {
            return problem;
        }
    }
    return std::nullopt;
}

// Adds the empty-model case on top of importance_problem, whose checks run first.
std::optional<std::string> aggregation_problem(std::span<const StagePredictor> stages, std::size_t data_columns) {
    if (auto problem = importance_problem(stages, data_columns)) {
        return problem;
    }
    if (stages.empty()) {
        return "Model has no stages";
    }
    return std::nullopt;
}

StageImportances per_stage_importance(std::span<const StagePredictor> stages, const MatrixView& x) {
    return importances_of(all_stage_figures(stages, x), x.cols());
}

std::vector<double> stage_weights(std::span<const StagePredictor> stages, const MatrixView& x) {
    return weights_of(all_stage_figures(stages, x));
}

// Each feature's result is the weighted sum of its per-stage spreads, added in stage order:
// spreads 2 and 4 with weights 0.75 and 0.25 give 2.5.
AggregatedImportance aggregated_importance(std::span<const StagePredictor> stages, const MatrixView& x) {
    const std::size_t p = x.cols();
    const std::vector<StageFigures> figures = all_stage_figures(stages, x);
    const StageImportances per_stage = importances_of(figures, p);
    AggregatedImportance result{std::vector<double>(p, 0.0), std::vector<double>(p, 0.0), weights_of(figures)};
    for (std::size_t l = 0; l < stages.size(); ++l) {
        const double weight = result.weights[l];
        for (std::size_t j = 0; j < p; ++j) {
            result.backbone[j] = per_stage.backbone[l * p + j] * weight + result.backbone[j];
            result.tilt[j] = per_stage.tilt[l * p + j] * weight + result.tilt[j];
        }
    }
    return result;
}

// Length follows backbone, so tilt must be at least as long; gamma 0.5, backbone 2 and tilt 4 give
// 4.
std::vector<double> combined_importance(const std::vector<double>& backbone, const std::vector<double>& tilt,
                                        double gamma) {
    std::vector<double> combined(backbone.size());
    for (std::size_t j = 0; j < combined.size(); ++j) {
        const double weighted_tilt = gamma * tilt[j];
        combined[j] = backbone[j] + weighted_tilt;
    }
    return combined;
}

}  // namespace zun::analysis
