/*
 * Tests the star_reduction filter against a direct reference computation and checks its margins,
 * no-op cases, region renders and thread-count independence. star_field builds a repeatable night
 * sky from lowbias32 hashes. brute_force recomputes the filter per channel in linear light: a
 * square min then max gives the star-free background, the excess over it is the star part, and a
 * square max of that excess is its local peak. The star part is then shrunk by a power curve and
 * dimmed, gated by a smoothstep of the peak's luminance. The tests demand byte equality with that
 * reference, with a margin-grown region render and across thread counts.
 */
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/gamma.hpp"
#include "core/numeric.hpp"
#include "core/registry.hpp"
#include "core/tests/filter_test_util.hpp"

namespace bw {
namespace {

using json = nlohmann::json;
using test::filled;
using test::render;
using test::same_bytes;

std::unique_ptr<FilterOp> make_op(const json& params) {
  return test::build("star_reduction", params);
}

void put(Image& img, uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b) {
  auto row = img.row_mut(y);
  row[x * 3] = r;
  row[x * 3 + 1] = g;
  row[x * 3 + 2] = b;
}

// Channel defaults to 0, so callers without c compare red bytes only.
uint8_t at(const Image& img, uint32_t x, uint32_t y, uint32_t c = 0) {
  return img.row(y)[x * 3 + c];
}

// A night sky: a faint uneven background with hashed stars of a few pixels, some coloured.
Image star_field(uint32_t w, uint32_t h, uint32_t seed) {
  Image img = Image::create(w, h).value();
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      // Background is 12 plus a diagonal ramp of 0..8 plus two hashed bits (0..3), giving 12..23
      // with blue 4 higher.
      const auto base = uint8_t(12 + (x + 2 * y) % 9 + (lowbias32(seed + y * w + x) & 3u));
      put(img, x, y, base, base, uint8_t(base + 4));
    }
  }
  // Roughly one star per 60 pixels, and positions may repeat or overlap.
  for (uint32_t i = 0; i < w * h / 60; ++i) {
    const uint32_t hsh = lowbias32(seed * 31u + i);
    const uint32_t cx = hsh % w, cy = (hsh / w) % h;
    // Peak is 60 + (0..195), so 60..255.
    const auto peak = uint8_t(60 + (hsh >> 24) % 196);
    // When the hash's low bit is set, green drops by an eighth of the peak, so 200 gives green
    // 175. This yields coloured stars.
    put(img, cx, cy, peak, uint8_t(peak - peak / 8 * (hsh & 1u)), peak);
    // Bit 1 adds four half-peak neighbours, skipped where they would fall outside the picture.
    if (hsh & 2u) {  // a star with wings
      for (auto [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
        const int x = int(cx) + dx, y = int(cy) + dy;
        if (x >= 0 && y >= 0 && x < int(w) && y < int(h)) {
          put(img, uint32_t(x), uint32_t(y), uint8_t(peak / 2), uint8_t(peak / 2),
              uint8_t(peak / 2));
        }
      }
    }
  }
  return img;
}

// The filter computed the slow, obvious way: every extreme taken over its clipped window directly,
// on the whole picture at once.
Image brute_force(const Image& src, uint32_t r, float amount, float dim, float threshold) {
  const int w = int(src.width()), h = int(src.height()), ri = int(r);
  // Amount is capped at 80 %, so (1 - a)^2 is at least 0.04 and the exponent at most 25. Amount 30
  // gives a = 0.3 and exponent 1 / 0.49, about 2.04.
  const float a = clampf(amount / 100.0f, 0.0f, 0.8f);
  const float exponent = 1.0f / ((1.0f - a) * (1.0f - a));
  // Dim 100 makes keep 0, which removes the star part outright.
  const float keep = 1.0f - dim / 100.0f;
  const float thr = threshold / 100.0f;
  // A square extreme is the extreme over the row segments of the column segment.
  const auto square = [&](const std::vector<float>& in, bool take_max) {
    const auto pick = [&](float a, float b) { return take_max ? std::max(a, b) : std::min(a, b); };
    std::vector<float> rows(in.size()), out(in.size());
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        float e = in[size_t(y * w + x)];
        for (int xx = std::max(0, x - ri); xx <= std::min(w - 1, x + ri); ++xx) {
          e = pick(e, in[size_t(y * w + xx)]);
        }
        rows[size_t(y * w + x)] = e;
      }
    }
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        float e = rows[size_t(y * w + x)];
        for (int yy = std::max(0, y - ri); yy <= std::min(h - 1, y + ri); ++yy) {
          e = pick(e, rows[size_t(yy * w + x)]);
        }
        out[size_t(y * w + x)] = e;
      }
    }
    return out;
  };
  std::vector<float> L[3], S[3], E[3];
  for (int c = 0; c < 3; ++c) {
    L[c].resize(size_t(w * h));
    for (int i = 0; i < w * h; ++i)
      L[c][size_t(i)] = srgb8_to_linear(src.bytes()[size_t(i) * 3 + c]);
    // Min then max is an opening: bright features narrower than the window are erased, leaving the
    // background S.
    S[c] = square(square(L[c], false), true);
    std::vector<float> t(L[c].size());
    // t is what sticks out above the background, never negative.
    for (size_t i = 0; i < t.size(); ++i) t[i] = std::max(L[c][i] - S[c][i], 0.0f);
    // E is the largest excess within the window around each pixel. Since the window holds the
    // pixel itself, t never exceeds E.
    E[c] = square(t, true);
  }
  Image out = Image::create(src.width(), src.height()).value();
  for (size_t i = 0; i < size_t(w * h); ++i) {
    const float ye = (0.2126f * E[0][i] + 0.7152f * E[1][i]) + 0.0722f * E[2][i];
    // g is 0 up to the threshold and reaches 1 at twice it. Where g is 0 the source byte is copied
    // untouched.
    const float g = smoothstep(thr, 2.0f * thr, ye);
    for (int c = 0; c < 3; ++c) {
      uint8_t v = src.bytes()[i * 3 + size_t(c)];
      if (g > 0.0f) {
        const float s = S[c][i], t = std::max(L[c][i] - s, 0.0f), p = E[c][i];
        // With t <= p the ratio is at most 1, so the exponent shrinks faint wings far more than
        // the core. A pixel whose excess equals its peak keeps p * keep. A wing at p/2 with
        // exponent 25 keeps about 3e-8 of p.
        const float tn = p > 0.0f && t > 0.0f ? p * std::pow(t / p, exponent) * keep : 0.0f;
        // Blends from the original s + t toward s + tn by the gate g.
        v = linear_to_srgb8((tn - t) * g + (s + t));
      }
      out.bytes_mut()[i * 3 + size_t(c)] = v;
    }
  }
  return out;
}

