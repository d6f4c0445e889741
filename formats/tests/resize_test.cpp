/*
 * Tests of resize_image, for both the Lanczos3 and the box filter: size errors come before any
 * work, a same-size request gives an exact copy in a new buffer, and the output has the requested
 * size. A flat colour stays exactly flat, halving averages blocks, mirroring commutes with
 * resizing, and a ramp keeps its values. A hash over the output pins the exact bytes of the
 * result. The helpers build deterministic noise inputs, copy bytes out for comparison and mirror
 * pictures left to right.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "formats/api.hpp"

namespace bw {
namespace {

// Every byte comes from a linear congruential generator, keeping its top byte, whose bits vary
// more than the low ones; one seed always gives the same picture, which the pinned hashes below
// rely on.
Image noise(uint32_t w, uint32_t h, uint32_t seed = 1) {
  Image img = *Image::create(w, h);
  uint32_t s = seed;
  for (uint8_t& b : img.bytes_mut()) {
    s = s * 1664525u + 1013904223u;
    b = uint8_t(s >> 24);
  }
  return img;
}

// Copies the bytes into a vector, so that EXPECT_EQ compares contents and prints both sides when
// they differ.
std::vector<uint8_t> bytes(const Image& img) { return {img.bytes().begin(), img.bytes().end()}; }

// Output column x takes source column width - 1 - x, keeping the three channels of each pixel in
// order.
Image mirrored(const Image& img) {
  Image out = *Image::create(img.width(), img.height());
  for (uint32_t y = 0; y < img.height(); ++y) {
    for (uint32_t x = 0; x < img.width(); ++x) {
      for (int c = 0; c < 3; ++c) {
        out.row_mut(y)[3 * x + c] = img.row(y)[3 * (img.width() - 1 - x) + c];
      }
    }
  }
  return out;
}

TEST(Resize, SizeChecksComeFirst) {
  const Image src = noise(8, 4);
  struct Case {
    uint32_t w, h;
    const char* message;
  } cases[] = {
      {0, 10, "image has zero width or height"},
      {10, 0, "image has zero width or height"},
      {0, 30001, "image has zero width or height"},
      {30001, 10, "image side 30001 exceeds the limit of 30000 px"},
      {30001, 40000, "image side 30001 exceeds the limit of 30000 px"},
      {30000, 30001, "image side 30001 exceeds the limit of 30000 px"},
  };
  // Each case is tried with both filters, so the message must not depend on the filter. {0, 30001}
  // shows that the zero check runs before the limit check, and {30000, 30001} shows that a side of
  // 30000 is accepted.
  for (const auto& c : cases) {
    for (bool lanczos : {true, false}) {
      auto r = resize_image(src, c.w, c.h, lanczos ? Resample::Lanczos3 : Resample::Box);
      ASSERT_FALSE(r) << c.w << "x" << c.h;
      EXPECT_EQ(r.error().kind, FormatsError::Kind::Core);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  // Zero sizes are refused before the (empty) source is looked at.
  auto r = resize_image(Image{}, 0, 5, Resample::Lanczos3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "image has zero width or height");
  // With a valid size, an empty source is refused with the Resize kind rather than Core.
  auto empty = resize_image(Image{}, 5, 5, Resample::Lanczos3);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, FormatsError::Kind::Resize);
}

TEST(Resize, OwnSizeIsAnExactCopy) {
  const Image src = noise(40, 30);
  for (bool lanczos : {true, false}) {
    auto r = resize_image(src, 40, 30, lanczos ? Resample::Lanczos3 : Resample::Box);
    ASSERT_TRUE(r);
    EXPECT_EQ(bytes(*r), bytes(src));
    // The copy must have a buffer of its own, not one shared with the source.
    EXPECT_NE(r->bytes().data(), src.bytes().data());
  }
}

TEST(Resize, GivesTheRequestedSize) {
  struct Case {
    uint32_t sw, sh, w, h;
    bool lanczos;
  } cases[] = {
      {400, 300, 160, 120, true}, {400, 300, 80, 60, false}, {200, 100, 160, 80, false},
      {100, 50, 100, 50, false},  {7, 5, 40, 3, true},       {1, 1, 9, 4, true},
      {1, 1, 9, 4, false},        {33, 17, 1, 1, true},      {33, 17, 1, 1, false},
      {300, 2, 299, 2, true},     {2, 300, 2, 301, false},
  };
  // The cases include a 1 x 1 source, reductions to 1 x 1, and one axis shrinking while the other
  // grows, for example 7 x 5 to 40 x 3.
  for (const auto& c : cases) {
    auto r =
        resize_image(noise(c.sw, c.sh), c.w, c.h, c.lanczos ? Resample::Lanczos3 : Resample::Box);
    ASSERT_TRUE(r) << c.sw << "x" << c.sh << " -> " << c.w << "x" << c.h;
    EXPECT_EQ(r->width(), c.w);
    EXPECT_EQ(r->height(), c.h);
    EXPECT_EQ(r->bytes().size(), size_t(c.w) * c.h * 3);
  }
}

TEST(Resize, FlatStaysFlat) {
  const uint8_t colours[][3] = {{0, 0, 0}, {255, 255, 255}, {13, 200, 97}};
  const uint32_t sizes[][4] = {{64, 48, 17, 9},  {64, 48, 200, 150}, {5, 3, 64, 2},
                               {97, 61, 96, 62}, {1, 1, 7, 7},       {30, 2000, 1, 3}};
  for (const auto& col : colours) {
    for (const auto& s : sizes) {
      Image src = *Image::create(s[0], s[1]);
      // Pixels are three bytes each, so i % 3 is the channel of byte i.
      for (size_t i = 0; i < src.bytes().size(); ++i) src.bytes_mut()[i] = col[i % 3];
      for (bool lanczos : {true, false}) {
        auto r = resize_image(src, s[2], s[3], lanczos ? Resample::Lanczos3 : Resample::Box);
        ASSERT_TRUE(r);
        // There is no tolerance: every byte must equal the colour exactly, for every size and both
        // filters.
        for (size_t i = 0; i < r->bytes().size(); ++i) {
          ASSERT_EQ(r->bytes()[i], col[i % 3])
              << s[0] << "x" << s[1] << " -> " << s[2] << "x" << s[3] << " lanczos " << lanczos;
        }
      }
    }
  }
}

// Halving with the box filter averages each 2 x 2 block; uniform blocks come out exact.
TEST(Resize, BoxHalvingAveragesBlocks) {
  Image src = *Image::create(8, 6);
  // Pixels share a value within each 2 x 2 block; block (1, 2), channel 0 is 40 + 140 = 180.
  // Larger sums wrap, but each block stays uniform.
  auto block_value = [](uint32_t bx, uint32_t by, int c) { return uint8_t(40 * bx + 70 * by + c); };
  for (uint32_t y = 0; y < 6; ++y) {
    for (uint32_t x = 0; x < 8; ++x) {
      for (int c = 0; c < 3; ++c) src.row_mut(y)[3 * x + c] = block_value(x / 2, y / 2, c);
    }
  }
  auto r = resize_image(src, 4, 3, Resample::Box);
  ASSERT_TRUE(r);
  for (uint32_t y = 0; y < 3; ++y) {
    for (uint32_t x = 0; x < 4; ++x) {
      for (int c = 0; c < 3; ++c) EXPECT_EQ(r->row(y)[3 * x + c], block_value(x, y, c));
    }
  }
}

// The kernels are centred on pixel centres: mirroring the source mirrors the result, for
// reductions, enlargements and odd factors alike. (The sizes avoid pixels lying exactly on the
// box kernel's edge, which belongs to one side only.)
TEST(Resize, MirrorSymmetric) {
  // Each row is source width and height, then target width and height: a reduction by 50/17, an
  // enlargement by 50/17, an odd reduction and an enlargement of a 3 x 3 source.
  const uint32_t sizes[][4] = {{50, 20, 17, 20}, {17, 5, 50, 5}, {31, 9, 11, 4}, {3, 3, 8, 8}};
  for (const auto& s : sizes) {
    const Image src = noise(s[0], s[1], s[0] * 7 + s[2]);
    for (bool lanczos : {true, false}) {
      auto a = resize_image(src, s[2], s[3], lanczos ? Resample::Lanczos3 : Resample::Box);
      auto b =
          resize_image(mirrored(src), s[2], s[3], lanczos ? Resample::Lanczos3 : Resample::Box);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(bytes(mirrored(*a)), bytes(*b))
          << s[0] << "x" << s[1] << " -> " << s[2] << "x" << s[3] << " lanczos " << lanczos;
    }
  }
}

// A reduced smooth ramp stays a ramp: each output pixel is close to the source around its centre.
TEST(Resize, RampKeepsItsValues) {
  Image src = *Image::create(256, 4);
  for (uint32_t y = 0; y < 4; ++y) {
    for (uint32_t x = 0; x < 256; ++x) {
      for (int c = 0; c < 3; ++c) src.row_mut(y)[3 * x + c] = uint8_t(x);
    }
  }
  for (bool lanczos : {true, false}) {
    auto r = resize_image(src, 64, 2, lanczos ? Resample::Lanczos3 : Resample::Box);
    ASSERT_TRUE(r);
    for (uint32_t x = 2; x < 62; ++x) {  // away from the borders
      // Each output pixel covers four source pixels, 4x to 4x + 3, whose centre lies at (x + 0.5)
      // * 4 - 0.5. For x = 2 that gives 9.5, the mean of the ramp values 8 to 11.
      const double centre = (x + 0.5) * 4.0 - 0.5;
      EXPECT_NEAR(r->row(1)[3 * x], centre, 1.0) << x << " lanczos " << lanczos;
    }
  }
}

// The resampler's bytes are pinned: a faster form (vector code, another loop order) must give the
// very same pictures, at borders, odd tap counts and both directions of each axis.
TEST(Resize, BytesStayAsTheyWere) {
  struct Case {
    uint32_t sw, sh, dw, dh;
    bool lanczos;
    uint64_t hash;
  };
  const Case cases[] = {
      {547, 365, 160, 107, true, 0x0869dff45b6ef929ull},
      {547, 365, 160, 107, false, 0xf20cd235f93a3d40ull},
      {33, 21, 7, 5, true, 0x1fbf8788541b1bd7ull},
      {9, 7, 64, 40, true, 0x93945a8607ac9fbdull},
      {301, 13, 300, 13, true, 0xae42a1665e2cdfddull},
      {13, 301, 13, 97, true, 0xdb4cf861e92d049bull},
      {1000, 3, 333, 3, true, 0x8c2527b75b883a05ull},
      {5, 4, 2, 1, true, 0xfaf2ff03f3942bc1ull},
      {2000, 40, 1999, 41, true, 0x1e95685cc73a7d2aull},
  };
  for (const auto& c : cases) {
    // The seed depends on the case, so a change to noise() changes every expected hash, just as a
    // change to the resampler does.
    auto out = resize_image(noise(c.sw, c.sh, c.sw + c.dh), c.dw, c.dh,
                            c.lanczos ? Resample::Lanczos3 : Resample::Box);
    ASSERT_TRUE(out);
    // 64-bit FNV-1a offset basis and prime: changing any byte, or their order, changes the hash.
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (uint8_t b : out->bytes()) h = (h ^ b) * 1099511628211ull;
    EXPECT_EQ(h, c.hash) << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh << " lanczos "
                         << c.lanczos;
  }
}

}  // namespace
}  // namespace bw
