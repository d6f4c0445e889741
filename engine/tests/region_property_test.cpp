// Region renders against the same area of the whole render, for every filter of the catalogue and
// for random chains, on a small generated photo.
//
// The sweep's size: BW_REGION_SWEEP random parameter sets per filter and four times as many
// random chains (default 2 and 8); BW_REGION_W the small photo's width (144), BW_REGION_STRIP the
// strips' length (2400), BW_REGION_SEED the seed (1), BW_REGION_FILTER one filter id alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/registry.hpp"
#include "engine/session.hpp"
#include "engine/tests/fakes.hpp"

namespace bw {
namespace {

using nlohmann::json;

// Filters whose region may differ from the whole render: each smears its light along lines as
// long as the frame, so a region lacks the light of sources beyond its margin (a few e-foldings of
// the tail away). Each is held to the largest difference and the share of pixels off by more
// than a few levels that sweeps over many seeds gave, with headroom. Everything else must match
// exactly.
constexpr int kFewLevels = 4;
// The share of a chain's pixels that may differ by more than its filters allow.
constexpr double kChainShare = 0.01;
struct Allowed {
  const char* id;
  const char* why;
  int levels;    // the most any channel may differ
  double share;  // the share of the compared pixels that may differ by more than kFewLevels
};
const Allowed kAllowed[] = {
    {"anamorphic", "streaks of lights beyond the margin", 2, 0},
    {"diffraction", "rays of lights beyond the margin", 2, 0},
};

const Allowed* allowed(std::string_view id) {
  for (const Allowed& a : kAllowed)
    if (id == a.id) return &a;
  return nullptr;
}

uint32_t env_u32(const char* name, uint32_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? uint32_t(std::strtoul(v, nullptr, 10)) : fallback;
}

// A small photo-like picture: a sky gradient over textured ground, a dark shape, hard edges,
// a few small bright lights and a clipped highlight.
Image photo(uint32_t w, uint32_t h) {
  auto img = Image::create(w, h).value();
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> noise(-12, 12);
  const uint32_t horizon = h * 5 / 9;
  for (uint32_t y = 0; y < h; ++y) {
    auto row = img.row_mut(y);
    for (uint32_t x = 0; x < w; ++x) {
      double r, g, b;
      if (y < horizon) {
        const double t = double(y) / horizon;
        r = 90 + 110 * t, g = 140 + 80 * t, b = 230 - 20 * t;
      } else {
        const double t = double(y - horizon) / (h - horizon);
        const double tex = 20 * std::sin(x * 0.7 + y * 0.3) + 15 * std::sin(x * 0.13 - y * 0.41);
        r = 70 + 40 * t + tex, g = 100 - 30 * t + tex, b = 40 + tex * 0.5;
      }
      const double dx = double(x) - w * 0.62, dy = double(y) - h * 0.5;
      if (dx * dx / 4 + dy * dy < double(h * h) / 30) r *= 0.25, g *= 0.25, b *= 0.3;
      if (x > w / 5 && x < w / 5 + 6 && y > h / 4) r = 240, g = 235, b = 220;
      const int n = noise(rng);
      row[3 * x] = uint8_t(std::clamp(r + n, 0.0, 255.0));
      row[3 * x + 1] = uint8_t(std::clamp(g + n, 0.0, 255.0));
      row[3 * x + 2] = uint8_t(std::clamp(b + n, 0.0, 255.0));
    }
  }
  const std::pair<uint32_t, uint32_t> lights[] = {
      {w / 9, h / 7}, {w * 3 / 4, h / 5}, {w / 2, h * 2 / 3}, {w - 3, h - 4}, {w * 2 / 5, 2}};
  for (auto [lx, ly] : lights) {
    for (uint32_t y = ly > 0 ? ly - 1 : 0; y <= std::min(ly + 1, h - 1); ++y) {
      for (uint32_t x = lx > 0 ? lx - 1 : 0; x <= std::min(lx + 1, w - 1); ++x) {
        auto row = img.row_mut(y);
        row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = 255;
      }
    }
  }
  return img;
}

// A night street: dark sky over darker walls, rows of lit windows and small clipped lamps, the
// kind of picture the light filters are turned up on.
Image night(uint32_t w, uint32_t h) {
  auto img = Image::create(w, h).value();
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> noise(-6, 6);
  for (uint32_t y = 0; y < h; ++y) {
    auto row = img.row_mut(y);
    for (uint32_t x = 0; x < w; ++x) {
      const double fy = double(y) / h;
      double r = 8 + 20 * fy, g = 10 + 18 * fy, b = 30 + 10 * fy;
      if (fy > 0.35 + 0.2 * std::sin(x * 0.004) * std::sin(x * 0.0011 + 1)) {
        r = 14, g = 13, b = 16;
        const bool lit = (x / 27 + y / 26) * 2654435761u >> 28 & 1;
        if ((x / 9) % 3 == 0 && (y / 13) % 2 == 0 && lit) r = 230, g = 190, b = 110;
      }
      const int n = noise(rng);
      row[3 * x] = uint8_t(std::clamp(r + n, 0.0, 255.0));
      row[3 * x + 1] = uint8_t(std::clamp(g + n, 0.0, 255.0));
      row[3 * x + 2] = uint8_t(std::clamp(b + n, 0.0, 255.0));
    }
  }
  std::uniform_int_distribution<uint32_t> px(0, w - 1), py(0, h - 1), size(1, 6);
  for (int i = 0; i < 40; ++i) {
    const int cx = int(px(rng)), cy = int(py(rng)), r = int(size(rng));
    for (int y = std::max(cy - r, 0); y <= std::min(cy + r, int(h) - 1); ++y) {
      for (int x = std::max(cx - r, 0); x <= std::min(cx + r, int(w) - 1); ++x) {
        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) > r * r) continue;
        auto row = img.row_mut(uint32_t(y));
        row[3 * x] = 255, row[3 * x + 1] = 250, row[3 * x + 2] = 235;
      }
    }
  }
  return img;
}