TEST(StarReduction, RadiusAndMargin) {
  struct Case {
    json params;
    float long_edge;
    uint32_t margin;
  };
  // The cases fit a radius of size percent of the long edge, halved, rounded and at least 1, with
  // a margin of three radii. Size 0.5 at 30000 gives 150 / 2 = 75 and margin 225. Amount and dim
  // both 0 give margin 0.
  const Case cases[] = {
      {json::object(), 1000, 3},                 // radius round(0.75) = 1
      {json::object(), 6000, 15},                // radius round(4.5) = 5
      {json::object(), 10, 3},                   // never below one pixel
      {{{"size", 0.5}}, 30000, 225},             // the largest star at the largest frame
      {{{"amount", 0}, {"dim", 0}}, 6000, 0},    // inactive
      {{{"amount", 0}, {"dim", 40}}, 6000, 15},  // dimming alone is active
  };
  for (const Case& c : cases) {
    const auto op = make_op(c.params);
    EXPECT_EQ(op->margin(c.long_edge), c.margin) << c.params.dump() << " " << c.long_edge;
    // expand_rect grows each side by the margin without clamping to the 6000 x 4000 frame: margin
    // 225 moves the top to -175.
    const RectF grown = op->expand_rect({100, 50, 200, 150}, c.long_edge, 6000, 4000);
    EXPECT_EQ(grown,
              (RectF{100.0 - c.margin, 50.0 - c.margin, 200.0 + c.margin, 150.0 + c.margin}));
  }
}

