// JPEG encoding of a 24 MP picture: the streamed export path (encode_rows, on the whole pool and on
// one thread; wall time), the whole-picture path (encode_jpeg), and libjpeg driven the way its
// cjpeg tool drives it (RGB input, default settings at the same quality) as the yardstick. Also the
// preview reduction of the same picture.
//
//   build/bench/encode_bench --benchmark_counters_tabular=true
//   bench/encode_vs_cjpeg.sh   (times the cjpeg program itself on the same picture)

#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "formats/api.hpp"

namespace {

constexpr uint32_t kW = 6000, kH = 4000;

// A photo-like picture: smooth gradients with some texture, so the entropy coder has work.
const bw::Image& picture() {
  static const bw::Image img = [] {
    bw::Image p = *bw::Image::create(kW, kH);
    uint32_t s = 12345;
    for (uint32_t y = 0; y < kH; ++y) {
      uint8_t* row = p.row_mut(y).data();
      for (uint32_t x = 0; x < kW; ++x) {
        s = s * 1664525u + 1013904223u;
        const int n = int(s >> 28) - 8;
        row[3 * x] = uint8_t(std::clamp(int(x * 255 / kW) + n, 0, 255));
        row[3 * x + 1] = uint8_t(std::clamp(int(y * 255 / kH) + n, 0, 255));
        row[3 * x + 2] = uint8_t(std::clamp(int((x + y) % 512 / 2) + n, 0, 255));
      }
    }
    return p;
  }();
  return img;
}

void report(benchmark::State& state, size_t bytes) {
  state.counters["MP/s"] = benchmark::Counter(double(kW) * kH / 1e6, benchmark::Counter::kIsRate);
  state.counters["bytes"] = double(bytes);
}

void BM_EncodeRows(benchmark::State& state) {
  const bw::Image& img = picture();
  const bw::RowSource rows = [&](uint16_t y, std::span<uint8_t> row) {
    std::memcpy(row.data(), img.row(y).data(), row.size());
  };
  bw::JpegOptions opts;
  opts.quality = uint8_t(state.range(0));
  opts.software = "Brindlewick 0.9.51";
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = bw::encode_rows(kW, kH, rows, opts, {});
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  report(state, bytes);
}
BENCHMARK(BM_EncodeRows)->Arg(85)->Arg(92)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same on one thread of the pool: the work the streamed encoder spreads over the pool, and
// with BM_EncodeRows how well it spreads.
void BM_EncodeRowsOneThread(benchmark::State& state) {
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  BM_EncodeRows(state);
}
BENCHMARK(BM_EncodeRowsOneThread)->Arg(85)->Arg(92)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EncodeWhole(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = bw::encode_jpeg(picture(), uint8_t(state.range(0)), std::nullopt);
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  report(state, bytes);
}
BENCHMARK(BM_EncodeWhole)->Arg(92)->Unit(benchmark::kMillisecond);

// What cjpeg does with a PPM: RGB scanlines, jpeg_set_defaults, jpeg_set_quality; 4:2:0 unless
// asked otherwise (the second argument: 1 for 4:4:4, as our exports use from quality 90).
void BM_LibjpegReference(benchmark::State& state) {
  const bw::Image& img = picture();
  size_t bytes = 0;
  for (auto _ : state) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buf, &size);
    c.image_width = kW;
    c.image_height = kH;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, int(state.range(0)), TRUE);
    if (state.range(1) == 1) c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 1;
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
      JSAMPROW row = const_cast<uint8_t*>(img.row(c.next_scanline).data());
      jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    bytes = size;
    free(buf);
  }
  report(state, bytes);
}
BENCHMARK(BM_LibjpegReference)->Args({85, 0})->Args({92, 1})->Unit(benchmark::kMillisecond);

void BM_ResizeToPreview(benchmark::State& state) {
  for (auto _ : state) {
    auto out = bw::resize_image(picture(), 1600, 1067,
                                state.range(0) != 0 ? bw::Resample::Lanczos3 : bw::Resample::Box);
    benchmark::DoNotOptimize(out);
  }
  state.counters["MP/s"] = benchmark::Counter(double(kW) * kH / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ResizeToPreview)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  picture();  // made once, outside every timing
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