// A random value for every parameter of the schema.
json random_params(const FilterSchema& schema, std::mt19937& rng) {
  json p = json::object();
  for (const ParamGroup& g : schema.groups) {
    for (const Param& prm : g.params) {
      const std::string id(prm.id);
      std::visit(
          [&](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, SliderKind>) {
              const double steps = std::floor((k.max - k.min) / k.step + 1e-9);
              std::uniform_int_distribution<int64_t> d(0, int64_t(steps));
              p[id] = k.min + double(d(rng)) * k.step;
            } else if constexpr (std::is_same_v<K, CheckboxKind>) {
              p[id] = std::bernoulli_distribution(0.5)(rng);
            } else if constexpr (std::is_same_v<K, SelectKind>) {
              std::uniform_int_distribution<size_t> d(0, k.options.size() - 1);
              p[id] = std::string(k.options[d(rng)].id);
            } else {
              p[id] = std::uniform_real_distribution<double>(0, 360)(rng);
            }
          },
          prm.kind);
    }
  }
  return p;
}

// Where and how much region renders differ from the same areas of the whole render.
struct Diff {
  uint64_t compared = 0;
  uint64_t pixels = 0;                 // that differ at all
  std::array<uint64_t, 256> by_max{};  // pixels by their largest channel difference
  int max = 0;
  std::string where;  // the first case that differed

  // The share of the compared pixels that differ by more than `levels`.
  double beyond(int levels) const {
    uint64_t n = 0;
    for (size_t m = size_t(levels) + 1; m < by_max.size(); ++m) n += by_max[m];
    return compared == 0 ? 0 : double(n) / double(compared);
  }
};

struct Checker {
  Image source;
  Session session;
  std::optional<Image> whole_1x;  // the chain's whole render at 1:1, once per sweep

  explicit Checker(Image src) : source(src.crop(0, 0, src.width(), src.height()).value()) {
    EXPECT_TRUE(session.open(fake::decoded(std::move(src)), 1, "p"));
  }