TEST(StarReduction, NoOpAndStarlessPicturesStayUnchanged) {
  const Image stars = star_field(90, 40, 2);
  // Amount 0 and dim 0 must leave even a starry picture byte-identical.
  EXPECT_TRUE(same_bytes(render(*make_op({{"amount", 0}, {"dim", 0}}), stars), stars));
  // A flat picture has no excess over its opening, so every setting must keep it, down to 1x1 and
  // a 3-pixel-wide strip.
  for (const json& p : {json::object(), json{{"amount", 80}, {"dim", 100}}}) {
    for (const auto& [w, h] : {std::pair{70u, 45u}, {1u, 1u}, {3u, 70u}}) {
      const Image flat = filled(w, h, 200);
      EXPECT_TRUE(same_bytes(render(*make_op(p), flat), flat)) << w << "x" << h;
    }
  }
}

TEST(StarReduction, ShrinksAndRemovesStarsButLeavesLargeShapes) {
  // Radius 2 at long edge 800 with size 0.5 %.
  Image src = filled(120, 80, 10);
  put(src, 30, 30, 255, 255, 255);  // a star with wings
  for (auto [x, y] : {std::pair{29u, 30u}, {31u, 30u}, {30u, 29u}, {30u, 31u}}) {
    put(src, x, y, 128, 128, 128);
  }
  put(src, 60, 20, 30, 30, 30);         // a star too faint to count
  for (uint32_t y = 40; y < 76; ++y) {  // a moon far wider than the window
    for (uint32_t x = 70; x < 110; ++x) {
      if ((x - 90) * (x - 90) + (y - 58) * (y - 58) <= 17 * 17) put(src, x, y, 240, 235, 220);
    }
  }
  const auto changed_outside_stars = [&](const Image& out) {
    for (uint32_t y = 0; y < 80; ++y) {
      for (uint32_t x = 0; x < 120; ++x) {
        const bool star = std::abs(int(x) - 30) <= 1 && std::abs(int(y) - 30) <= 1;
        const bool moon_rim = std::abs(std::hypot(double(x) - 90, double(y) - 58) - 17) < 3;
        if (!star && !moon_rim && at(out, x, y) != at(src, x, y)) return true;
      }
    }
    return false;
  };
  // Long edge 800, origin 0,0 and a 120 x 80 frame: size 0.5 gives 4 / 2 = 2 pixels of radius.
  const RenderContext ctx{800, 0, 0, 120, 80};

  const Image removed = render(*make_op({{"amount", 0}, {"dim", 100}, {"size", 0.5}}), src, ctx);
  // Dim 100 gives keep 0, so the star and its wings fall to the background 10. The faint star
  // stays below the threshold and keeps its 30.
  EXPECT_EQ(at(removed, 30, 30), 10);
  EXPECT_EQ(at(removed, 29, 30), 10);
  EXPECT_EQ(at(removed, 30, 31), 10);
  EXPECT_EQ(at(removed, 60, 20), 30);
  EXPECT_FALSE(changed_outside_stars(removed));

  const Image shrunk = render(*make_op({{"amount", 80}, {"size", 0.5}}), src, ctx);
  // The core's excess equals its window peak, so the power curve leaves it. The half-bright wings
  // are raised to a large exponent and almost vanish.
  EXPECT_EQ(at(shrunk, 30, 30), 255);  // the core keeps its light
  EXPECT_LT(at(shrunk, 29, 30), 20);   // the wings nearly vanish
  EXPECT_LT(at(shrunk, 30, 29), 20);
  EXPECT_EQ(at(shrunk, 60, 20), 30);
  EXPECT_FALSE(changed_outside_stars(shrunk));

  // The default amount narrows the wings less.
  const Image mild = render(*make_op({{"size", 0.5}}), src, ctx);
  EXPECT_LT(at(mild, 29, 30), 128);
  EXPECT_GT(at(mild, 29, 30), at(shrunk, 29, 30));
}

