#include "formats/exif/export.hpp"

#include <optional>

#include "formats/exif/carry.hpp"
#include "formats/exif/fit.hpp"
#include "formats/exif/index.hpp"
#include "formats/exif/patch.hpp"

namespace bw {
namespace {

using namespace exif;

// What a way makes of the source's block before the edits are set.
enum class Block : uint8_t {
  CutToSegment,          // cut_to an APP1 segment's length (fit.hpp)
  CutToSegmentLessRoom,  // cut_to that length less the room appended directories take
  WrittenAnew,           // its directories written anew (written_anew, fit.hpp)
  Unindexed,             // a block the index cannot read, as it came
  Minimal,               // none of the source's: the minimal block
};

struct Way {
  Block block;
  Carrying carrying;
};

// Every way a save's EXIF block can go, in the order tried: the first that carries the
// Orientation and the dimensions is taken. ARCHITECTURE.md holds this table with what each row
// keeps and leaves out.
constexpr Way kWays[] = {
    {Block::CutToSegment, Carrying::InPlaceSoftwareKeepingAll},
    {Block::CutToSegment, Carrying::AppendedDirectories},
    {Block::CutToSegment, Carrying::AppendedDirectoriesWithoutSoftware},
    {Block::CutToSegmentLessRoom, Carrying::InPlaceSoftwareKeepingAll},
    {Block::CutToSegmentLessRoom, Carrying::AppendedDirectories},
    {Block::CutToSegmentLessRoom, Carrying::AppendedDirectoriesWithoutSoftware},
    {Block::WrittenAnew, Carrying::InPlaceSoftwareKeepingAll},
    {Block::WrittenAnew, Carrying::AppendedDirectories},
    {Block::WrittenAnew, Carrying::AppendedDirectoriesWithoutSoftware},
    {Block::Unindexed, Carrying::OrientationEntriesOnly},
    {Block::Minimal, Carrying::BuiltIn},
};

std::optional<ByteVec> through_the_ways(std::optional<std::span<const uint8_t>> source,
                                        const ExifExport& want, bool minimal, uint64_t* work) {
  Budget budget{budget_for(source ? source->size() : 0)};
  uint64_t spent = 0;
  const Index x = source ? build_index(*source, budget) : Index{};
  // The block of the rows being tried, and its edits judged once for all of them.
  std::optional<Block> block;
  std::optional<Fitted> fitted;
  std::optional<Carrier> carrier;
  // A block that cut_to cannot make fit a segment fits no shorter length either.
  bool cut_fails = false;
  std::optional<ByteVec> out;
  for (const Way& way : kWays) {
    switch (way.block) {
      case Block::CutToSegment:
      case Block::CutToSegmentLessRoom:
      case Block::WrittenAnew: {
        if (!x.ok || budget.over()) break;
        if (way.block == Block::CutToSegmentLessRoom && cut_fails) break;
        if (way.block != block) {
          block = way.block;
          if (carrier) spent += carrier->budget.spent;
          carrier.reset();
          if (way.block == Block::WrittenAnew) {
            fitted = written_anew(x);
          } else {
            const uint64_t room = edits_room(x);
            const size_t limit = way.block == Block::CutToSegment ? kMaxExifBlock
                                 : room < kMaxExifBlock           ? size_t(kMaxExifBlock - room)
                                                                  : 0;
            fitted = cut_to(x, limit);
            cut_fails = !fitted;
          }
          if (!fitted || budget.over()) break;
          carrier.emplace(*fitted, source->size(), want);
        }
        if (carrier) out = carrier->carry(way.carrying);
        // What a block spending the source's budget gives is not used.
        if (budget.over()) out.reset();
        break;
      }
      case Block::Unindexed:
        if (source && !x.ok && source->size() <= kMaxExifBlock) {
          out = orientation_entries_rewritten(*source, want);
        }
        break;
      case Block::Minimal:
        if (minimal && want.software) out = minimal_exif(*want.software);
        break;
    }
    if (out) break;
  }
  if (carrier) spent += carrier->budget.spent;
  if (work) *work = budget.spent + spent;
  return out;
}

}  // namespace

std::optional<ByteVec> exif_for_save(std::optional<std::span<const uint8_t>> source,
                                     const ExifExport& want) {
  return through_the_ways(source, want, true, nullptr);
}

std::optional<ByteVec> fit_exif_block(std::span<const uint8_t> source, const ExifExport& want,
                                      uint64_t* work) {
  return through_the_ways(source, want, false, work);
}

}  // namespace bw