  // The frame at scale `s` that the region's scaled area is part of: the whole source scaled,
  // with the area the region render scales pasted where the context places it. Empty when the
  // area does not lie on the frame's pixel lattice.
  std::optional<Image> frame_for(const RegionPlan& p, uint32_t fw, uint32_t fh) const {
    if (p.ctx.origin_x != std::floor(p.ctx.origin_x) ||
        p.ctx.origin_y != std::floor(p.ctx.origin_y)) {
      return std::nullopt;
    }
    const auto ox = uint32_t(p.ctx.origin_x), oy = uint32_t(p.ctx.origin_y);
    if (ox + p.sw > fw || oy + p.sh > fh) return std::nullopt;
    const uint32_t W = source.width(), H = source.height();
    Image frame = fw == W && fh == H ? source.crop(0, 0, W, H).value()
                                     : resize_image(source, fw, fh, Resample::Lanczos3).value();
    Image area = source.crop(p.area.x, p.area.y, p.area.w, p.area.h).value();
    if (p.sw != p.area.w || p.sh != p.area.h)
      area = resize_image(area, p.sw, p.sh, Resample::Lanczos3).value();
    for (uint32_t y = 0; y < p.sh; ++y) {
      const auto from = area.row(y);
      std::copy(from.begin(), from.end(), frame.row_mut(oy + y).begin() + 3 * ox);
    }
    return frame;
  }

  // Renders `rect` at 1 / `div` scale as a region and as part of the whole frame; adds the
  // difference to `d`. Returns false when the case could not be set up at this scale.
  bool compare(Rect rect, uint32_t div, Diff& d, const std::string& label) {
    const uint32_t W = source.width(), H = source.height();
    const uint32_t ow = rect.w / div, oh = rect.h / div;
    const RegionPlan p = plan_region(rect, ow, oh, W, H, session.steps(), Which::Result);
    std::expected<Image, SessionError> whole = std::unexpected(SessionError::no_image());
    if (div == 1 && whole_1x) {
      whole = whole_1x->crop(0, 0, W, H).value();  // at 1:1 the frame is the source itself
    } else {
      auto frame = frame_for(p, W / div, H / div);
      if (!frame) return false;
      whole = apply_steps(session.steps(), Which::Result, *frame, RenderContext::whole(*frame));
      if (div == 1 && whole) whole_1x = whole->crop(0, 0, W, H).value();
    }
    auto region = session.render_region(rect, ow, oh, Which::Result, {});
    EXPECT_TRUE(whole && region) << label;
    if (!whole || !region) return true;
    const Image want = whole
                           ->crop(uint32_t(p.ctx.origin_x) + p.cut_x,
                                  uint32_t(p.ctx.origin_y) + p.cut_y, p.out_w, p.out_h)
                           .value();
    const auto a = region->bytes(), b = want.bytes();
    EXPECT_EQ(a.size(), b.size()) << label;
    if (a.size() != b.size()) return true;
    uint64_t n = 0;
    for (size_t i = 0; i < a.size(); i += 3) {
      int m = 0;
      for (size_t c = 0; c < 3; ++c) m = std::max(m, std::abs(int(a[i + c]) - int(b[i + c])));
      if (m != 0) ++n;
      ++d.by_max[size_t(m)];
      d.max = std::max(d.max, m);
    }
    d.compared += a.size() / 3;
    if (n != 0 && d.where.empty()) {
      d.where = label + " rect " + std::to_string(rect.x) + "," + std::to_string(rect.y) + " " +
                std::to_string(rect.w) + "x" + std::to_string(rect.h) + " 1/" + std::to_string(div);
    }
    d.pixels += n;
    return true;
  }

  // Rectangles at the corners, the edges and the middle, at 1:1 and at half scale; a rectangle
  // off the half-scale lattice is moved by a pixel until it lies on it.
  void sweep(Diff& d, const std::string& label) {
    whole_1x.reset();
    const uint32_t W = source.width(), H = source.height();
    const uint32_t rw = std::min(W, 48u) & ~1u, rh = std::min(H, 32u) & ~1u;
    const uint32_t mx = (W - rw) / 2, my = (H - rh) / 2;
    const Rect rects[] = {{0, 0, rw, rh},           {W - rw, 0, rw, rh}, {0, H - rh, rw, rh},
                          {W - rw, H - rh, rw, rh}, {mx, 0, rw, rh},     {0, my, rw, rh},
                          {mx, my, rw, rh},         {W - rw, my, rw, rh}};
    for (const Rect& r : rects) {
      compare(r, 1, d, label);
      bool done = false;
      for (uint32_t shift = 0; shift < 4 && !done; ++shift) {
        Rect s = r;
        s.x = r.x >= (shift & 1) ? r.x - (shift & 1) : r.x;
        s.y = r.y >= (shift >> 1) ? r.y - (shift >> 1) : r.y;
        done = compare(s, 2, d, label);
      }
    }
  }
};

