/*
 * Turns ink and paper colours into per-channel transmittances, solves the coverages that reproduce
 * a colour with a set of inks, and stores coverages on a grid of 33 points per channel for lookup.
 * Coverages are solved in log space, where stacked layers add. SeparationTable::build runs a
 * caller's separation function at every grid point in parallel, and coverage reads a pixel back by
 * trilinear interpolation, so build must have filled the table first.
 */
#include "core/inks.hpp"

#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/gamma.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"

namespace bw {

float ink_linear(uint8_t v) { return srgb_to_linear(float(v) / 255.0f); }

Transmittance ink_transmittance(Rgb8 ink, Rgb8 paper) {
  Transmittance t{};
  for (size_t c = 0; c < 3; ++c) {
    // A mid-grey ink byte of 128 on white paper gives about 0.216 in each channel; the ratio is
    // kept within 0.02..1, so a layer never blocks all light or adds any.
    t[c] = clampf(ink_linear(ink[c]) / ink_linear(paper[c]), 0.02f, 1.0f);
  }
  return t;
}

namespace {

constexpr int kMaxIterations = 25;
constexpr double kDamping = 1e-4;
constexpr double kSingular = 1e-12;
constexpr float kConverged = 0.00001f;

// Solves the n x (n + 1) augmented system in place by Gauss-Jordan elimination with partial
// pivoting; the last column ends up holding the solution. Columns with a vanishing pivot are
// skipped.
void gauss_jordan(std::vector<std::vector<double>>& m) {
  const size_t n = m.size();
  for (size_t p = 0; p < n; ++p) {
    size_t best = p;
    for (size_t r = p + 1; r < n; ++r) {
      if (std::fabs(m[r][p]) >= std::fabs(m[best][p])) best = r;
    }
    std::swap(m[p], m[best]);
    const double pivot = m[p][p];
    // A near-zero pivot leaves its column unreduced; the row stays swapped into place and its
    // last-column value is not divided out.
    if (std::fabs(pivot) < kSingular) continue;
    for (double& v : m[p]) v /= pivot;
    for (size_t q = 0; q < n; ++q) {
      if (q == p) continue;
      const double f = m[q][p];
      for (size_t j = 0; j <= n; ++j) m[q][j] -= f * m[p][j];
    }
  }
}

}  // namespace

std::vector<float> solve_coverages(std::span<const Transmittance> inks,
                                   std::array<float, 3> target) {
  const size_t n = inks.size();
  // Every coverage starts at 0.3; with no inks the empty vector is returned at once.
  std::vector<float> cov(n, 0.3f);
  if (n == 0) return cov;

  std::array<float, 3> log_target{};
  // The target is floored at 0.001 so its log stays finite for black.
  for (size_t k = 0; k < 3; ++k) log_target[k] = std::log(std::max(target[k], 0.001f));

  std::vector<Transmittance> layer(n), slope(n);
  std::vector<std::vector<double>> m(n, std::vector<double>(n + 1));
  for (int iter = 0; iter < kMaxIterations; ++iter) {
    std::array<float, 3> residual{};
    for (size_t i = 0; i < n; ++i) {
      for (size_t k = 0; k < 3; ++k) {
        // A layer at coverage c passes (1 - c) + c * T; with T in 0.02..1 and c clamped to 0..1 it
        // stays at least 0.02, so the log and the division are finite. slope is the derivative of
        // log(layer) in c.
        layer[i][k] = (1.0f - cov[i]) + cov[i] * inks[i][k];
        slope[i][k] = (inks[i][k] - 1.0f) / layer[i][k];
      }
    }
    for (size_t k = 0; k < 3; ++k) {
      float sum = 0.0f;
      for (size_t i = 0; i < n; ++i) sum += std::log(layer[i][k]);
      // The residual is the log of the product of all layers minus the log target.
      residual[k] = sum - log_target[k];
    }
    // These are the normal equations of the Gauss-Newton step: J^T J with kDamping on the
    // diagonal, so linearly dependent inks still give a solvable system, and -J^T r in the last
    // column. The whole matrix is rewritten each iteration because gauss_jordan overwrites it.
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = 0; j < n; ++j) {
        double s = 0.0;
        for (size_t k = 0; k < 3; ++k) s += double(slope[i][k] * slope[j][k]);
        m[i][j] = s;
      }
      m[i][i] += kDamping;
      double s = 0.0;
      for (size_t k = 0; k < 3; ++k) s += double(slope[i][k] * residual[k]);
      m[i][n] = -s;
    }
    gauss_jordan(m);
    float largest = 0.0f;
    for (size_t i = 0; i < n; ++i) {
      // Each step is clamped to 0..1. The loop ends after kMaxIterations, or once no coverage
      // moved by kConverged or more.
      const float next = clampf(cov[i] + float(m[i][n]), 0.0f, 1.0f);
      largest = std::max(largest, std::fabs(next - cov[i]));
      cov[i] = next;
    }
    if (largest < kConverged) break;
  }
  return cov;
}

SeparationTable SeparationTable::build(
    size_t inks, const std::function<void(float, float, float, std::span<float>)>& separate) {
  SeparationTable table;
  table.inks = inks;
  table.values.assign(kSide * kSide * kSide * inks, 0.0f);
  tbb::this_task_arena::isolate([&] {
    parallel_for_each_index(kSide * kSide, [&](size_t rg) {
      // rg holds the red and green grid indices: rg = 40 gives red index 1 and green index 7, so
      // rs = 0.03125 and gs = 0.21875 on steps of 1/32. Each task writes only its own rg's kSide *
      // inks floats.
      const float rs = float(rg / kSide) * 0.03125f;
      const float gs = float(rg % kSide) * 0.03125f;
      for (size_t b = 0; b < kSide; ++b) {
        const float bs = float(b) * 0.03125f;
        separate(rs, gs, bs, std::span<float>(table.values.data() + (rg * kSide + b) * inks, inks));
      }
    });
  });
  return table;
}

float SeparationTable::coverage(const uint8_t* px, size_t k) const {
  std::array<size_t, 3> i{};
  std::array<std::array<float, 2>, 3> w{};
  for (size_t c = 0; c < 3; ++c) {
    // 0.1254902 is 32 / 255, so byte 128 gives f of about 16.06: index 16, with weight 0.06 on
    // index 17. The cap at 31 keeps i + 1 inside the table, and byte 255 then puts its weight on
    // index 32.
    const float f = float(px[c]) * 0.1254902f;
    i[c] = std::min<size_t>(size_t(f), 31);
    const float t = f - float(i[c]);
    w[c] = {1.0f - t, t};
  }
  float sum = 0.0f;
  for (size_t a = 0; a < 2; ++a) {
    for (size_t b = 0; b < 2; ++b) {
      for (size_t c = 0; c < 2; ++c) {
        const size_t at = ((i[0] + a) * kSide + (i[1] + b)) * kSide + (i[2] + c);
        sum += w[0][a] * w[1][b] * w[2][c] * values[at * inks + k];
      }
    }
  }
  return sum;
}

}  // namespace bw
