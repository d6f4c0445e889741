// The lens and projection filters: chromatic, distortion, motion_blur, little_planet and
// kaleidoscope. They map output pixels back to source positions, so besides their own looks the
// tests check that region renders (grown by expand_rect) match the whole frame.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/sample.hpp"
#include "core/tests/filter_test_util.hpp"

namespace bw {
namespace {

using test::build;
using test::max_diff;
using test::picture;
using test::pixel;
using test::Px;
using test::render_region;
using test::render_whole;
using test::same_bytes;
using test::solid;
using test::textured;

TEST(Sample, BilinearClampsIntoThePicture) {
  const Image img = picture(2, 2, {{0, 0, 0}, {100, 0, 0}, {0, 200, 0}, {100, 200, 40}});
  const Rgbf mid = bilinear_rgb(img, 0.5f, 0.5f);
  EXPECT_FLOAT_EQ(mid.r, 50.0f);
  EXPECT_FLOAT_EQ(mid.g, 100.0f);
  EXPECT_FLOAT_EQ(mid.b, 10.0f);
  for (const auto& [sx, sy] : std::vector<std::pair<float, float>>{
           {-5.0f, -5.0f}, {NAN, NAN}, {-0.0f, 1e30f}, {7.0f, 1.0f}}) {
    const Rgbf v = bilinear_rgb(img, sx, sy);
    const Tap tx = clamp_tap(sx, 2), ty = clamp_tap(sy, 2);
    EXPECT_LE(tx.i1, 1u);
    EXPECT_LE(ty.i1, 1u);
    EXPECT_TRUE(v.r >= 0 && v.r <= 100 && v.g >= 0 && v.g <= 200) << sx << "," << sy;
  }
}

// Parameters that leave the picture exactly as it was, including a linear blur of one pixel.
TEST(Optics, NoOpParametersCopy) {
  const Image src = textured(37, 23);
  const Image wide = textured(1000, 3);
  struct Case {
    const char* id;
    const char* params;
    const Image* img;
    bool identity;  // built as a plain copy, so regions need nothing more
  };
  const Case cases[] = {
      {"chromatic", R"({"amount": 0})", &src, true},
      {"chromatic", R"({"red": 0, "blue": 0})", &src, true},
      {"distortion", R"({"amount": 0})", &src, true},
      {"distortion", R"({"amount": 0, "mode": "lens"})", &src, true},
      {"motion_blur", R"({"amount": 0})", &src, true},
      {"motion_blur", R"({"amount": 1, "mode": "linear", "angle": 30})", &wide, false},
  };
  for (const auto& c : cases) {
    const auto op = build(c.id, ParamMap::parse(c.params));
    EXPECT_TRUE(same_bytes(render_whole(*op, *c.img), *c.img)) << c.id << " " << c.params;
    if (!c.identity) continue;
    const RectF r{3, 4, 10, 12};
    const auto ctx = RenderContext::whole(*c.img);
    EXPECT_EQ(op->expand_rect(r, ctx.long_edge, ctx.frame_width, ctx.frame_height), r) << c.id;
  }
}

TEST(Optics, OnePixelPictureIsKept) {
  const Image one = picture(1, 1, {{200, 90, 17}});
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"chromatic", "{}"},
      {"distortion", "{}"},
      {"distortion", R"({"circle": true, "amount": 100})"},
      {"distortion", R"({"mode": "lens", "amount": -100})"},
      {"motion_blur", R"({"amount": 100})"},
      {"motion_blur", R"({"amount": 100, "kind": "spin"})"},
      {"little_planet", "{}"},
      {"kaleidoscope", "{}"},
  };
  for (const auto& [id, params] : cases) {
    const auto op = build(id, ParamMap::parse(params));
    EXPECT_TRUE(same_bytes(render_whole(*op, one), one)) << id << " " << params;
  }
}