// The photos swept: a small frame, and two long strips whose long edge gives the working grids
// the cell sizes of a full-size photo at little cost.
std::vector<Image> photos() {
  const uint32_t w = env_u32("BW_REGION_W", 144), strip = env_u32("BW_REGION_STRIP", 2400);
  return {photo(w, w * 2 / 3), photo(strip, 40), photo(40, strip)};
}

TEST(RegionProperty, EveryFilterMatchesTheWholeRender) {
  const uint32_t sets = env_u32("BW_REGION_SWEEP", 2);
  const char* only = std::getenv("BW_REGION_FILTER");  // one filter id, when debugging
  std::map<std::string, Diff> diffs;
  for (Image& img : photos()) {
    std::mt19937 rng(env_u32("BW_REGION_SEED", 1));
    Checker c(std::move(img));
    for (const Filter* f : filter_registry()) {
      const std::string id(f->id());
      if (only != nullptr && id != only) continue;
      for (uint32_t k = 0; k <= sets; ++k) {
        const json params = k == 0 ? json::object() : random_params(f->schema(), rng);
        ASSERT_TRUE(c.session.set_steps({StepIn{id, params}}));
        c.sweep(diffs[id], id + " " + params.dump() + " on " + std::to_string(c.source.width()) +
                               "x" + std::to_string(c.source.height()));
      }
    }
  }
  for (const auto& [id, d] : diffs) {
    const Allowed* a = allowed(id);
    if (a != nullptr) {
      std::cout << id << " (" << a->why << "): " << d.pixels << " of " << d.compared
                << " pixels off (a share of " << d.beyond(kFewLevels) << " by more than "
                << kFewLevels << " levels), by up to " << d.max << "\n";
      EXPECT_LE(d.max, a->levels) << id << " first at " << d.where;
      EXPECT_LE(d.beyond(kFewLevels), a->share) << id << " first at " << d.where;
    } else {
      EXPECT_EQ(d.pixels, 0u) << id << " off by up to " << d.max << " at " << d.where;
    }
  }
}

// Each filter turned up as users do, at 1:1 (the 100 % view), on two strips whose long edge of
// 6000 pixels gives the working grids the cells of a 24 MP photo: a region must be the whole
// render's crop.
TEST(RegionProperty, StrongSettingsMatchTheWholeRender) {
  struct Case {
    const char* id;
    json params;
  };
  const Case cases[] = {
      {"halation_film", {{"radius", 2}, {"strength", 100}, {"tail", 100}, {"headroom", 6}}},
      {"orton", {{"radius", 5}, {"strength", 100}, {"exposure", 3}}},
      {"sabattier", {{"lines", 100}, {"threshold", 30}}},
      {"tilt_shift",
       {{"blur", 3}, {"band", 0}, {"transition", 5}, {"angle", 30}, {"position", 40}}},
      {"anamorphic",
       {{"strength", 100}, {"glow", 100}, {"length", 100}, {"size", 10}, {"threshold", 20}}},
      {"diffraction",
       {{"strength", 100},
        {"thickness", 0.3},
        {"threshold", 20},
        {"headroom", 10},
        {"count", "8"}}},
  };
  std::map<std::string, Diff> diffs;
  for (const auto& [w, h] : {std::pair(6000u, 1200u), std::pair(1200u, 6000u)}) {
    Checker c(night(w, h));
    // Off the cells' lattice, in the middle, at a corner and at the far edges.
    const Rect rects[] = {{w / 2 - 301, h / 2 - 203, 400, 300},
                          {37, 23, 400, 300},
                          {w - 400, h - 300, 400, 300},
                          {w - 517, 301, 400, 300}};
    for (const Case& k : cases) {
      ASSERT_TRUE(c.session.set_steps({StepIn{k.id, k.params}}));
      c.whole_1x.reset();
      for (const Rect& r : rects) {
        c.compare(r, 1, diffs[k.id],
                  std::string(k.id) + " on " + std::to_string(w) + "x" + std::to_string(h));
      }
    }
  }
  for (const Case& k : cases) {
    const Diff& d = diffs[k.id];
    EXPECT_EQ(d.pixels, 0u) << k.id << " " << k.params.dump() << ": " << d.pixels << " of "
                            << d.compared << " pixels off, by up to " << d.max << ", first at "
                            << d.where;
  }
}

