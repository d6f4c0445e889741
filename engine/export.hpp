#pragma once

// The before/after comparison of the streamed export: the source left of the wipe and the streamed
// result (ExportRows, engine/runner.hpp) right of it, pulled row by row by the encoder on one
// thread.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "core/filter.hpp"
#include "core/image.hpp"
#include "engine/runner.hpp"
#include "engine/session.hpp"
#include "engine/wipe.hpp"

namespace bw {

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
