// Lens distortion: the picture is remapped radially about the frame centre (barrel and
// pincushion, an equal-angle fisheye and its inverse, or a circular fisheye on black). Except for
// the circle, the mapping is scaled so the frame stays filled. Each output pixel averages four
// bilinear samples of the stored 8-bit values; all trigonometry lives in a radius table.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <string_view>

#include "core/filter.hpp"
#include "core/numeric.hpp"
#include "core/registry.hpp"
#include "core/sample.hpp"

namespace bw {
namespace {

FilterSchema make_schema() {
  return FilterSchema{
      .id = "distortion",
      .version = 1,
      .name = "disName",
      .hint = "disHint",
      .groups = {{"lens",
                  "disGroup",
                  {
                      select("mode", "disMode", {{"fisheye", "disFisheye"}, {"lens", "disLens"}},
                             "fisheye")
                          .with_hint("disModeHint"),
                      slider("amount", "disAmount", -100, 100, 1, 50,
                             {.unit = ParamUnit::Percent, .is_signed = true})
                          .with_hint("disAmountHint"),
                      checkbox("circle", "disCircle", false)
                          .with_hint("disCircleHint")
                          .visible_when("mode", "fisheye"),
                  }}},
  };
}

enum class DistortionMapping : uint32_t {
  Identity = 0,
  Lens = 1,
  Fisheye = 2,
  InverseFisheye = 3,
  CircularFisheye = 4,
};

constexpr uint32_t kTableSteps = 4096;
// Entry i: the factor turning an output offset from the centre into the source offset, for the
// output radius i / 4096 of the half diagonal.
using RadiusTable = std::array<float, kTableSteps + 1>;

struct FrameRadii {
  float half_diagonal;  // R
  float inscribed;      // half the short side as a share of R
};

FrameRadii frame_radii(float fw, float fh) {
  const float r = std::sqrt(fw * fw + fh * fh) * 0.5f;
  return {r, (std::min(fw, fh) * 0.5f) / std::max(r, 1e-6f)};
}

// Source radius for output radius r, both in units of the half diagonal.
float mapped_radius(DistortionMapping m, float k, float e, float r) {
  switch (m) {
    case DistortionMapping::Lens:
      return ((k * r) * r + 1.0f) * r;
    case DistortionMapping::Fisheye:
      return std::tan(r * k) / std::tan(k);
    case DistortionMapping::InverseFisheye:
      return std::atan(std::tan(k) * r) / k;
    case DistortionMapping::CircularFisheye:
      return std::tan(std::min(r / e, 1.0f) * k) * e / std::tan(k);
    case DistortionMapping::Identity:
      break;
  }
  return r;
}

void fill_radius_table(RadiusTable& t, DistortionMapping m, float k, float fw, float fh) {
  const float e = frame_radii(fw, fh).inscribed;
  float scale = 1.0f;
  if (m != DistortionMapping::CircularFisheye) {
    // Divide by the larger border ratio (corner or middle of the long side), so every border
    // point of the frame samples inside the source.
    const float ep = std::max(e, 1e-4f);
    const float c0 = mapped_radius(m, k, e, 1.0f) / 1.0f;
    const float c1 = mapped_radius(m, k, e, ep);
    scale = 1.0f / std::max(c1 / ep, c0);
  }
  for (uint32_t i = 0; i <= kTableSteps; ++i) {
    const float r = std::max(float(i) * 0x1p-12f, 1e-4f);
    t[i] = scale * (mapped_radius(m, k, e, r) / r);
  }
}

// Source offset factor for the output offset (dx, dy) from the frame centre.
float radius_factor(const RadiusTable& t, float dx, float dy, float half_diagonal) {
  const float rho = std::min(std::sqrt(dy * dy + dx * dx) / half_diagonal * 4096.0f, 4096.0f);
  const uint32_t i = std::min(sat_u32(rho), kTableSteps - 1);
  return t[i] + (rho - float(i)) * (t[i + 1] - t[i]);
}

class DistortionKernel final : public Kernel {
 public:
  DistortionKernel(const RenderContext& ctx, float circle_ratio)
      : center_x_(0.5f * ctx.frame_width),
        center_y_(0.5f * ctx.frame_height),
        half_diagonal_(frame_radii(ctx.frame_width, ctx.frame_height).half_diagonal),
        circle_ratio_(circle_ratio),
        origin_x_(ctx.origin_x),
        origin_y_(ctx.origin_y) {}