// A bright lamp on a dark strip, its ray or streak thousands of pixels long: a view far along it
// at 1:1 holds the light the export holds, although the lamp lies outside the view.
TEST(RegionProperty, DistantLightsKeepTheirRays) {
  const uint32_t w = 6000, h = 1200;
  auto img = Image::create(w, h).value();
  std::fill(img.bytes_mut().begin(), img.bytes_mut().end(), uint8_t(12));
  const int lx = 600, ly = int(h / 2), r = 20;
  for (int y = ly - r; y <= ly + r; ++y) {
    for (int x = lx - r; x <= lx + r; ++x) {
      if ((x - lx) * (x - lx) + (y - ly) * (y - ly) <= r * r) {
        std::fill_n(img.row_mut(uint32_t(y)).begin() + 3 * x, 3, uint8_t(255));
      }
    }
  }
  Checker c(std::move(img));
  struct Case {
    const char* id;
    json params;
    uint32_t x;  // the view's left edge
  } cases[] = {
      {"diffraction",
       {{"strength", 100},
        {"thickness", 0.3},
        {"threshold", 20},
        {"headroom", 10},
        {"auto_headroom", false},
        {"count", "4"},
        {"rotation", 0}},
       3400},
      {"anamorphic",
       {{"strength", 100},
        {"glow", 30},
        {"length", 5},
        {"threshold", 20},
        {"headroom", 10},
        {"auto_headroom", false}},
       2800},
  };
  for (const Case& k : cases) {
    ASSERT_TRUE(c.session.set_steps({StepIn{k.id, k.params}}));
    c.whole_1x.reset();
    const Rect view{k.x, h / 2 - 150, 400, 300};
    Diff d;
    c.compare(view, 1, d, k.id);
    ASSERT_TRUE(c.whole_1x);
    const Image ray = c.whole_1x->crop(view.x, view.y, view.w, view.h).value();
    const auto bytes = ray.bytes();
    EXPECT_GT(*std::max_element(bytes.begin(), bytes.end()), 12 + 10) << k.id << ": no ray here";
    EXPECT_EQ(d.pixels, 0u) << k.id << " off by up to " << d.max;
  }
}

TEST(RegionProperty, RandomChainsMatchTheWholeRender) {
  const uint32_t chains = 4 * env_u32("BW_REGION_SWEEP", 2);
  std::mt19937 rng(env_u32("BW_REGION_SEED", 1) + 100);
  const auto catalogue = filter_registry();
  std::vector<Image> pics = photos();
  for (uint32_t k = 0; k < chains; ++k) {
    Checker c(pics[k % pics.size()]
                  .crop(0, 0, pics[k % pics.size()].width(), pics[k % pics.size()].height())
                  .value());
    std::vector<StepIn> chain;
    std::string label;
    // A chain holding filters whose regions may differ is held to the loosest of their levels,
    // but for a few pixels: a later step may turn a small difference into a large one (a palette,
    // a threshold), spread it (a blur) or move it (a geometric step).
    const Allowed* loosest = nullptr;
    const auto n = std::uniform_int_distribution<size_t>(2, kMaxSteps)(rng);
    for (size_t i = 0; i < n; ++i) {
      const Filter* f =
          catalogue[std::uniform_int_distribution<size_t>(0, catalogue.size() - 1)(rng)];
      const bool defaults = std::bernoulli_distribution(0.3)(rng);
      chain.push_back(
          {std::string(f->id()), defaults ? json::object() : random_params(f->schema(), rng)});
      label += chain.back().filter + chain.back().params.dump() + " ";
      if (const Allowed* a = allowed(f->id());
          a != nullptr && (loosest == nullptr || a->levels > loosest->levels)) {
        loosest = a;
      }
    }
    ASSERT_TRUE(c.session.set_steps(chain));
    Diff d;
    c.sweep(d, label);
    if (loosest == nullptr) {
      EXPECT_EQ(d.pixels, 0u) << "off by up to " << d.max << " at " << d.where;
    } else {
      EXPECT_LE(d.beyond(loosest->levels), kChainShare)
          << "off by up to " << d.max << " (" << loosest->id << " allows " << loosest->levels
          << ") at " << d.where;
    }
  }
}

}  // namespace
}  // namespace bw
