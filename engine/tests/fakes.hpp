#pragma once

// Small filters whose behaviour the engine tests control through their parameters, and a log of
// what they were asked to do.

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/filter.hpp"
#include "core/image.hpp"
#include "engine/session.hpp"

namespace bw::fake {

// What the fake ops did, in order.
struct Log {
  std::mutex mu;
  std::vector<std::string> analyses;  // "<tag> <w>x<h> <first byte>"
  int builds = 0;
  int prepares = 0;
  std::vector<std::pair<uint32_t, uint32_t>> bands;  // (first row, rows) of process_band calls

  void clear() {
    std::lock_guard lock(mu);
    analyses.clear();
    bands.clear();
    builds = prepares = 0;
  }
};

inline Log& log() {
  static Log l;
  return l;
}

// Adds `add` to every channel (saturating), optionally in bands that it records.
class AddKernel final : public Kernel {
 public:
  AddKernel(int add, uint32_t band) : add_(add), band_(band) {}
  uint32_t rows_per_band() const override { return band_; }
  void process_band(uint32_t y0, const Image& src, RowMut dst) const override {
    {
      std::lock_guard lock(log().mu);
      log().bands.push_back({y0, uint32_t(dst.size() / src.stride())});
    }
    const uint8_t* in = src.row(y0).data();  // the band's rows follow on in the source
    for (size_t i = 0; i < dst.size(); ++i) dst[i] = uint8_t(std::clamp(in[i] + add_, 0, 255));
  }

 private:
  int add_;
  uint32_t band_;
};

// Parameters: tag (string), add (number), analyze, fail_analysis, fail_prepare (booleans),
// grow (number: render-scale pixels added on every side of a region), band (rows per band).
class FakeOp final : public FilterOp {
 public:
  explicit FakeOp(const ParamMap& p)
      : tag_(p.value("tag", std::string("?"))),
        add_(p.value("add", 0)),
        analyze_(p.value("analyze", false)),
        fail_analysis_(p.value("fail_analysis", false)),
        fail_prepare_(p.value("fail_prepare", false)),
        grow_(p.value("grow", 0.0)),
        band_(p.value("band", 1u)) {}

  RectF expand_rect(RectF r, float, float, float) const override {
    return {r.x0 - grow_, r.y0 - grow_, r.x1 + grow_, r.y1 + grow_};
  }
  bool needs_analysis() const override { return analyze_; }
  std::expected<void, CoreError> analyze(const Image& in) override {
    std::lock_guard lock(log().mu);
    log().analyses.push_back(tag_ + " " + std::to_string(in.width()) + "x" +
                             std::to_string(in.height()) + " " + std::to_string(in.bytes()[0]));
    if (fail_analysis_) return std::unexpected(CoreError::param(tag_, "analysis failed"));
    return {};
  }
  KernelResult prepare(const Image&, const RenderContext&) const override {
    {
      std::lock_guard lock(log().mu);
      ++log().prepares;
    }
    if (fail_prepare_) return std::unexpected(CoreError::param(tag_, "prepare failed"));
    return make_kernel<AddKernel>(add_, band_);
  }

 private:
  std::string tag_;
  int add_;
  bool analyze_, fail_analysis_, fail_prepare_;
  double grow_;
  uint32_t band_;
};

// Each output pixel is the mean of a 5 x 5 neighbourhood (edges clamped) plus a term from its
// position in the whole frame: a region render matches the whole render only with both the
// margin and the origin right.
class NeighbourKernel final : public RowKernel {
 public:
  NeighbourKernel(const Image& src, RenderContext ctx) : src_(src), ctx_(ctx) {}
  void process_row(uint32_t y, Row, RowMut dst) const override {
    const int w = int(src_.width()), h = int(src_.height());
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        int sum = 0;
        for (int dy = -2; dy <= 2; ++dy) {
          const int yy = std::clamp(int(y) + dy, 0, h - 1);
          for (int dx = -2; dx <= 2; ++dx) {
            const int xx = std::clamp(x + dx, 0, w - 1);
            sum += src_.row(uint32_t(yy))[size_t(xx) * 3 + c];
          }
        }
        const int fx = int(ctx_.origin_x) + x, fy = int(ctx_.origin_y) + int(y);
        dst[size_t(x) * 3 + c] = uint8_t((sum / 25 + fx * 3 + fy * 5) & 0xff);
      }
    }
  }

 private:
  const Image& src_;
  RenderContext ctx_;
};

class NeighbourOp final : public FilterOp {
 public:
  uint32_t margin(float) const override { return 2; }
  KernelResult prepare(const Image& src, const RenderContext& ctx) const override {
    return make_kernel<NeighbourKernel>(src, ctx);
  }
};

class FakeFilter final : public Filter {
 public:
  explicit FakeFilter(std::string_view id) : id_(id) {}
  std::string_view id() const override { return id_; }
  const FilterSchema& schema() const override { return schema_; }
  OpResult build(const ParamMap& p) const override {
    {
      std::lock_guard lock(log().mu);
      ++log().builds;
    }
    if (p.value("fail_build", false)) return std::unexpected(CoreError::param("x", "bad"));
    if (id_ == "neighbour") return std::unique_ptr<FilterOp>(std::make_unique<NeighbourOp>());
    return std::unique_ptr<FilterOp>(std::make_unique<FakeOp>(p));
  }

 private:
  std::string_view id_;
  FilterSchema schema_;
};

// The fake registry: "fake", "other" and "neighbour".
inline const Filter* lookup(std::string_view id) {
  static const FakeFilter fake("fake"), other("other"), neighbour("neighbour");
  for (const Filter* f : {static_cast<const Filter*>(&fake), static_cast<const Filter*>(&other),
                          static_cast<const Filter*>(&neighbour)}) {
    if (f->id() == id) return f;
  }
  return nullptr;
}

inline StepIn step(std::string filter, ParamMap params) {
  return {std::move(filter), std::move(params)};
}

// A picture with every byte set to v.
inline Image flat(uint32_t w, uint32_t h, uint8_t v) {
  auto img = Image::create(w, h).value();
  std::memset(img.bytes_mut().data(), v, img.bytes().size());
  return img;
}

// A picture whose bytes vary with position.
inline Image pattern(uint32_t w, uint32_t h) {
  auto img = Image::create(w, h).value();
  auto px = img.bytes_mut();
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t((i * 37 + (i / 7) * 11) & 0xff);
  return img;
}

inline DecodedImage decoded(Image img, bool exif = false, bool icc = false, uint8_t orient = 1) {
  DecodedImage d;
  d.image = std::move(img);
  if (exif) d.metadata.exif = ByteVec{'M', 'M', 0, 42};
  if (icc) d.metadata.icc = ByteVec(200, 1);
  d.orientation = orient;
  return d;
}

}  // namespace bw::fake
