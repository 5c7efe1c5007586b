#include "forest/design_qr.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "error.hpp"

// glibc 2.35 gave hypot a new symbol version for its errno handling; the
// older one computes the same values and keeps the wheel loadable on glibc
// 2.34 systems, the oldest the package supports.
#if defined(__GLIBC__) && defined(__x86_64__)
__asm__(".symver hypot,hypot@GLIBC_2.2.5");
#endif

// Vectors of four doubles pass only between functions of this file, all
// inlined: the calling convention GCC warns about for them never applies.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace zun {
namespace {

// Four running sums added at the end: a fixed order, so the same bits on
// every machine, that does not wait on a single chain of additions.
double dot(const double* a, const double* b, std::size_t n) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
    }
    for (; i < n; ++i) {
        s0 += a[i] * b[i];
    }
    return (s0 + s1) + (s2 + s3);
}

// The 2-norm, scaled so that no square overflows or underflows.
double norm(const double* a, std::size_t n) {
    double scale = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        scale = std::max(scale, std::abs(a[i]));
    }
    if (scale == 0.0) {
        return 0.0;
    }
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = a[i] / scale;
        sum += t * t;
    }
    return scale * std::sqrt(sum);
}

void require_finite_column(const std::vector<double>& column, std::size_t index) {
    for (std::size_t row = 0; row < column.size(); ++row) {
        if (!std::isfinite(column[row])) {
            throw FitError(fmt::format(
                "epoch scaling: the design matrix holds {} at row {}, column {}; it cannot be decomposed",
                column[row], row, index));
        }
    }
}

}  // namespace

DesignQr::DesignQr(const VectorView& y) : qty_(y.size()) {
    for (std::size_t row = 0; row < y.size(); ++row) {
        if (!std::isfinite(y[row])) {
            throw FitError(fmt::format("epoch scaling: y holds {} at row {}; it cannot be fitted", y[row], row));
        }
        qty_[row] = y[row];
    }
}

DesignQr DesignQr::of(const MatrixView& design, const VectorView& y) {
    if (design.rows() != y.size()) {
        throw InternalError(fmt::format("epoch scaling: the design matrix has {} rows but y has {} entries",
                                        design.rows(), y.size()));
    }
    DesignQr qr(y);
    std::vector<std::vector<double>> columns(design.cols(), std::vector<double>(design.rows()));
    for (std::size_t j = 0; j < design.cols(); ++j) {
        for (std::size_t i = 0; i < design.rows(); ++i) {
            columns[j][i] = design(i, j);
        }
    }
    qr.append_columns(columns);
    return qr;
}

void DesignQr::reflect(const Reflector& h, double* column) {
    if (h.tau == 0.0) {
        return;
    }
    double* below = column + h.first;
    const double s = h.tau * (below[0] + dot(h.tail.data(), below + 1, h.tail.size()));
    below[0] -= s;
    for (std::size_t i = 0; i < h.tail.size(); ++i) {
        below[i + 1] -= s * h.tail[i];
    }
}

namespace {

// Four doubles in one vector, lane i for running sum i: each lane does the
// scalar code's operations in its order (a product, then a sum or a
// difference), so the same bits in fewer instructions.
using Quad = double __attribute__((vector_size(32)));

[[gnu::always_inline]] inline Quad load_quad(const double* from) {
    Quad q;
    std::memcpy(&q, from, sizeof q);
    return q;
}

[[gnu::always_inline]] inline void store_quad(double* to, const Quad& q) { std::memcpy(to, &q, sizeof q); }

// The four running sums added at the end, as dot() adds its own.
[[gnu::always_inline]] inline double sum_of(const Quad& q) { return (q[0] + q[1]) + (q[2] + q[3]); }

// What a reflector subtracts from two columns, in multiples of its vector.
struct PairMultiples {
    double a = 0.0;
    double b = 0.0;
};

// The dots of a reflector's tail with two columns in dot()'s four running
// sums, so that the multiples are those reflect() forms.
struct PairDots {
    Quad a{};
    Quad b{};

    // Entries i .. i + 3, one to each running sum.
    [[gnu::always_inline]] void add_four(const double* v, const double* ta, const double* tb, std::size_t i) {
        const Quad w = load_quad(v + i);
        a += w * load_quad(ta + i);
        b += w * load_quad(tb + i);
    }

    // An entry past the last four, to the first running sum.
    void add_one(const double* v, const double* ta, const double* tb, std::size_t i) {
        a[0] += v[i] * ta[i];
        b[0] += v[i] * tb[i];
    }

    PairMultiples multiples(double tau, double head_a, double head_b) const {
        return {tau * (head_a + sum_of(a)), tau * (head_b + sum_of(b))};
    }
};

// dot(v, ta) and dot(v, tb) with one read of v.
PairDots pair_dots(const double* v, const double* ta, const double* tb, std::size_t n) {
    PairDots dots;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        dots.add_four(v, ta, tb, i);
    }
    for (; i < n; ++i) {
        dots.add_one(v, ta, tb, i);
    }
    return dots;
}

}  // namespace

