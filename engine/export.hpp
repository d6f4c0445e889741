#pragma once

// The row sources of the streamed export: the last step's output rendered one band at a time into
// a reused buffer, and the before/after comparison built on it. Both are pulled row by row by the
// encoder on one thread.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "core/filter.hpp"
#include "core/image.hpp"
#include "engine/session.hpp"
#include "engine/wipe.hpp"

namespace bw {

struct ExportRows {
  std::unique_ptr<RowKernel> kernel;  // the last step's; null with an empty chain
  uint32_t band_height = 0;           // 0 without a kernel
  const Image* input = nullptr;       // the picture entering the last step, or the export itself
  Bytes band;                         // min(height, band_height) rows, reused for every band
  uint32_t band_start = UINT32_MAX;   // first row held in `band`; none yet

  // Fills dst (width * 3 bytes) with row y of the final picture.
  void row(uint32_t y, std::span<uint8_t> dst);
};

// Prepares `last` (null for an empty chain) over `input` and allocates its band buffer.
std::expected<ExportRows, SessionError> stream_rows(const FilterOp* last, const Image& input,
                                                    const RenderContext& ctx);

struct CompareRows {
  ExportRows* rows = nullptr;     // the result rows
  const Image* before = nullptr;  // the unfiltered picture
  WipeGeometry wipe;
  Bytes after;  // one result row, refilled for every row

  void row(uint32_t y, std::span<uint8_t> dst);
};

// The comparison source over `rows`, split as `wipe` says.
std::expected<CompareRows, SessionError> compare_rows(ExportRows& rows, const Image& before,
                                                      WipeGeometry wipe);

}  // namespace bw
