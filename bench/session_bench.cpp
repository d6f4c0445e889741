// Re-render times of the editing session on a 20 MP photo: draft, fit and a 1:1 region of
// 1600 x 1000, for chains of 1, 3 and 8 steps, after an edit of the first step and after an edit
// of the last one (set_steps with one changed parameter, then the render). Prints the median of
// RUNS edits, the ratio last / first, the goals and the pixels a region renders per step against
// the visible ones. Then 1:1 pans over a chain whose first step reads the whole frame (many
// generations of JPEG loss with the grid moving) on a 6 MP photo: the first pan against the
// ones after it. Last, first pans of 8-step chains on a 24 MP photo against the same region
// rendered without a kept frame (a crop of the source, the steps, the cut), paired in each run:
// time, minor page faults and the process's peak resident memory during the render.
//
//   build/bench/session_bench [runs] [first]   (default 9 runs; `first`: the first pans on 24 MP
//                                               alone)

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/photo.hpp"
#include "engine/runner.hpp"
#include "engine/session.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<bw::StepIn> chain(size_t n, double first_exposure, double last_exposure) {
  // Tone, glow, local contrast, grain: a mix of per-pixel and neighbourhood steps. The first and
  // the last step are `basic`, so the two edits change the same kind of step.
  static const char* const middle[] = {"split_tone",     "orton",         "vignette",
                                       "local_contrast", "cross_process", "film"};
  std::vector<bw::StepIn> steps;
  steps.push_back({"basic", {{"exposure", first_exposure}}});
  for (size_t i = 1; i + 1 < n; ++i)
    steps.push_back({middle[(i - 1) % 6], nlohmann::json::object()});
  if (n > 1) steps.push_back({"basic", {{"exposure", last_exposure}}});
  return steps;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

// Resident memory now and at its peak since the last reset_peak(), in MB, from /proc.
double status_mb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::strlen(key)) / 1024.0;
  }
  return 0;
}

