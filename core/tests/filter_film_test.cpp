// film: the characteristic curve's worked values and how the grain is spread over tones and
// channels.

#include <gtest/gtest.h>

#include <cmath>

#include "core/tests/film1_test_util.hpp"

namespace bw::film_test {
namespace {

TEST(Film, CurveValues) {
  struct Case {
    ParamMap params;
    int in, out;
  };
  // amount 0 leaves the curve alone, with no grain.
  const Case cases[] = {
      {{{"amount", 0}}, 0, 1},
      {{{"amount", 0}}, 240, 238},
      {{{"amount", 0}}, 255, 248},
      {{{"amount", 0}, {"toe", 0}, {"shoulder", 0}}, 0, 0},
      {{{"amount", 0}, {"toe", 0}, {"shoulder", 0}}, 255, 254},
      {{{"amount", 0}, {"fade", 20}}, 0, 52},
      {{{"amount", 0}, {"fade", 20}}, 255, 249},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump() + " in " + std::to_string(c.in));
    const auto v = uint8_t(c.in);
    const Px out = apply("film", c.params, {v, v, v});
    EXPECT_EQ(out, (Px{uint8_t(c.out), uint8_t(c.out), uint8_t(c.out)}));
  }
}

TEST(Film, CurveIsMonotonicAndSharedByChannels) {
  for (const ParamMap& p :
       {ParamMap{{"amount", 0}}, ParamMap{{"amount", 0}, {"exposure", -3}, {"contrast", 200}},
        ParamMap{{"amount", 0},
                 {"exposure", 3},
                 {"contrast", 50},
                 {"toe", 100},
                 {"shoulder", 100},
                 {"fade", 20}}}) {
    SCOPED_TRACE(p.dump());
    auto op = build("film", p);
    std::vector<uint8_t> ramp(256 * 3);
    for (int i = 0; i < 256; ++i) ramp[size_t(i) * 3] = ramp[size_t(i) * 3 + 1] = uint8_t(i);
    for (int i = 0; i < 256; ++i) ramp[size_t(i) * 3 + 2] = uint8_t(255 - i);
    std::vector<uint8_t> out(ramp.size());
    op->map_pixels(ramp, out);
    for (size_t i = 1; i < 256; ++i) EXPECT_LE(out[(i - 1) * 3], out[i * 3]) << i;
    for (size_t i = 0; i < 256; ++i) {
      EXPECT_EQ(out[i * 3], out[i * 3 + 1]);
      EXPECT_EQ(out[i * 3 + 2], out[(255 - i) * 3]);
    }
    // The grain-free kernel is the same table.
    const Image src = Image::from_raw(256, 1, Bytes(ramp.begin(), ramp.end())).value();
    const Image rendered = render("film", p, src);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), rendered.bytes().begin()));
  }
}

// Standard deviation of one channel, and the largest difference between channels of a pixel.
struct Spread {
  double sd = 0;
  int channel_gap = 0;
};

Spread spread(const Image& img, size_t channel) {
  double sum = 0, sq = 0;
  int gap = 0;
  const auto b = img.bytes();
  const size_t n = b.size() / 3;
  for (size_t i = 0; i < n; ++i) {
    const double v = b[i * 3 + channel];
    sum += v;
    sq += v * v;
    gap = std::max({gap, std::abs(b[i * 3] - b[i * 3 + 1]), std::abs(b[i * 3 + 1] - b[i * 3 + 2])});
  }
  const double mean = sum / double(n);
  return {std::sqrt(sq / double(n) - mean * mean), gap};
}

// A 64 x 64 patch of a 4000 px frame, where the default grain cell is 2 px.
const Frame kBigFrame{4000, 3000, 1200, 800};

TEST(Film, GrainChromaMixesCommonAndChannelNoise) {
  const Image grey = flat(64, 64, {118, 118, 118});
  const Image mono = render_in("film", {{"chroma", 0}}, grey, kBigFrame);
  EXPECT_EQ(spread(mono, 0).channel_gap, 0);
  EXPECT_GT(spread(mono, 0).sd, 3.0);

  const Image colour = render_in("film", {{"chroma", 100}}, grey, kBigFrame);
  EXPECT_GT(spread(colour, 0).channel_gap, 10);
  // Independent channel grains: red and green barely correlate.
  double sr = 0, sg = 0, srg = 0, srr = 0, sgg = 0;
  const auto b = colour.bytes();
  const size_t n = b.size() / 3;
  for (size_t i = 0; i < n; ++i) {
    const double r = b[i * 3], g = b[i * 3 + 1];
    sr += r, sg += g, srg += r * g, srr += r * r, sgg += g * g;
  }
  const double cov = srg / n - (sr / n) * (sg / n);
  const double corr = cov / std::sqrt((srr / n - sr * sr / n / n) * (sgg / n - sg * sg / n / n));
  EXPECT_LT(std::abs(corr), 0.3);
}

TEST(Film, GrainIsStrongestInTheMidtones) {
  const auto sd_at = [](uint8_t v) {
    return spread(render_in("film", {{"amount", 100}, {"chroma", 0}}, flat(64, 64, {v, v, v}),
                            kBigFrame),
                  0)
        .sd;
  };
  const double mid = sd_at(118), black = sd_at(0);
  EXPECT_GT(mid, 10.0);
  EXPECT_GT(mid, 4.0 * black);
}

TEST(Film, GrainFadesBelowOnePixelPerCell) {
  // The default cell is 0.5 px in a 1000 px frame and 0.25 px in a 500 px one: both far below a
  // pixel, so halving the scale halves the grain.
  const Image grey = flat(64, 64, {118, 118, 118});
  const double half_px = spread(render_in("film", {}, grey, {1000, 750, 300, 200}), 0).sd;
  const double quarter_px = spread(render_in("film", {}, grey, {500, 375, 150, 100}), 0).sd;
  EXPECT_GT(half_px, 2.0);
  EXPECT_NEAR(quarter_px / half_px, 0.5, 0.1);
}

}  // namespace
}  // namespace bw::film_test