// A region render, grown by expand_rect and cut from the picture, equals the same area of the
// whole render, for areas at the corners, around the centre and along the edges.
TEST(Optics, RegionMatchesWholeRender) {
  const Image src = textured(61, 47, 5);
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"chromatic", R"({"amount": 100})"},
      {"chromatic", R"({"amount": 100, "red": -100, "blue": 60})"},
      {"distortion", "{}"},
      {"distortion", R"({"amount": -70})"},
      {"distortion", R"({"amount": 100, "circle": true})"},
      {"distortion", R"({"mode": "lens", "amount": 100})"},
      {"distortion", R"({"mode": "lens", "amount": -100})"},
      {"motion_blur", "{}"},
      {"motion_blur", R"({"amount": 100, "center_x": 30, "center_y": -20})"},
      {"motion_blur", R"({"amount": 80, "kind": "spin", "center_x": -10})"},
      {"motion_blur", R"({"amount": 100, "mode": "linear", "angle": 35})"},
      {"little_planet", "{}"},
      {"little_planet", R"({"mode": "tunnel", "mirror": false, "rotate": 100, "size": 150})"},
      {"kaleidoscope", "{}"},
      {"kaleidoscope", R"({"segments": 3, "rotate": 40, "zoom": 30, "center_x": 50})"},
      {"kaleidoscope", R"({"segments": 16, "zoom": 400, "center_y": -35})"},
  };
  struct Area {
    uint32_t x, y, w, h;
  };
  const Area areas[] = {
      {0, 0, 12, 9}, {25, 18, 11, 11}, {49, 35, 12, 12}, {3, 30, 20, 6}, {40, 2, 9, 20}};
  for (const auto& [id, params] : cases) {
    const auto op = build(id, ParamMap::parse(params));
    const Image whole = render_whole(*op, src);
    for (const auto& a : areas) {
      const Image region = render_region(*op, src, a.x, a.y, a.w, a.h);
      const Image expect = whole.crop(a.x, a.y, a.w, a.h).value();
      EXPECT_TRUE(same_bytes(region, expect)) << id << " " << params << " at " << a.x << "," << a.y
                                              << " max diff " << max_diff(region, expect);
    }
  }
}

TEST(Chromatic, MarginFollowsTheShift) {
  const auto def = build("chromatic", ParamMap::object());
  EXPECT_EQ(def->margin(4000.0f), 62u);  // 3 % of 4000 at half strength, plus 2
  const auto [mx, my] = def->margin_xy(4000.0f);
  EXPECT_EQ(mx, 62u);
  EXPECT_EQ(my, 62u);
  EXPECT_EQ(def->expand_rect({100, 200, 300, 400}, 4000, 4000, 3000), (RectF{38, 138, 362, 462}));
  EXPECT_EQ(build("chromatic", ParamMap::parse(R"({"red": -20, "blue": 10})"))->margin(4000), 14u);
  EXPECT_EQ(build("chromatic", ParamMap::parse(R"({"amount": 0})"))->margin(4000), 0u);
}

TEST(Chromatic, GreenAndCentreStay) {
  const Image src = textured(41, 31, 2);
  const Image out = render_whole(*build("chromatic", ParamMap::parse(R"({"amount": 100})")), src);
  EXPECT_FALSE(same_bytes(out, src));
  for (size_t i = 1; i < src.bytes().size(); i += 3) ASSERT_EQ(out.bytes()[i], src.bytes()[i]);
  EXPECT_EQ(pixel(out, 20, 15), pixel(src, 20, 15));
  // Red fringes point outward and blue inward by default: on the right of the frame the red
  // image is read from nearer the centre, the blue one from farther out.
  const Image ramp = [] {
    Image img = Image::create(41, 1).value();
    for (uint32_t x = 0; x < 41; ++x) {
      img.row_mut(0)[x * 3] = img.row_mut(0)[x * 3 + 2] = uint8_t(x * 6);
    }
    return img;
  }();
  const Image shifted =
      render_whole(*build("chromatic", ParamMap::parse(R"({"amount": 100})")), ramp);
  EXPECT_LT(pixel(shifted, 38, 0)[0], pixel(ramp, 38, 0)[0]);
  EXPECT_GT(pixel(shifted, 38, 0)[2], pixel(ramp, 38, 0)[2]);
}

// The sampling positions are the whole frame's, whatever the region's origin: a sweep of region
// origins over a frame with a half-pixel centre matches the whole render byte for byte.
TEST(Chromatic, RegionsSampleWhereTheWholeFrameDoes) {
  const Image src = textured(241, 163, 9);
  for (const char* params : {R"({"amount": 100})", R"({"amount": 70, "red": -45, "blue": 85})"}) {
    const auto op = build("chromatic", ParamMap::parse(params));
    const Image whole = render_whole(*op, src);
    int worst = 0;
    for (uint32_t y = 0; y + 24 <= 163; y += 23) {
      for (uint32_t x = 0; x + 31 <= 241; x += 29) {
        const Image region = render_region(*op, src, x, y, 31, 24);
        worst = std::max(worst, max_diff(region, whole.crop(x, y, 31, 24).value()));
      }
    }
    EXPECT_EQ(worst, 0) << params;
  }
}