// Every reflector in order on two columns. A reflector's subtraction and the
// next one's dots share one pass over the rows (reflector h + 1 acts on the
// rows below h's head), so each column is read and written once per
// reflector rather than read twice; every value is formed by the same
// operations in the same order as reflect() would, so the same bits.
[[gnu::target_clones("avx2", "default")]] void DesignQr::reflect_pair(std::span<const Reflector> reflectors,
                                                                        double* a, double* b) {
    if (reflectors.empty()) {
        return;
    }
    const Reflector& first = reflectors.front();
    PairMultiples s = pair_dots(first.tail.data(), a + first.first + 1, b + first.first + 1, first.tail.size())
                          .multiples(first.tau, a[first.first], b[first.first]);
    for (std::size_t k = 0; k < reflectors.size(); ++k) {
        const Reflector& h = reflectors[k];
        const double* v = h.tail.data();
        const std::size_t n = h.tail.size();
        double* below_a = a + h.first;
        double* below_b = b + h.first;
        const bool subtract = h.tau != 0.0;
        if (subtract) {
            below_a[0] -= s.a;
            below_b[0] -= s.b;
        }
        const Reflector* next = k + 1 < reflectors.size() ? &reflectors[k + 1] : nullptr;
        if (next == nullptr || next->tau == 0.0) {
            if (subtract) {
                for (std::size_t i = 0; i < n; ++i) {
                    below_a[i + 1] -= s.a * v[i];
                    below_b[i + 1] -= s.b * v[i];
                }
            }
            s = {};
            continue;
        }
        // A reflector that subtracts nothing (tau 0) keeps no tail.
        const std::size_t m = next->tail.size();
        if (next->first != h.first + 1 || (subtract && n != m + 1)) {
            throw InternalError(fmt::format("epoch scaling: reflectors from rows {} and {} are not one row apart",
                                            h.first, next->first));
        }
        // The next reflector's head is this one's first tail row; its tail
        // rows are the rest, row i + 1 of this tail being row i of the next.
        if (subtract) {
            below_a[1] -= s.a * v[0];
            below_b[1] -= s.b * v[0];
        }
        const double* w = next->tail.data();
        double* ta = below_a + 2;
        double* tb = below_b + 2;
        const double* u = subtract ? v + 1 : v;
        PairDots dots;
        std::size_t i = 0;
        for (; i + 4 <= m; i += 4) {
            if (subtract) {
                const Quad x = load_quad(u + i);
                store_quad(ta + i, load_quad(ta + i) - s.a * x);
                store_quad(tb + i, load_quad(tb + i) - s.b * x);
            }
            dots.add_four(w, ta, tb, i);
        }
        for (; i < m; ++i) {
            if (subtract) {
                ta[i] -= s.a * u[i];
                tb[i] -= s.b * u[i];
            }
            dots.add_one(w, ta, tb, i);
        }
        s = dots.multiples(next->tau, below_a[1], below_b[1]);
    }
}

// Every reflector from the last to the first on one column. Reflector h - 1
// acts on h's head and the rows below it, so h's subtraction and h - 1's dot
// share one pass over the rows; every value is formed by the same operations
// in the same order as reflect() would, so the same bits.
[[gnu::target_clones("avx2", "default")]] void DesignQr::reflect_back(std::span<const Reflector> reflectors,
                                                                        double* x) {
    if (reflectors.empty()) {
        return;
    }
    const Reflector& last = reflectors.back();
    double s = last.tau * (x[last.first] + dot(last.tail.data(), x + last.first + 1, last.tail.size()));
    for (std::size_t k = reflectors.size(); k-- > 0;) {
        const Reflector& h = reflectors[k];
        const double* v = h.tail.data();
        const std::size_t n = h.tail.size();
        double* below = x + h.first;
        const bool subtract = h.tau != 0.0;
        const Reflector* next = k > 0 ? &reflectors[k - 1] : nullptr;
        if (next == nullptr || next->tau == 0.0) {
            if (subtract) {
                below[0] -= s;
                for (std::size_t i = 0; i < n; ++i) {
                    below[i + 1] -= s * v[i];
                }
            }
            s = 0.0;
            continue;
        }
        // A reflector that subtracts nothing (tau 0) keeps no tail.
        const std::size_t m = next->tail.size();
        if (next->first + 1 != h.first || (subtract && m != n + 1)) {
            throw InternalError(fmt::format("epoch scaling: reflectors from rows {} and {} are not one row apart",
                                            next->first, h.first));
        }
        // Row j of the next reflector's tail is h's head for j = 0 and row
        // j - 1 of h's tail after it.
        const double* w = next->tail.data();
        Quad sums{};
        if (subtract) {
            below[0] -= s;
        }
        std::size_t j = 0;
        if (m >= 4) {
            if (subtract) {
                below[1] -= s * v[0];
                below[2] -= s * v[1];
                below[3] -= s * v[2];
            }
            sums += load_quad(w) * load_quad(below);
            j = 4;
        }
        for (; j + 4 <= m; j += 4) {
            if (subtract) {
                store_quad(below + j, load_quad(below + j) - s * load_quad(v + j - 1));
            }
            sums += load_quad(w + j) * load_quad(below + j);
        }
        for (; j < m; ++j) {
            if (subtract && j > 0) {
                below[j] -= s * v[j - 1];
            }
            sums[0] += w[j] * below[j];
        }
        s = next->tau * (x[next->first] + sum_of(sums));
    }
}

