/*
 * Checks render_op and render_op_into against hand-made kernels. RecordingKernel writes each row's
 * index into every byte of that row and logs the (first row, row count) of each band it is given.
 * TestOp counts its prepare calls and either fails, returns a PixelKernel over its byte-inverting
 * map_pixels, or returns a RecordingKernel; KeepOp owns its RecordingKernel so the log can still
 * be read after the render. The tests cover band layout, one-row bands, the order of the size
 * check and prepare, an untouched destination after a failure, default FilterOp geometry, the
 * whole-picture context and nested parallel loops.
 */
#include "core/filter.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <atomic>
#include <mutex>
#include <set>

#include "core/parallel.hpp"

namespace bw {
namespace {

// A kernel that writes y into every byte of its rows and records the bands it is handed.
class RecordingKernel final : public Kernel {
 public:
  explicit RecordingKernel(uint32_t n) : n_(n) {}
  uint32_t rows_per_band() const override { return n_; }
  void process_band(uint32_t y0, const Image& src, RowMut dst) const override {
    {
      // The lock guards bands_ in case bands are processed on several threads; a std::set takes no
      // concurrent inserts.
      std::lock_guard lock(mu_);
      // The band's row count comes from its byte size: a 5 px row has stride 15, so a 15-byte last
      // band counts as 1 row.
      bands_.insert({y0, uint32_t(dst.size() / src.stride())});
    }
    // Byte i belongs to row y0 + i / stride, so every byte of output row y holds y, which the
    // tests read back.
    for (size_t i = 0; i < dst.size(); ++i) dst[i] = uint8_t(y0 + i / src.stride());
  }
  uint32_t n_;
  mutable std::mutex mu_;
  mutable std::set<std::pair<uint32_t, uint32_t>> bands_;
};

class TestOp final : public FilterOp {
 public:
  explicit TestOp(uint32_t n, uint32_t margin = 0) : n_(n), margin_(margin) {}
  uint32_t margin(float) const override { return margin_; }
  void map_pixels(Row src, RowMut dst) const override {
    for (size_t i = 0; i < dst.size(); ++i) dst[i] = uint8_t(255 - src[i]);
  }
  KernelResult prepare(const Image&, const RenderContext&) const override {
    // Counting calls lets SizeMismatchFailsBeforePrepare show that prepare never ran.
    ++prepared;
    if (fail) return std::unexpected(CoreError::out_of_memory(42));
    // n_ of 100 selects the PixelKernel path; every other value returns a RecordingKernel with
    // that band height.
    if (n_ == 100) return make_kernel<PixelKernel>(*this);
    auto k = std::make_unique<RecordingKernel>(n_);
    last = k.get();
    return std::unique_ptr<Kernel>(std::move(k));
  }
  uint32_t n_, margin_;
  bool fail = false;
  mutable std::atomic<int> prepared{0};
  mutable RecordingKernel* last = nullptr;
};

Image gradient(uint32_t w, uint32_t h) {
  auto img = Image::create(w, h).value();
  // Byte i holds (i * 31 + 5) mod 256, so neighbouring bytes differ and an inverted or copied byte
  // can be told apart.
  for (size_t i = 0; i < img.bytes().size(); ++i) img.bytes_mut()[i] = uint8_t(i * 31 + 5);
  return img;
}

TEST(RenderOp, BandsCoverThePictureWithAShortLastBand) {
  auto src = gradient(5, 33);
  TestOp op(16);
  auto out = render_op(op, src, RenderContext::whole(src));
  ASSERT_TRUE(out);
  // Column 14 is the last byte of a 5 px row; with 16 rows a band, row 32 is a lone short band and
  // must still hold 32.
  for (uint32_t y = 0; y < 33; ++y) EXPECT_EQ(out->row(y)[14], y);
}

// Renders through a kernel that forwards to its own RecordingKernel, which outlives the render.
class KeepOp final : public FilterOp {
 public:
  // Forward only holds a reference to k, so bands_ outlives the kernel that render_op destroys.
  explicit KeepOp(uint32_t n) : k(n) {}
  KernelResult prepare(const Image&, const RenderContext&) const override {
    return make_kernel<Forward>(k);
  }
  struct Forward final : Kernel {
    explicit Forward(const RecordingKernel& k) : k(k) {}
    uint32_t rows_per_band() const override { return k.rows_per_band(); }
    void process_band(uint32_t y0, const Image& s, RowMut d) const override {
      k.process_band(y0, s, d);
    }
    const RecordingKernel& k;
  };
  RecordingKernel k;
};

TEST(RenderOp, BandStartsAndSizes) {
  auto src = gradient(5, 33);
  KeepOp op(16);
  auto out = render_op(op, src, RenderContext::whole(src));
  ASSERT_TRUE(out);
  // 33 rows at 16 a band: two full bands and a last band of one row at 32.
  std::set<std::pair<uint32_t, uint32_t>> want{{0, 16}, {16, 16}, {32, 1}};
  EXPECT_EQ(op.k.bands_, want);
}

// A band kernel wanting one row (or 0, counted as 1) still renders through its band function,
// one row a band: it has no row function that could take over.
TEST(RenderOp, OneRowPerBandIsStillABand) {
  // A request for 0 rows and one for 1 row must both give seven bands of one row each.
  for (uint32_t n : {0u, 1u}) {
    auto src = gradient(3, 7);
    KeepOp op(n);
    auto out = render_op(op, src, RenderContext::whole(src));
    ASSERT_TRUE(out);
    std::set<std::pair<uint32_t, uint32_t>> want;
    for (uint32_t y = 0; y < 7; ++y) {
      EXPECT_EQ(out->row(y)[0], y);
      want.insert({y, 1});
    }
    EXPECT_EQ(op.k.bands_, want) << n;
  }
}

TEST(RenderOp, SizeMismatchFailsBeforePrepare) {
  auto src = gradient(10, 4);
  auto dst = Image::create(9, 4).value();
  TestOp op(1);
  auto r = render_op_into(op, src, dst, RenderContext::whole(src));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "images differ in size: 10x4 vs 9x4");
  // prepared stays 0, so the size check comes before prepare.
  EXPECT_EQ(op.prepared, 0);
}

TEST(RenderOp, FailedPrepareLeavesDestinationUntouched) {
  auto src = gradient(4, 4);
  auto dst = gradient(4, 4);
  TestOp op(1);
  op.fail = true;
  auto r = render_op_into(op, src, dst, RenderContext::whole(src));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::out_of_memory(42));
  // dst starts as a copy of src's bytes, so matching src shows the failed render wrote nothing.
  EXPECT_TRUE(std::equal(dst.bytes().begin(), dst.bytes().end(), src.bytes().begin()));
}