TEST(Distortion, LensScalesKeepTheFrameFilled) {
  const float W = 400, H = 300;
  // Barrel at +100: the centre is enlarged 1.5 times, a 30 px area reads 20 px (plus padding).
  const auto barrel = build("distortion", ParamMap::parse(R"({"mode": "lens", "amount": 100})"));
  const RectF mid = barrel->expand_rect({185, 135, 215, 165}, W, W, H);
  EXPECT_NEAR(mid.x1 - mid.x0, 20.0 + 2 * (20 * 0.02 + 2), 0.2);
  EXPECT_NEAR((mid.x0 + mid.x1) / 2, 200.0, 0.01);
  // ... and the corners read the source corners.
  const RectF all = barrel->expand_rect({0, 0, W, H}, W, W, H);
  const double pad = 400 * 0.02 + 2;
  EXPECT_NEAR(all.x0, -pad, 0.01);
  EXPECT_NEAR(all.x1, W + pad, 0.01);
  EXPECT_NEAR(all.y0, -pad, 0.01);
  // Pincushion at -100: the middle of a long side reads the source border.
  const auto pin = build("distortion", ParamMap::parse(R"({"mode": "lens", "amount": -100})"));
  const RectF top_mid = pin->expand_rect({200, 0, 200, 0}, W, W, H);
  EXPECT_NEAR(top_mid.y0, -2.0, 0.01);
}

TEST(Distortion, CircleIsBlackOutside) {
  const Image src = solid(21, 11, 200, 180, 160);
  const auto op = build("distortion", ParamMap::parse(R"({"amount": 60, "circle": true})"));
  const Image out = render_whole(*op, src);
  // The circle's radius is half the short side (5.5 px) around the centre (10.5, 5.5).
  EXPECT_EQ(pixel(out, 10, 5), (Px{200, 180, 160}));
  EXPECT_EQ(pixel(out, 0, 5), (Px{0, 0, 0}));
  EXPECT_EQ(pixel(out, 16, 5), (Px{0, 0, 0}));  // centre 6 px out, 0.5 past the edge
  const Px edge = pixel(out, 15, 5);            // centre 5 px out: weight 1
  EXPECT_EQ(edge, (Px{200, 180, 160}));
  // A negative fisheye ignores the circle.
  const auto inv = build("distortion", ParamMap::parse(R"({"amount": -60, "circle": true})"));
  EXPECT_TRUE(same_bytes(render_whole(*inv, src), src));
}

TEST(MotionBlur, LinearBlursAlongItsAngle) {
  // Vertical stripes survive a vertical blur, horizontal ones a horizontal blur.
  const Image cols = picture(39, 30, {{255, 0, 0}, {0, 0, 255}, {20, 200, 20}});
  Image rows = Image::create(40, 30).value();
  for (uint32_t y = 0; y < 30; ++y) {
    for (uint32_t x = 0; x < 40; ++x) rows.row_mut(y)[x * 3 + (y % 3)] = 255;
  }
  const auto blur = [](const char* params, const Image& img) {
    return render_whole(*build("motion_blur", ParamMap::parse(params)), img);
  };
  EXPECT_TRUE(same_bytes(blur(R"({"mode": "linear", "amount": 100, "angle": 90})", cols), cols));
  EXPECT_FALSE(same_bytes(blur(R"({"mode": "linear", "amount": 100, "angle": 90})", rows), rows));
  for (const char* p : {R"({"mode": "linear", "amount": 100, "angle": 0})",
                        R"({"mode": "linear", "amount": 100, "angle": 180})"}) {
    EXPECT_TRUE(same_bytes(blur(p, rows), rows)) << p;
    const Image out = blur(p, cols);
    // Stripes of three colours averaged in linear light: every pixel near the middle is a mix.
    EXPECT_GT(pixel(out, 20, 15)[0], 100);
    EXPECT_GT(pixel(out, 20, 15)[2], 100);
  }
}

TEST(MotionBlur, RadialCentreKeepsItsBytes) {
  const Image src = textured(41, 41, 9);
  for (const char* p : {R"({"amount": 100})", R"({"amount": 100, "kind": "spin"})",
                        R"({"amount": 100, "center_x": -25, "center_y": 25})"}) {
    const auto op = build("motion_blur", ParamMap::parse(p));
    const Image out = render_whole(*op, src);
    const auto cx = uint32_t(41 * (0.5 + ParamMap::parse(p).value("center_x", 0) / 100.0));
    const auto cy = uint32_t(41 * (0.5 + ParamMap::parse(p).value("center_y", 0) / 100.0));
    EXPECT_EQ(pixel(out, cx, cy), pixel(src, cx, cy)) << p;
    EXPECT_NE(pixel(out, 2, 2), pixel(src, 2, 2)) << p;
  }
  // A far corner of a long zoom blur averages its ray: a lone bright pixel on it leaves a trail.
  Image dark = solid(64, 64, 0, 0, 0);
  for (uint32_t c = 0; c < 3; ++c) dark.row_mut(50)[50 * 3 + c] = 255;
  const Image trail =
      render_whole(*build("motion_blur", ParamMap::parse(R"({"amount": 100})")), dark);
  int lit = 0;
  for (uint32_t i = 40; i < 64; ++i) lit += pixel(trail, i, i)[0] > 0 ? 1 : 0;
  EXPECT_GE(lit, 5);
}

