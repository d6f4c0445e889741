#pragma once

// The interfaces through which every filter plugs in (Filter, FilterOp, and Kernel with its row
// form RowKernel), the two shared kernels, and the render of one filter step over a picture.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "core/image.hpp"
#include "core/params.hpp"
#include "core/schema.hpp"

namespace bw {

// What a step is told about the frame it renders, all at render scale.
struct RenderContext {
  float long_edge = 0;     // long side of the whole frame
  float origin_x = 0;      // left edge of the rendered area within the frame
  float origin_y = 0;      // top edge of the rendered area within the frame
  float frame_width = 0;   // width of the whole frame
  float frame_height = 0;  // height of the whole frame

  // The context of a whole picture rendered at its own size.
  static RenderContext whole(const Image& img);
};

// A rectangle in render-scale pixels, right and bottom exclusive.
struct RectF {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool operator==(const RectF&) const = default;
};

using Row = std::span<const uint8_t>;  // width * 3 bytes, R G B
using RowMut = std::span<uint8_t>;

// The prepared renderer of one step for one render, handed bands of whole rows. Its operations
// are called concurrently for different bands; scratch memory belongs to each call, never to the
// kernel.
class Kernel {
 public:
  virtual ~Kernel() = default;
  // Rows the kernel wants at once; 0 counts as 1.
  virtual uint32_t rows_per_band() const = 0;
  // Writes output rows y0, y0 + 1, ... for every whole row in `dst`: rows_per_band() of them, or
  // fewer in a picture's last band (or in an export band that ends there).
  virtual void process_band(uint32_t y0, const Image& src, RowMut dst) const = 0;
};

// A kernel that writes each output row on its own: its bands are single rows, each written by
// process_row. Kernels that need several rows at once derive from Kernel and have no row function.
class RowKernel : public Kernel {
 public:
  // Writes output row y; `src` is row y of the picture given to prepare.
  virtual void process_row(uint32_t y, Row src, RowMut dst) const = 0;
  uint32_t rows_per_band() const final { return 1; }
  void process_band(uint32_t y0, const Image& src, RowMut dst) const final;
};

class FilterOp;

// Sends each row through the op's map_pixels.
class PixelKernel final : public RowKernel {
 public:
  explicit PixelKernel(const FilterOp& op) : op_(op) {}
  void process_row(uint32_t y, Row src, RowMut dst) const override;

 private:
  const FilterOp& op_;
};

// The kernel of a no-op step: copies each source row.
class CopyKernel final : public RowKernel {
 public:
  void process_row(uint32_t y, Row src, RowMut dst) const override;
};

using KernelResult = std::expected<std::unique_ptr<Kernel>, CoreError>;

// A filter built with concrete parameters. Only analyze changes it, and never during a render.
class FilterOp {
 public:
  virtual ~FilterOp() = default;
  // The per-pixel transform over the pixels both rows have; by default a copy.
  virtual void map_pixels(Row src, RowMut dst) const;
  // Source pixels needed beyond each side of an output area, for a frame of this long edge.
  virtual uint32_t margin(float long_edge) const;
  // The same per axis; by default (margin, margin).
  virtual std::pair<uint32_t, uint32_t> margin_xy(float long_edge) const;
  // The source area needed to render `r`; by default `r` grown by margin_xy.
  virtual RectF expand_rect(RectF r, float long_edge, float frame_width, float frame_height) const;
  // Examines the picture entering the step and keeps what it learns.
  virtual std::expected<void, CoreError> analyze(const Image& input);
  virtual bool needs_analysis() const { return false; }
  virtual KernelResult prepare(const Image& src, const RenderContext& ctx) const = 0;
};

using OpResult = std::expected<std::unique_ptr<FilterOp>, CoreError>;

// A registered filter type: stateless, one per filter, living as long as the process.
class Filter {
 public:
  virtual ~Filter() = default;
  virtual std::string_view id() const = 0;
  // Built on first call; the same object afterwards.
  virtual const FilterSchema& schema() const = 0;
  virtual OpResult build(const ParamMap& params) const = 0;
};

// Renders one step into a new picture of the source's size.
std::expected<Image, CoreError> render_op(const FilterOp& op, const Image& src,
                                          const RenderContext& ctx);
// Renders one step into a picture the caller provides (same size as the source).
std::expected<void, CoreError> render_op_into(const FilterOp& op, const Image& src, Image& dst,
                                              const RenderContext& ctx);
// Runs a prepared kernel over rows [y0, y0 + rows) of the picture, writing `dst` (those rows only),
// band by band on the pool. Bands start at y0 and count rows of the whole picture.
void run_kernel_rows(const Kernel& kernel, const Image& src, uint32_t y0, uint32_t rows,
                     RowMut dst);

template <typename T, typename... Args>
KernelResult make_kernel(Args&&... args) {
  return std::unique_ptr<Kernel>(std::make_unique<T>(std::forward<Args>(args)...));
}

}  // namespace bw