TEST(RenderOp, PixelKernelIgnoresRowIndexAndOnePixelWorks) {
  auto src = gradient(6, 9);
  TestOp op(100);
  auto whole = render_op(op, src, RenderContext::whole(src)).value();
  // The row is fed with index 0 but holds source row 5; matching row 5 of the whole render shows
  // the index is not used.
  PixelKernel k(op);
  std::vector<uint8_t> row(src.stride());
  k.process_row(0, src.row(5), row);
  EXPECT_TRUE(std::equal(row.begin(), row.end(), whole.row(5).begin()));

  auto tiny = gradient(1, 1);
  auto out = render_op(op, tiny, RenderContext::whole(tiny)).value();
  // A 1 x 1 picture still goes through the kernel and comes out inverted.
  EXPECT_EQ(out.row(0)[0], 255 - tiny.row(0)[0]);
}

TEST(FilterOp, DefaultGeometry) {
  TestOp m12(1, 12), m0(1, 0);
  EXPECT_EQ(m12.margin_xy(1000), std::make_pair(12u, 12u));
  // A margin of 12 widens every side by 12: x0 100 becomes 88, x1 200 becomes 212.
  EXPECT_EQ(m12.expand_rect({100, 50, 200, 150}, 1000, 1000, 800), (RectF{88, 38, 212, 162}));
  EXPECT_EQ(m0.expand_rect({100, 50, 200, 150}, 1000, 1000, 800), (RectF{100, 50, 200, 150}));
  Image img = gradient(2, 2);
  // The default analyze succeeds and the default op asks for no analysis.
  EXPECT_TRUE(m0.analyze(img));
  EXPECT_FALSE(m0.needs_analysis());
}

TEST(RenderContext, WholePicture) {
  auto img = gradient(600, 1000);
  auto c = RenderContext::whole(img);
  // long_edge is the larger side, 1000 of 600 x 1000.
  EXPECT_EQ(c.long_edge, 1000.0f);
  EXPECT_EQ(c.frame_width, 600.0f);
  EXPECT_EQ(c.frame_height, 1000.0f);
  EXPECT_EQ(c.origin_x, 0.0f);
}

// A band kernel that itself runs a parallel loop, as banded filters do: must not deadlock and
// must give the same bytes with one thread and with all.
class NestedKernel final : public Kernel {
 public:
  uint32_t rows_per_band() const override { return 8; }
  void process_band(uint32_t y0, const Image& src, RowMut dst) const override {
    const size_t stride = src.stride();
    const size_t rows = dst.size() / stride;
    // Each band runs a parallel loop over its rows, and each row another over its bytes.
    parallel_for_each_index(rows, [&](size_t i) {
      auto s = src.row(uint32_t(y0 + i));
      parallel_for_each_index(
          stride, [&](size_t x) { dst[i * stride + x] = uint8_t(s[x] ^ uint8_t(y0 + i)); });
    });
  }
};

class NestedOp final : public FilterOp {
 public:
  KernelResult prepare(const Image&, const RenderContext&) const override {
    return make_kernel<NestedKernel>();
  }
};

TEST(RenderOp, NestedParallelLoopsFinishAndMatchOneThread) {
  auto src = gradient(257, 131);
  NestedOp op;
  auto all = render_op(op, src, RenderContext::whole(src)).value();
  Image one;
  {
    // The limit lasts only as long as this scope, so the first render uses every thread and this
    // one a single thread.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
    one = render_op(op, src, RenderContext::whole(src)).value();
  }
  EXPECT_TRUE(std::equal(all.bytes().begin(), all.bytes().end(), one.bytes().begin()));
  // Row 130 lies in the band starting at 128 (8 rows a band) as its third row, so its bytes are
  // XORed with 130.
  EXPECT_EQ(all.row(130)[5], uint8_t(src.row(130)[5] ^ 130));
}

}  // namespace
}  // namespace bw
