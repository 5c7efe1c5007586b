#include "analysis/feature_importance.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "analysis/interval_codes.hpp"
#include "analysis/stage_factors.hpp"

namespace zun::analysis {
namespace {

// Two passes (mean, then squared deviations) rather than a one-pass formula,
// which loses precision when the mean is large against the spread.
double population_variance(std::span<const double> values) {
    const double n = static_cast<double>(values.size());
    double sum = 0.0;
    for (const double v : values) {
        sum += v;
    }
    const double mean = sum / n;
    double squares = 0.0;
    for (const double v : values) {
        const double deviation = v - mean;
        squares += deviation * deviation;
    }
    return squares / n;
}

// One stage's spreads per feature and its energy, the mean over the rows of
// the squared scaled contribution s+ f+ - s- f-. Each row's f+ and f- are
// formed in column order from the same factors as the stage evaluation, so
// they are its values bit for bit.
struct StageFigures {
    std::vector<double> backbone;  // per feature
    std::vector<double> tilt;      // per feature
    double energy = 0.0;
};

// Per-row buffers reused by every stage.
struct Scratch {
    explicit Scratch(std::size_t rows) : intervals(rows), log_backbone(rows), tilt(rows), plus(rows), minus(rows) {}
    std::vector<std::uint32_t> intervals;
    std::vector<double> log_backbone;
    std::vector<double> tilt;
    std::vector<double> plus;
    std::vector<double> minus;
};

StageFigures stage_figures(const StagePredictor& stage, const MatrixView& x, const IntervalCodes& codes,
                           Scratch& scratch) {
    const GridTensor& grid = stage.primary_grid_tensor;
    const std::size_t n = x.rows();
    const std::size_t p = x.cols();
    const std::vector<FeatureFactors> factors = interval_factors(grid, p);
    StageFigures figures{std::vector<double>(p), std::vector<double>(p), 0.0};
    std::fill(scratch.plus.begin(), scratch.plus.end(), grid.lambda_plus);
    std::fill(scratch.minus.begin(), scratch.minus.end(), grid.lambda_minus);
    for (std::size_t j = 0; j < p; ++j) {
        codes.intervals(grid, j, scratch.intervals);
        const std::vector<double>& backbone_values = grid.backbone_values[j];
        const std::vector<double>& tilt_values = grid.tilt_values[j];
        std::vector<double> logs(backbone_values.size());
        std::transform(backbone_values.begin(), backbone_values.end(), logs.begin(),
                       [](double b) { return std::log(b); });
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t k = scratch.intervals[i];
            scratch.log_backbone[i] = logs[k];
            scratch.tilt[i] = tilt_values[k];
            scratch.plus[i] = scratch.plus[i] * factors[j].plus[k];
            scratch.minus[i] = scratch.minus[i] * factors[j].minus[k];
        }
        figures.backbone[j] = population_variance(scratch.log_backbone);
        figures.tilt[j] = population_variance(scratch.tilt);
    }
    const double s_plus = scaling_plus_or_default(stage);
    const double s_minus = scaling_minus_or_default(stage);
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double contribution = scratch.plus[i] * s_plus - scratch.minus[i] * s_minus;
        sum += contribution * contribution;
    }
    figures.energy = sum / static_cast<double>(n);
    return figures;
}

// One stage after the other, so the buffers stay those of one stage.
std::vector<StageFigures> all_stage_figures(std::span<const StagePredictor> stages, const MatrixView& x) {
    const IntervalCodes codes(stages, x);
    Scratch scratch(x.rows());
    std::vector<StageFigures> figures;
    figures.reserve(stages.size());
    for (const StagePredictor& stage : stages) {
        figures.push_back(stage_figures(stage, x, codes, scratch));
    }
    return figures;
}

StageImportances importances_of(const std::vector<StageFigures>& figures, std::size_t p) {
    StageImportances result{std::vector<double>(figures.size() * p), std::vector<double>(figures.size() * p)};
    for (std::size_t l = 0; l < figures.size(); ++l) {
        std::copy(figures[l].backbone.begin(), figures[l].backbone.end(), result.backbone.begin() + l * p);
        std::copy(figures[l].tilt.begin(), figures[l].tilt.end(), result.tilt.begin() + l * p);
    }
    return result;
}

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