void reset_peak() {
  // "5" resets the peak resident size (Linux 4.0 and later); without it the peak is the process's.
  std::ofstream("/proc/self/clear_refs") << "5";
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// A region rendered as before the session kept a frame: the source area copied (and scaled), every
// step run over it without keeping anything, the region cut out.
std::optional<bw::Image> unkept_region(const bw::Session& s, bw::Rect rect, uint32_t out_w,
                                       uint32_t out_h) {
  const bw::Image& src = *s.source();
  const bw::RegionPlan p =
      bw::plan_region(rect, out_w, out_h, src.width(), src.height(), s.steps(), bw::Which::Result);
  auto area = src.crop(p.area.x, p.area.y, p.area.w, p.area.h);
  if (!area) return std::nullopt;
  if (p.sw != p.area.w || p.sh != p.area.h) {
    auto scaled = bw::resize_image(*area, p.sw, p.sh, bw::Resample::Lanczos3);
    if (!scaled) return std::nullopt;
    area = std::move(*scaled);
  }
  auto run = bw::run_chain(*area, s.steps(), bw::RunFrame{p.ctx, p.step_areas});
  if (!run) return std::nullopt;
  const bw::Rect at = run->at();
  auto out = run->picture().width() == p.out_w && run->picture().height() == p.out_h
                 ? std::move(*run).take()
                 : run->picture().crop(p.cut_x - at.x, p.cut_y - at.y, p.out_w, p.out_h);
  if (!out) return std::nullopt;
  return std::move(*out);
}

// FNV-1a of a picture's size and bytes.
uint64_t digest(const bw::Image& img) {
  uint64_t h = 1469598103934665603ull ^ (uint64_t(img.width()) << 32 | img.height());
  for (uint8_t v : img.bytes()) h = (h ^ v) * 1099511628211ull;
  return h;
}

struct Sample {
  double ms = 0, faults = 0, peak_mb = 0;  // the process's peak resident size during the render
};

template <typename Render>
Sample measure(const Render& render) {
  reset_peak();
  const long f0 = minor_faults();
  const auto t0 = Clock::now();
  render();
  Sample s;
  s.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  s.faults = double(minor_faults() - f0);
  s.peak_mb = status_mb("VmHWM:");
  return s;
}

// First pans of long chains on 24 MP, with and without the kept frame, in turns.
int first_pans(bw::Session& session, int runs) {
  bw::DecodedImage big;
  big.image = bench::photo_like(6000, 4000);
  if (auto ok = session.open(std::move(big), 0, "big"); !ok) return fail(ok.error().message());
  const auto obj = [] { return nlohmann::json::object(); };
  // Tone, glow, local contrast, grain; the first step, in `dehancer`, reads the whole frame.
  std::vector<bw::StepIn> eight = {{"basic", {{"exposure", 0.3}}},
                                   {"split_tone", obj()},
                                   {"orton", obj()},
                                   {"vignette", obj()},
                                   {"local_contrast", obj()},
                                   {"cross_process", obj()},
                                   {"film", obj()},
                                   {"basic", {{"contrast", 10}}}};
  std::vector<bw::StepIn> dehancer = eight;
  dehancer[0] = {"jpeg_dehancer", {{"quality", 60}, {"generations", 300}, {"shift", true}}};
  struct Case {
    const char* name;
    const std::vector<bw::StepIn>* steps;
    bw::Rect rect;  // the first pan; the next one moves by (300, 200) where it can
    uint32_t out_w, out_h;
    bool after_whole = false;  // a frame of the whole photo at 1:1 is kept before the first pan
  };
  const Case cases[] = {
      // The whole photo: every step renders the whole frame and is kept.
      {"whole 1:1", &eight, {0, 0, 6000, 4000}, 6000, 4000},
      {"whole 1:4", &eight, {0, 0, 6000, 4000}, 1500, 1000},
      // The same after a pan at 1:1 kept its frame, which the first pan at 1:2 replaces.
      {"1:1 then 1:2", &eight, {0, 0, 6000, 4000}, 3000, 2000, true},
      // A view whose first step reads the whole frame: that step's output is kept.
      {"view 1:1 deh", &dehancer, {2400, 1600, 1200, 800}, 1200, 800},
  };
  std::printf(
      "\nfirst pans of 8-step chains on 24 MP (6000 x 4000): the session (kept frame) against the "
      "same region without one, %d paired runs, load %s\n",
      runs, load_average().c_str());
  std::printf("%-13s %-8s %9s %9s %9s %9s\n", "pan", "render", "ms", "faults", "peak MB",
              "next ms");
  for (const Case& c : cases) {
    std::vector<double> ms[2], faults[2], peak[2], next, r_ms, r_faults, r_peak;
    for (int r = 0; r < runs; ++r) {
      // Each render starts from the same session: the chain set anew (nothing kept) and, for
      // the zoom, the whole photo's frame at 1:1 kept.
      const auto fresh = [&] {
        if (!session.set_steps({}) || !session.set_steps(*c.steps)) std::exit(fail("set_steps"));
        if (c.after_whole &&
            !session.render_region({0, 0, 6000, 4000}, 6000, 4000, bw::Which::Result, {})) {
          std::exit(fail("render"));
        }
      };
      Sample kept, unkept;
      uint64_t a = 0, b = 1;  // what each rendered, dropped before the other renders
      const auto run_kept = [&] {
        fresh();
        std::optional<bw::Image> out;
        kept = measure([&] {
          auto got = session.render_region(c.rect, c.out_w, c.out_h, bw::Which::Result, {});
          if (got) out = std::move(*got);
        });
        if (out) a = digest(*out);
      };
      const auto run_unkept = [&] {
        fresh();
        std::optional<bw::Image> out;
        unkept = measure([&] { out = unkept_region(session, c.rect, c.out_w, c.out_h); });
        if (out) b = digest(*out);
      };
      const auto run_later = [&] {
        const bw::Rect moved{c.rect.w < 6000 ? c.rect.x + 300 : 0,
                             c.rect.h < 4000 ? c.rect.y + 200 : 0, c.rect.w, c.rect.h};
        next.push_back(measure([&] {
                         auto out =
                             session.render_region(moved, c.out_w, c.out_h, bw::Which::Result, {});
                         if (!out) std::exit(fail(out.error().message()));
                       }).ms);
      };
      // Alternate which goes first; the later pan follows the kept render.
      if (r % 2 == 0) {
        run_unkept();
        run_kept();
        run_later();
      } else {
        run_kept();
        run_later();
        run_unkept();
      }
      if (a != b) return fail("the kept and unkept renders differ");
      for (int k = 0; k < 2; ++k) {
        const Sample& s = k == 0 ? kept : unkept;
        ms[k].push_back(s.ms);
        faults[k].push_back(s.faults);
        peak[k].push_back(s.peak_mb);
      }
      r_ms.push_back(kept.ms / unkept.ms);
      r_faults.push_back(kept.faults / std::max(unkept.faults, 1.0));
      r_peak.push_back(kept.peak_mb / unkept.peak_mb);
    }
    std::printf("%-13s %-8s %9.1f %9.0f %9.1f %9.1f\n", c.name, "kept", median(ms[0]),
                median(faults[0]), median(peak[0]), median(next));
    std::printf("%-13s %-8s %9.1f %9.0f %9.1f\n", "", "unkept", median(ms[1]), median(faults[1]),
                median(peak[1]));
    std::printf("%-13s %-8s %9.2f %9.2f %9.2f   (medians of the paired ratios)\n", "", "kept/un",
                median(r_ms), median(r_faults), median(r_peak));
  }
  std::printf("load after: %s\n", load_average().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  bw::Session session;
  if (argc > 2 && std::string(argv[2]) == "first") return first_pans(session, runs);
  bw::DecodedImage photo;
  photo.image = bench::photo_like(5472, 3648);
  if (auto ok = session.open(std::move(photo), 0, "photo"); !ok) return fail(ok.error().message());
  const bw::Rect rect{1936, 1324, 1600, 1000};

  std::printf("20 MP (5472 x 3648), preview edge %u, region 1600 x 1000 at 1:1; median of %d\n",
              session.preview_edge(), runs);
  std::printf("%-7s %5s %10s %10s %7s %6s %5s %9s\n", "render", "steps", "first ms", "last ms",
              "ratio", "goal", "met", "faults");
  for (size_t n : {1, 3, 8}) {
    for (int kind = 0; kind < 3; ++kind) {  // draft, fit, region
      const char* name = kind == 0 ? "draft" : kind == 1 ? "fit" : "region";
      double ms[2];
      long faults = 0;
      for (int edited = 0; edited < 2; ++edited) {  // 0: the first step, 1: the last
        std::vector<double> times;
        double a = 0.3, b = 0.3;
        if (!session.set_steps(chain(n, a, b))) return fail("set_steps");
        if (kind < 2 && !session.render_base(bw::Which::Result,
                                             kind == 1 ? bw::Tier::Fit : bw::Tier::Draft, {}))
          return fail("render");
        const long f0 = minor_faults();
        for (int r = 0; r < runs; ++r) {
          (edited == 0 || n == 1 ? a : b) += 0.01;
          const auto t0 = Clock::now();
          auto ok = session.set_steps(chain(n, a, b));
          if (!ok) return fail(ok.error().message());
          auto out = kind < 2 ? session.render_base(bw::Which::Result,
                                                    kind == 1 ? bw::Tier::Fit : bw::Tier::Draft, {})
                              : session.render_region(rect, rect.w, rect.h, bw::Which::Result, {});
          if (!out) return fail(out.error().message());
          times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        if (edited == 1) faults = (minor_faults() - f0) / runs;
        ms[edited] = median(times);
      }
      const double ratio = ms[1] / ms[0];
      std::string goal, met;
      if (n == 8 && kind < 2) {
        const double limit_ms = kind == 0 ? 10 : 25;
        goal = kind == 0 ? "0.25,10ms" : "0.25,25ms";
        met = ratio <= 0.25 && ms[1] <= limit_ms ? "yes" : "no";
      }
      std::printf("%-7s %5zu %10.1f %10.1f %7.2f %6s %5s %9ld\n", name, n, ms[0], ms[1], ratio,
                  goal.c_str(), met.c_str(), faults);
      if (n == 8 && kind == 1) {
        std::printf("kept step outputs after the fit renders of 8 steps: %.1f MB\n",
                    double(session.kept_bytes()) / 1e6);
      }
    }
  }

  // What a 1:1 region renders: each step's area against the visible rectangle.
  for (size_t n : {1, 3, 8}) {
    if (!session.set_steps(chain(n, 0.3, 0.3))) return fail("set_steps");
    const bw::RegionPlan p =
        bw::plan_region(rect, rect.w, rect.h, session.source()->width(), session.source()->height(),
                        session.steps(), bw::Which::Result);
    double rendered = 0;
    if (p.step_areas.empty()) {
      rendered = double(n) * rect.w * rect.h;
    } else {
      for (const bw::Rect& a : p.step_areas) rendered += double(a.w) * a.h;
    }
    std::printf(
        "region, %zu steps: %.2f x the visible pixels per step (whole grown area: %.2f x)\n", n,
        rendered / n / (double(rect.w) * rect.h), double(p.sw) * p.sh / (double(rect.w) * rect.h));
  }

  // Pans over a frame that every region renders whole: the first renders it, the rest cut theirs.
  bw::DecodedImage six;
  six.image = bench::photo_like(3000, 2000);
  if (auto ok = session.open(std::move(six), 0, "six"); !ok) return fail(ok.error().message());
  const std::vector<bw::StepIn> whole_chain = {
      {"jpeg_dehancer", {{"quality", 30}, {"generations", 200}, {"shift", true}}},
      {"vignette", nlohmann::json::object()}};
  std::printf(
      "\npans of 1200 x 800 at 1:1 on 6 MP (3000 x 2000), jpeg_dehancer 200 generations "
      "with shift, then vignette; median of %d first pans and %d later ones\n",
      runs, 3 * runs);
  std::printf("%-12s %10s %9s\n", "pan", "ms", "faults");
  std::vector<double> first_ms, next_ms, first_faults, next_faults;
  for (int r = 0; r < runs; ++r) {
    if (!session.set_steps({}) || !session.set_steps(whole_chain)) return fail("set_steps");
    for (uint32_t k = 0; k < 4; ++k) {
      const bw::Rect pan{200 + 400 * k, 300 + 200 * k, 1200, 800};
      const long f0 = minor_faults();
      const auto t0 = Clock::now();
      auto out = session.render_region(pan, pan.w, pan.h, bw::Which::Result, {});
      if (!out) return fail(out.error().message());
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      (k == 0 ? first_ms : next_ms).push_back(ms);
      (k == 0 ? first_faults : next_faults).push_back(double(minor_faults() - f0));
    }
  }
  std::printf("%-12s %10.1f %9.0f\n%-12s %10.1f %9.0f\nfirst / next: %.1f x the time\n", "first",
              median(first_ms), median(first_faults), "next", median(next_ms), median(next_faults),
              median(first_ms) / median(next_ms));

  return first_pans(session, runs);
}
