// Render speed of every registered filter at its default parameters, on a generated photo-like
// picture at a preview size (1600 px long edge, the `fit` tier) and at 24 MP (6000 x 4000).
// Filters are taken from the registry, so new ones are measured without changes here. The filters
// that once were slowest run on one thread too, and the run ends with their goals beside both
// times. `--threads=N` limits the pool.

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/gamma.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "core/registry.hpp"

namespace {

using bw::Image;

struct PictureSize {
  const char* name;
  uint32_t width, height;
};

constexpr PictureSize kSizes[] = {{"fit1600", 1600, 1067}, {"24MP", 6000, 4000}};

// Parameter sets measured besides the defaults, for filters whose cost depends on them most.
struct ExtraCase {
  const char* filter;
  const char* label;
  const char* params;  // JSON
  bool large_too;      // also at 24 MP
};

constexpr ExtraCase kExtraCases[] = {
    {"basic", "color", R"({"exposure": 0.5, "contrast": 20, "saturation": 15})", true},
    {"jpeg_dehancer", "gen1000", R"({"generations": 1000})", true},
    {"jpeg_dehancer", "gen1000_shift", R"({"generations": 1000, "shift": true})", false},
    {"lens_flare", "big_ghosts", R"({"ghost_size": 300, "ring": 100, "lights": 5})", true},
};

// Wall-time goals at the preview size, in milliseconds.
struct Goal {
  const char* name;
  double ms;
};

constexpr Goal kGoals[] = {
    {"diffraction/fit1600", 50},    {"tilt_shift/fit1600", 50},    {"halftone/fit1600", 50},
    {"chroma_denoise/fit1600", 50}, {"halation_film/fit1600", 50},
};

// The console output, and each goal's times on the whole pool and on one thread: the median when
// repetitions run, else the one run.
class GoalReporter : public benchmark::ConsoleReporter {
 public:
  GoalReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool aggregate = run.run_type == Run::RT_Aggregate;
      const bool median = aggregate && run.aggregate_name == "median";
      const bool least = aggregate && run.aggregate_name == "min";
      if (aggregate && !median && !least) continue;
      std::string name = run.run_name.str();
      if (name.ends_with("/real_time")) name.resize(name.size() - 10);
      const double ms = run.GetAdjustedRealTime() * to_ms(run.time_unit);
      for (size_t i = 0; i < std::size(kGoals); ++i) {
        const std::string goal = kGoals[i].name;
        Time* slot = name == goal ? &pool_[i] : name == goal + "/one_thread" ? &one_[i] : nullptr;
        if (slot == nullptr) continue;
        if (least) {
          slot->min_ms = ms;
        } else if (median || !slot->median) {
          slot->ms = ms;
          slot->median = median;
        }
      }
    }
  }

  void print_goals(size_t threads) const {
    std::printf("\n%-24s %12s %12s %9s %9s\n", "goal", "pool", "one thread", "speed-up", "goal");
    for (size_t i = 0; i < std::size(kGoals); ++i) {
      const Time& all = pool_[i];
      if (all.ms < 0) continue;
      std::printf("%-24s %9.1f ms", kGoals[i].name, all.ms);
      if (one_[i].ms >= 0) {
        std::printf(" %9.1f ms %8.2fx", one_[i].ms, one_[i].ms / all.ms);
      } else {
        std::printf(" %12s %9s", "-", "-");
      }
      std::printf(" %6.0f ms  %s", kGoals[i].ms, all.ms <= kGoals[i].ms ? "met" : "missed");
      if (all.min_ms >= 0) {
        std::printf("   (fastest repetition %.1f ms", all.min_ms);
        if (one_[i].min_ms >= 0) std::printf(", one thread %.1f ms", one_[i].min_ms);
        std::printf(")");
      }
      std::printf("\n");
    }
    std::printf("(pool of %zu threads; medians when repetitions run)\n", threads);
  }

 private:
  struct Time {
    double ms = -1;  // negative until measured
    bool median = false;
    double min_ms = -1;  // the fastest repetition, when repetitions run
  };

  static double to_ms(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kNanosecond:
        return 1e-6;
      case benchmark::kMicrosecond:
        return 1e-3;
      case benchmark::kMillisecond:
        return 1.0;
      default:
        return 1e3;
    }
  }

  Time pool_[std::size(kGoals)];
  Time one_[std::size(kGoals)];
};

float fbm(float x, float y, uint32_t seed) {
  float sum = 0, amp = 0.5f;
  for (int octave = 0; octave < 4; ++octave) {
    sum += amp * bw::value_noise(x, y, seed + uint32_t(octave));
    x *= 2.03f;
    y *= 2.03f;
    amp *= 0.5f;
  }
  return sum;
}