// The blur written plainly, one pixel and one sample at a time, to pin the fast kernel's bytes.
Image motion_blur_reference(const Image& src, const char* mode, const char* kind, float amount,
                            float angle, float cxp, float cyp) {
  Image out = Image::create(src.width(), src.height()).value();
  const float s = amount / 100, L = float(std::max(src.width(), src.height()));
  const float cx = float(src.width()) * (cxp / 100 + 0.5f);
  const float cy = float(src.height()) * (cyp / 100 + 0.5f);
  const bool linear = std::string_view(mode) == "linear", spin = std::string_view(kind) == "spin";
  const float theta = angle * 0.017453292f;
  const float dir_x = std::cos(theta), dir_y = -std::sin(theta), len = L * (s * 0.1f);
  const float strength = spin ? s * 0.5235988f : s * 0.4f;
  const auto& lin = srgb_to_linear_table();
  for (uint32_t y = 0; y < src.height(); ++y) {
    const float Y = float(y) + 0.5f, dy = Y - cy;
    for (uint32_t x = 0; x < src.width(); ++x) {
      const float X = float(x) + 0.5f, dx = X - cx;
      const float r = linear ? len : std::sqrt(dx * dx + dy * dy) * strength;
      const uint32_t m = sat_u32(std::ceil(r / 1.5f));
      if (m < 2) {
        for (int c = 0; c < 3; ++c) out.row_mut(y)[x * 3 + c] = src.row(y)[x * 3 + c];
        continue;
      }
      const uint32_t n = std::min(m, 128u);
      const uint32_t hash = lowbias32(sat_u32(X) * 0x9E3779B9u ^ lowbias32(sat_u32(Y)));
      const float j0 = (float(hash) * 0x1p-32f) / float(n) - 0.5f;
      float F = 0, G = 0, cs = 1, ss = 0;
      if (spin) {
        const float a0 = j0 * strength;
        F = dx * std::cos(a0) - dy * std::sin(a0);
        G = std::cos(a0) * dy + dx * std::sin(a0);
        cs = std::cos(strength / float(n));
        ss = std::sin(strength / float(n));
      }
      float sum[3] = {};
      for (uint32_t k = 0; k < n; ++k) {
        float px, py;
        if (linear) {
          const float B = (float(k) / float(n) + j0) * len;
          px = dir_x * B + X;
          py = B * dir_y + Y;
        } else if (spin) {
          px = cx + F;
          py = cy + G;
          const float Fn = cs * F - ss * G;
          G = G * cs + F * ss;
          F = Fn;
        } else {
          const float B = (float(k) / float(n) + j0) * strength + 1;
          px = dx * B + cx;
          py = B * dy + cy;
        }
        const auto sx = uint32_t(std::clamp(px, 0.0f, float(src.width() - 1)));
        const auto sy = uint32_t(std::clamp(py, 0.0f, float(src.height() - 1)));
        for (int c = 0; c < 3; ++c) sum[c] += lin[src.row(sy)[sx * 3 + c]];
      }
      for (int c = 0; c < 3; ++c) {
        out.row_mut(y)[x * 3 + c] = linear_to_srgb8(sum[c] * (1.0f / float(n)));
      }
    }
  }
  return out;
}

TEST(MotionBlur, MatchesPlainSampling) {
  const Image src = textured(203, 97, 4);  // wide enough for 128 samples, odd width
  struct Case {
    const char *mode, *kind;
    float amount, angle, cx, cy;
  };
  const Case cases[] = {{"radial", "zoom", 30, 0, 0, 0},    {"radial", "zoom", 100, 0, 40, -30},
                        {"radial", "spin", 70, 0, -20, 10}, {"linear", "zoom", 100, 0, 0, 0},
                        {"linear", "zoom", 45, 123, 0, 0},  {"linear", "zoom", 3, 60, 0, 0}};
  for (const auto& c : cases) {
    const ParamMap p = {{"mode", c.mode},   {"kind", c.kind},   {"amount", c.amount},
                        {"angle", c.angle}, {"center_x", c.cx}, {"center_y", c.cy}};
    const Image got = render_whole(*build("motion_blur", p), src);
    const Image want = motion_blur_reference(src, c.mode, c.kind, c.amount, c.angle, c.cx, c.cy);
    EXPECT_TRUE(same_bytes(got, want)) << p.dump() << " max diff " << max_diff(got, want);
  }
}