// The banded, tiled van Herk filters against the obvious computation, across a tile seam, a
// short last band and stars touching the borders.
TEST(StarReduction, MatchesBruteForce) {
  const Image src = star_field(530, 37, 4);
  struct Case {
    float amount, dim, size, threshold, long_edge;
    uint32_t radius;
  };
  // Each radius must match the filter's own, checked through margin = 3 * radius. The last case is
  // below one pixel and clamps to radius 1.
  for (const Case& c : {Case{30, 0, 0.15f, 3, 2000, 2}, Case{80, 40, 0.5f, 1, 2000, 5},
                        Case{0, 100, 0.05f, 0.2f, 530, 1}}) {
    const auto op = make_op(
        {{"amount", c.amount}, {"dim", c.dim}, {"size", c.size}, {"threshold", c.threshold}});
    ASSERT_EQ(op->margin(c.long_edge), 3 * c.radius);
    const RenderContext ctx{c.long_edge, 0, 0, 530, 37};
    const Image want = brute_force(src, c.radius, c.amount, c.dim, c.threshold);
    const Image got = render(*op, src, ctx);
    // The reference must actually change the picture, so equality with it cannot pass merely by
    // copying the source.
    EXPECT_FALSE(same_bytes(want, src));
    EXPECT_TRUE(same_bytes(got, want)) << "radius " << c.radius;
  }
}

// A region grown by the margin, rendered with its corner as origin and the frame's long edge,
// matches the whole render; its tiles and bands fall elsewhere.
TEST(StarReduction, RegionMatchesWholeRender) {
  const Image src = star_field(700, 90, 6);
  const auto op = make_op({{"amount", 60}, {"dim", 20}, {"size", 0.5}});
  const RenderContext whole_ctx{2400, 0, 0, 700, 90};  // radius 6, margin 18
  const Image whole = render(*op, src, whole_ctx);
  const RectF want{450, 30, 640, 71};
  // The crop starts at the grown corner. The min keeps the far side inside the 700 x 90 picture,
  // though here 640 + 18 and 71 + 18 already fit.
  const RectF grown = op->expand_rect(want, whole_ctx.long_edge, 700, 90);
  const auto x0 = uint32_t(grown.x0), y0 = uint32_t(grown.y0);
  const auto x1 = uint32_t(std::min(700.0, grown.x1)), y1 = uint32_t(std::min(90.0, grown.y1));
  const Image crop = src.crop(x0, y0, x1 - x0, y1 - y0).value();
  RenderContext ctx = whole_ctx;
  // The origin places the crop inside the frame, and the long edge stays the frame's, so the
  // radius and gating match the whole render.
  ctx.origin_x = float(x0);
  ctx.origin_y = float(y0);
  const Image part = render(*op, crop, ctx);
  for (uint32_t y = uint32_t(want.y0); y < uint32_t(want.y1); ++y) {
    const auto a = whole.row(y).subspan(size_t(want.x0) * 3, size_t(want.x1 - want.x0) * 3);
    // Frame row y is crop row y - y0, and frame column want.x0 sits at want.x0 - x0 in the crop.
    const auto b = part.row(y - y0).subspan((size_t(want.x0) - x0) * 3, a.size());
    ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin())) << "row " << y;
  }
}

TEST(StarReduction, SameBytesWithOneThreadOrMany) {
  const Image src = star_field(1100, 70, 8);  // three tiles, three bands
  const auto op = make_op({{"amount", 50}, {"dim", 30}, {"size", 0.5}});
  Image single;
  {
    // global_control caps TBB at one thread only while this scope lives. The second render runs
    // with the default parallelism.
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    single = render(*op, src);
  }
  EXPECT_TRUE(same_bytes(single, render(*op, src)));
}

}  // namespace
}  // namespace bw
