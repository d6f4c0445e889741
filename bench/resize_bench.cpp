// Lanczos3 reduction of a 20 MP picture (5472 x 3648) to the 1600-pixel preview (1600 x 1067),
// `resize_image` against libvips's `vips_reduce` with the Lanczos3 kernel on the same pixels in
// memory, interleaved in the same run. Prints the medians, the ratio and the goal (<= 1.0), with
// the minor page faults of each. Without libvips at build time only our figure is printed.
//
//   build/bench/resize_bench [runs]        (default 11)

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#ifdef BW_BENCH_VIPS
#include <vips/vips.h>
#endif

#include "bench/photo.hpp"
#include "formats/api.hpp"

namespace {

using Clock = std::chrono::steady_clock;

long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

struct Figure {
  std::vector<double> ms;
  long faults = 0;
  double median() const {
    std::vector<double> v = ms;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
};

template <typename F>
void time_once(Figure& fig, F&& f) {
  const long f0 = minor_faults();
  const auto t0 = Clock::now();
  f();
  fig.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  fig.faults += minor_faults() - f0;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
  constexpr uint32_t kW = 5472, kH = 3648, kOutW = 1600, kOutH = 1067;
  const bw::Image src = bench::photo_like(kW, kH);

  Figure ours;
  auto run_ours = [&] {
    auto out = bw::resize_image(src, kOutW, kOutH, bw::Resample::Lanczos3);
    if (!out || out->width() != kOutW) std::abort();
  };
#ifdef BW_BENCH_VIPS
  if (VIPS_INIT(argv[0]) != 0) return 1;
  vips_cache_set_max(0);  // every reduce computes again
  Figure theirs;
  auto run_vips = [&] {
    VipsImage* in = vips_image_new_from_memory(src.bytes().data(), src.bytes().size(), int(kW),
                                               int(kH), 3, VIPS_FORMAT_UCHAR);
    VipsImage* out = nullptr;
    if (vips_reduce(in, &out, double(kW) / kOutW, double(kH) / kOutH, "kernel",
                    VIPS_KERNEL_LANCZOS3, nullptr) != 0) {
      std::abort();
    }
    size_t size = 0;
    void* pixels = vips_image_write_to_memory(out, &size);
    if (pixels == nullptr || size != size_t(kOutW) * kOutH * 3) std::abort();
    g_free(pixels);
    g_object_unref(out);
    g_object_unref(in);
  };
  run_vips();  // starts vips's threads
#endif
  run_ours();
  for (int r = 0; r < runs; ++r) {
#ifdef BW_BENCH_VIPS
    time_once(theirs, run_vips);
#endif
    time_once(ours, run_ours);
  }

  std::printf("Lanczos3 %ux%u -> %ux%u, median of %d, %zu workers\n", kW, kH, kOutW, kOutH, runs,
              bw::pool_threads());
  std::printf("%-12s %9s %7s %6s %5s %9s\n", "case", "ms", "ratio", "goal", "met", "faults");
#ifdef BW_BENCH_VIPS
  const double ratio = ours.median() / theirs.median();
  std::printf("%-12s %9.1f %7.2f %6s %5s %9ld\n", "vips_reduce", theirs.median(), 1.0, "", "",
              theirs.faults / runs);
  std::printf("%-12s %9.1f %7.2f %6s %5s %9ld\n", "resize_image", ours.median(), ratio, "1.0",
              ratio <= 1.0 ? "yes" : "no", ours.faults / runs);
#else
  std::printf("%-12s %9.1f %7s %6s %5s %9ld   (libvips-dev missing: no comparison)\n",
              "resize_image", ours.median(), "-", "1.0", "-", ours.faults / runs);
#endif
  return 0;
}