// Householder step on a column to which every reflector so far has been
// applied: below the current rank it makes the reflector that zeroes the
// column's lower part (none once every row has one), and records R's column.
void DesignQr::add_reflected_column(std::vector<double>& column) {
    const std::size_t k = reflectors_.size();
    if (k < rows()) {
        Reflector h;
        h.first = k;
        const double alpha = column[k];
        const double lower = norm(column.data() + k + 1, rows() - k - 1);
        double beta = alpha;
        if (lower != 0.0) {
            beta = -std::copysign(std::hypot(alpha, lower), alpha);
            h.tau = (beta - alpha) / beta;
            const double divisor = alpha - beta;
            h.tail.assign(column.begin() + static_cast<std::ptrdiff_t>(k + 1), column.end());
            for (double& t : h.tail) {
                t /= divisor;
            }
        }
        column[k] = beta;
        reflect(h, qty_.data());
        reflectors_.push_back(std::move(h));
    }
    column.resize(reflectors_.size());
    column.shrink_to_fit();
    r_columns_.push_back(std::move(column));
}

void DesignQr::append_columns(std::span<const std::vector<double>> columns) {
    for (std::size_t c = 0; c < columns.size(); ++c) {
        if (columns[c].size() != rows()) {
            throw InternalError(fmt::format("epoch scaling: a column of {} entries for a design of {} rows",
                                            columns[c].size(), rows()));
        }
        require_finite_column(columns[c], cols() + c);
    }
    std::vector<std::vector<double>> work(columns.begin(), columns.end());
    const std::size_t earlier = reflectors_.size();
    const std::span<const Reflector> before(reflectors_.data(), earlier);
    std::size_t c = 0;
    for (; c + 2 <= work.size(); c += 2) {
        reflect_pair(before, work[c].data(), work[c + 1].data());
    }
    if (c < work.size()) {
        for (const Reflector& h : before) {
            reflect(h, work[c].data());
        }
    }
    for (std::vector<double>& column : work) {
        // The reflectors the columns before it in this call made.
        for (std::size_t h = earlier; h < reflectors_.size(); ++h) {
            reflect(reflectors_[h], column.data());
        }
        add_reflected_column(column);
    }
}

TriangularFactor DesignQr::factor() const {
    TriangularFactor factor;
    factor.rows = reflectors_.size();
    factor.cols = cols();
    factor.r.assign(factor.rows * factor.cols, 0.0);
    for (std::size_t j = 0; j < factor.cols; ++j) {
        std::copy(r_columns_[j].begin(), r_columns_[j].end(),
                  factor.r.begin() + static_cast<std::ptrdiff_t>(j * factor.rows));
    }
    factor.qty.assign(qty_.begin(), qty_.begin() + static_cast<std::ptrdiff_t>(factor.rows));
    return factor;
}

std::vector<double> DesignQr::multiply(std::span<const double> w) const {
    if (w.size() != cols()) {
        throw InternalError(
            fmt::format("epoch scaling: {} weights for a design matrix of {} columns", w.size(), cols()));
    }
    // D w = Q [R w; 0]: R w in the leading rows, then the reflectors from
    // the last to the first.
    std::vector<double> product(rows(), 0.0);
    for (std::size_t j = 0; j < cols(); ++j) {
        const std::vector<double>& column = r_columns_[j];
        for (std::size_t i = 0; i < column.size(); ++i) {
            product[i] += column[i] * w[j];
        }
    }
    reflect_back(reflectors_, product.data());
    return product;
}

TriangularFactor stack_factors(std::span<const TriangularFactor> parts) {
    const std::size_t cols = parts.empty() ? 0 : parts.front().cols;
    std::vector<double> qty;
    std::vector<std::vector<double>> columns(cols);
    for (const TriangularFactor& part : parts) {
        if (part.cols != cols) {
            throw InternalError(fmt::format("epoch scaling: stacking factors of {} and {} columns", cols, part.cols));
        }
        qty.insert(qty.end(), part.qty.begin(), part.qty.end());
        for (std::size_t j = 0; j < cols; ++j) {
            const auto first = part.r.begin() + static_cast<std::ptrdiff_t>(j * part.rows);
            columns[j].insert(columns[j].end(), first, first + static_cast<std::ptrdiff_t>(part.rows));
        }
    }
    DesignQr stacked(VectorView::contiguous(qty.data(), qty.size()));
    stacked.append_columns(columns);
    return stacked.factor();
}

}  // namespace zun