  RadiusTable table;

  uint32_t rows_per_band() const override { return 16; }

  void process_band(uint32_t y0, const Image& src, RowMut dst) const override {
    const auto map = [this](float fx, float fy) {
      const float dx = fx - center_x_, dy = fy - center_y_;
      const float t = radius_factor(table, dx, dy, half_diagonal_);
      return SamplePos{dx * t + center_x_ - origin_x_ - 0.5f,
                       dy * t + center_y_ - origin_y_ - 0.5f};
    };
    // A circular fisheye is black outside its circle, with a one-pixel soft edge.
    const auto weight = [this](float px, float py) {
      if (!(circle_ratio_ > 0.0f)) return 1.0f;
      const float dx = px - center_x_, dy = py - center_y_;
      const float g =
          std::max(circle_ratio_ * half_diagonal_ - std::sqrt(dx * dx + dy * dy) + 0.5f, 0.0f);
      return g < 1.0f ? g : 1.0f;
    };
    supersample_band(y0, src, dst, origin_x_, origin_y_, map, weight);
  }

 private:
  float center_x_, center_y_, half_diagonal_, circle_ratio_, origin_x_, origin_y_;
};

class DistortionOp final : public FilterOp {
 public:
  DistortionOp(DistortionMapping mapping, float strength)
      : mapping_(mapping), strength_(strength) {}

  RectF expand_rect(RectF r, float, float frame_width, float frame_height) const override {
    if (mapping_ == DistortionMapping::Identity) return r;
    RadiusTable t;
    fill_radius_table(t, mapping_, strength_, frame_width, frame_height);
    const float half_diagonal = frame_radii(frame_width, frame_height).half_diagonal;
    const float cx = 0.5f * frame_width, cy = 0.5f * frame_height;
    const auto x0 = float(r.x0), y0 = float(r.y0), x1 = float(r.x1), y1 = float(r.y1);
    MappedBounds b{std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
                   std::numeric_limits<float>::lowest(), std::numeric_limits<float>::lowest()};
    MappedBounds::walk_edges(x0, y0, x1, y1, 64, [&](float px, float py) {
      const float dx = px - cx, dy = py - cy;
      const float f = radius_factor(t, dx, dy, half_diagonal);
      b.add(dx * f + cx, dy * f + cy);
    });
    return b.padded();
  }

  KernelResult prepare(const Image&, const RenderContext& ctx) const override {
    if (mapping_ == DistortionMapping::Identity) return make_kernel<CopyKernel>();
    const float circle_ratio = mapping_ == DistortionMapping::CircularFisheye
                                   ? frame_radii(ctx.frame_width, ctx.frame_height).inscribed
                                   : 0.0f;
    auto kernel = std::make_unique<DistortionKernel>(ctx, circle_ratio);
    fill_radius_table(kernel->table, mapping_, strength_, ctx.frame_width, ctx.frame_height);
    return std::unique_ptr<Kernel>(std::move(kernel));
  }

 private:
  DistortionMapping mapping_;
  float strength_;  // the mapping's constant k
};

OpResult build(ParamReader& p) {
  const auto a = float(std::clamp(p.number("amount") / 100.0, -1.0, 1.0));
  if (std::fabs(a) < 0.001f) return std::make_unique<DistortionOp>(DistortionMapping::Identity, 0);
  if (p.choice("mode") == std::string_view("lens")) {
    // Barrel for positive amounts, pincushion for negative ones.
    return std::make_unique<DistortionOp>(DistortionMapping::Lens, a > 0 ? a * 0.5f : a * 0.3f);
  }
  // Up to 80 degrees of half field, in radians.
  if (a < 0) {
    return std::make_unique<DistortionOp>(DistortionMapping::InverseFisheye, a * -1.3962635f);
  }
  const bool circle = p.flag("circle");
  return std::make_unique<DistortionOp>(
      circle ? DistortionMapping::CircularFisheye : DistortionMapping::Fisheye, a * 1.3962635f);
}

}  // namespace

const Filter& distortion_filter() {
  static const DefinedFilter f("distortion", make_schema, build);
  return f;
}

}  // namespace bw