TEST(LittlePlanet, CentreReadsTheGroundOrTheSky) {
  Image src = Image::create(60, 40).value();
  for (uint32_t y = 0; y < 40; ++y) {
    for (uint32_t x = 0; x < 60; ++x) {
      src.row_mut(y)[x * 3] = uint8_t(y * 6);  // red grows downward
      src.row_mut(y)[x * 3 + 1] = 90;
    }
  }
  const auto centre = [&](const char* p) {
    return pixel(render_whole(*build("little_planet", ParamMap::parse(p)), src), 30, 20)[0];
  };
  EXPECT_GE(centre(R"({"mode": "planet"})"), 225);
  EXPECT_LE(centre(R"({"mode": "tunnel"})"), 10);
  const auto rot = [&](const char* p) {
    return render_whole(*build("little_planet", ParamMap::parse(p)), textured(30, 20));
  };
  EXPECT_TRUE(same_bytes(rot(R"({"rotate": 360})"), rot(R"({"rotate": 0})")));
  EXPECT_FALSE(same_bytes(rot(R"({"rotate": 90})"), rot(R"({"rotate": 0})")));
}

TEST(LittlePlanet, AreasAroundTheCentreOrSeamReadTheFullWidth) {
  const float W = 300, H = 200;
  const auto plain = build("little_planet", ParamMap::parse(R"({"mirror": false})"));
  const auto mirror = build("little_planet", ParamMap::object());
  const RectF centre{140, 90, 160, 110};
  for (const auto* op : {plain.get(), mirror.get()}) {
    const RectF r = op->expand_rect(centre, W, W, H);
    EXPECT_LE(r.x0, 0.0);
    EXPECT_GE(r.x1, W);
  }
  // Without rotation the seam runs from the centre to the right (angle 0); on the left the
  // columns around the middle of the picture are read.
  const RectF right{270, 95, 290, 105}, left{10, 95, 30, 105};
  const RectF a = plain->expand_rect(right, W, W, H);
  EXPECT_LE(a.x0, 0.0);
  EXPECT_GE(a.x1, W);
  const RectF b = plain->expand_rect(left, W, W, H);
  EXPECT_GT(b.x0, W * 0.4);
  EXPECT_LT(b.x1, W * 0.6);
  // Mirrored, both sides of the seam fold onto the picture's left edge.
  const RectF c = mirror->expand_rect(right, W, W, H);
  EXPECT_LT(c.x1, W * 0.2);
}

TEST(Kaleidoscope, PatternIsMirroredAboutTheCentre) {
  const Image src = textured(51, 41, 3);
  for (const char* p : {"{}", R"({"segments": 5, "rotate": 33, "zoom": 60, "center_x": 20})"}) {
    const Image out = render_whole(*build("kaleidoscope", ParamMap::parse(p)), src);
    // The wedge at angle 0 is mirrored in the next one, so rows above and below the centre match.
    int worst = 0;
    for (uint32_t y = 0; y < 41; ++y) {
      for (uint32_t x = 0; x < 51; ++x) {
        worst = std::max(worst, test::max_diff(pixel(out, x, y), pixel(out, x, 40 - y)));
      }
    }
    EXPECT_LE(worst, 1) << p;
  }
  const auto rot = [&](const char* p) {
    return render_whole(*build("kaleidoscope", ParamMap::parse(p)), src);
  };
  EXPECT_TRUE(same_bytes(rot(R"({"rotate": 360})"), rot(R"({"rotate": 0})")));
  // The centre reads the pixels around the spot.
  const Image flat = solid(51, 41, 10, 20, 30);
  Image spot = flat.crop(0, 0, 51, 41).value();
  for (uint32_t y = 8; y < 13; ++y) {
    for (uint32_t x = 10; x < 16; ++x) spot.row_mut(y)[x * 3] = 250;
  }
  const Image out = render_whole(
      *build("kaleidoscope", ParamMap::parse(R"({"center_x": -25, "center_y": -25})")), spot);
  EXPECT_EQ(pixel(out, 25, 20)[0], 250);
}

}  // namespace
}  // namespace bw