// A landscape: a graded sky with soft clouds and a clipped sun, textured ground below a horizon, a
// dark hard-edged building, and fine grain. Laid out in frame units so every size looks alike.
Image make_photo(uint32_t w, uint32_t h) {
  Image img = Image::create(w, h).value();
  const float long_edge = float(std::max(w, h));
  bw::parallel_for_each_index(h, [&](size_t yi) {
    auto row = img.row_mut(uint32_t(yi));
    const float v = float(yi) / long_edge;
    const float horizon = 0.45f * float(h) / long_edge;
    for (uint32_t x = 0; x < w; ++x) {
      const float u = float(x) / long_edge;
      float r, g, b;
      if (v < horizon) {
        const float t = v / horizon;
        const float cloud = std::max(0.0f, fbm(u * 6.0f, v * 12.0f, 7));
        r = 70 + 130 * t + 200 * cloud;
        g = 120 + 95 * t + 180 * cloud;
        b = 200 + 35 * t + 120 * cloud;
        const float du = u - 0.72f, dv = v - 0.12f;
        const float d2 = du * du + dv * dv;
        if (d2 < 0.0009f)
          r = g = b = 255;  // the sun, clipped
        else if (d2 < 0.01f)
          r += 40, g += 30, b += 10;  // its glow
      } else {
        const float n = fbm(u * 40.0f, v * 40.0f, 3);
        const float fine = bw::value_noise(u * 400.0f, v * 400.0f, 11);
        r = 90 + 70 * n + 25 * fine;
        g = 105 + 60 * n + 25 * fine;
        b = 55 + 30 * n + 15 * fine;
      }
      if (u > 0.15f && u < 0.3f && v > horizon - 0.12f && v < horizon + 0.05f) {
        const bool window = int(u * 200) % 3 == 0 && int(v * 150) % 3 == 0;
        r = window ? 230 : 40, g = window ? 210 : 38, b = window ? 150 : 45;
      }
      const float grain = float(bw::lowbias32(uint32_t(yi) * w + x) & 7u) - 3.5f;
      row[x * 3] = bw::round_u8(r + grain);
      row[x * 3 + 1] = bw::round_u8(g + grain);
      row[x * 3 + 2] = bw::round_u8(b + grain);
    }
  });
  return img;
}

// Built on first use, kept for the whole run.
const Image& photo(const PictureSize& size) {
  static std::vector<std::pair<const PictureSize*, Image>> made;
  for (const auto& [s, img] : made) {
    if (s == &size) return img;
  }
  made.emplace_back(&size, make_photo(size.width, size.height));
  return made.back().second;
}

void render_filter(benchmark::State& state, const bw::Filter* filter, bw::ParamMap params,
                   const PictureSize* size, bool one_thread) {
  const Image& src = photo(*size);
  auto op = filter->build(params);
  if (!op) {
    state.SkipWithError(op.error().message().c_str());
    return;
  }
  if ((*op)->needs_analysis()) {
    if (auto ok = (*op)->analyze(src); !ok) {
      state.SkipWithError(ok.error().message().c_str());
      return;
    }
  }
  const bw::RenderContext ctx = bw::RenderContext::whole(src);
  // A one-slot arena runs the same render, parallel loops and all, on the calling thread.
  tbb::task_arena arena(one_thread ? 1 : tbb::task_arena::automatic);
  for (auto _ : state) {
    auto out = arena.execute([&] { return bw::render_op(**op, src, ctx); });
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(out->bytes().data());
    benchmark::ClobberMemory();
  }
  const double pixels = double(src.width()) * double(src.height());
  state.SetItemsProcessed(int64_t(double(state.iterations()) * pixels));
  state.counters["MP/s"] =
      benchmark::Counter(pixels * 1e-6 * double(state.iterations()), benchmark::Counter::kIsRate);
}

void add(const std::string& name, const bw::Filter* filter, const bw::ParamMap& params,
         const PictureSize& size, bool one_thread = false) {
  // The fastest repetition besides the usual statistics: on a shared machine it is the run that
  // was disturbed least.
  benchmark::RegisterBenchmark(name.c_str(), render_filter, filter, params, &size, one_thread)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->ComputeStatistics("min", [](const std::vector<double>& v) {
        return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
      });
}

}  // namespace

int main(int argc, char** argv) {
  // --threads=N (ours) is taken out before the library reads the rest.
  std::optional<tbb::global_control> limit;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--threads=", 0) == 0) {
      const long n = std::strtol(arg.c_str() + 10, nullptr, 10);
      if (n < 1) {
        std::fprintf(stderr, "--threads wants a count of at least 1\n");
        return 1;
      }
      limit.emplace(tbb::global_control::max_allowed_parallelism, size_t(n));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (const bw::Filter* filter : bw::filter_registry()) {
    const std::string id(filter->id());
    for (const PictureSize& size : kSizes) {
      add(id + "/" + size.name, filter, bw::ParamMap::object(), size);
    }
    // The goal filters once more on one thread, as the peer of their whole-pool time.
    for (const Goal& goal : kGoals) {
      if (goal.name == id + "/" + kSizes[0].name) {
        add(std::string(goal.name) + "/one_thread", filter, bw::ParamMap::object(), kSizes[0],
            true);
      }
    }
    for (const ExtraCase& extra : kExtraCases) {
      if (id != extra.filter) continue;
      for (const PictureSize& size : kSizes) {
        if (&size != &kSizes[0] && !extra.large_too) continue;
        add(id + "_" + extra.label + "/" + size.name, filter, bw::ParamMap::parse(extra.params),
            size);
      }
    }
  }
  std::printf("%zu threads in the pool\n", bw::pool_threads());
  GoalReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_goals(bw::pool_threads());
  benchmark::Shutdown();
  return 0;
}
