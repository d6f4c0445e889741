/*
 * Gives filter ops their default behaviour and runs a step row by row. An op prepares a kernel for
 * one source picture. run_kernel_rows then splits the target rows into bands of the kernel's
 * height and runs them on the pool, and RowKernel breaks each band into single rows. render_op and
 * render_op_into wrap this for a whole picture whose size stays the same.
 */
#include "core/filter.hpp"

#include <algorithm>
#include <cstring>

#include "core/parallel.hpp"

namespace bw {

RenderContext RenderContext::whole(const Image& img) {
  // The long edge is the larger side: 6000 × 4000 gives 6000.
  float w = float(img.width()), h = float(img.height());
  return {.long_edge = std::max(w, h),
          .origin_x = 0,
          .origin_y = 0,
          .frame_width = w,
          .frame_height = h};
}

void RowKernel::process_band(uint32_t y0, const Image& src, RowMut dst) const {
  const size_t stride = src.stride();
  // This rounds up so a trailing partial row is still passed on, with its shorter length.
  const size_t rows = (dst.size() + stride - 1) / stride;
  for (size_t i = 0; i < rows; ++i) {
    const size_t begin = i * stride;
    const size_t len = std::min(stride, dst.size() - begin);
    const auto y = uint32_t(y0 + i);
    // y counts rows of the whole picture, so src.row(y) reads the matching source row.
    process_row(y, src.row(y), dst.subspan(begin, len));
  }
}

void PixelKernel::process_row(uint32_t, Row src, RowMut dst) const { op_.map_pixels(src, dst); }

void CopyKernel::process_row(uint32_t, Row src, RowMut dst) const {
  // Copying the shorter length overruns neither span.
  std::memcpy(dst.data(), src.data(), std::min(src.size(), dst.size()));
}

void FilterOp::map_pixels(Row src, RowMut dst) const {
  std::memcpy(dst.data(), src.data(), std::min(src.size(), dst.size()));
}

uint32_t FilterOp::margin(float) const { return 0; }

std::pair<uint32_t, uint32_t> FilterOp::margin_xy(float long_edge) const {
  const uint32_t m = margin(long_edge);
  return {m, m};
}

RectF FilterOp::expand_rect(RectF r, float long_edge, float, float) const {
  const auto [mx, my] = margin_xy(long_edge);
  // With margin 8, the rect {10, 10, 50, 50} becomes {2, 2, 58, 58}; the default ignores the frame
  // size.
  return {r.x0 - double(mx), r.y0 - double(my), r.x1 + double(mx), r.y1 + double(my)};
}

std::expected<void, CoreError> FilterOp::analyze(const Image&) { return {}; }

void run_kernel_rows(const Kernel& kernel, const Image& src, uint32_t y0, uint32_t rows,
                     RowMut dst) {
  const size_t stride = src.stride();
  const uint32_t n = std::max(kernel.rows_per_band(), 1u);
  const size_t bands = (size_t(rows) + n - 1) / n;
  parallel_for_each_index(bands, [&](size_t b) {
    const size_t first = b * n;
    const size_t count = std::min<size_t>(n, rows - first);
    // Each band writes its own disjoint slice of dst starting at first × stride, so concurrent
    // bands never share bytes.
    kernel.process_band(uint32_t(y0 + first), src, dst.subspan(first * stride, count * stride));
  });
}

std::expected<void, CoreError> render_op_into(const FilterOp& op, const Image& src, Image& dst,
                                              const RenderContext& ctx) {
  // The size is checked before prepare, so no kernel is built for a picture it cannot fill.
  if (dst.width() != src.width() || dst.height() != src.height()) {
    return std::unexpected(
        CoreError::size_mismatch(src.width(), src.height(), dst.width(), dst.height()));
  }
  auto kernel = op.prepare(src, ctx);
  if (!kernel) return std::unexpected(kernel.error());
  run_kernel_rows(**kernel, src, 0, src.height(), dst.bytes_mut());
  return {};
}

std::expected<Image, CoreError> render_op(const FilterOp& op, const Image& src,
                                          const RenderContext& ctx) {
  auto out = Image::create(src.width(), src.height());
  // A failed allocation returns its error unchanged.
  if (!out) return out;
  if (auto ok = render_op_into(op, src, *out, ctx); !ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace bw
