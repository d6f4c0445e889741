// Export benchmark driver.
//   driver make OUT.jpg W H     writes a photo-like test picture (quality 95)
//   driver export IN OUT CHAIN  opens IN, exports at quality 92 through CHAIN
//                               (empty, basic, basic_color, orton)
// The export path is what a user waits for: read, decode, open, chain, encode, write.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/gamma.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "engine/session.hpp"

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

bool write_file(const std::string& path, const bw::ByteVec& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return bool(out);
}

// Smooth sky-to-ground gradients with textured detail and hard edges, so the encoder sees
// something closer to a photo than flat colour or white noise.
int make(const std::string& path, uint32_t w, uint32_t h) {
  auto img = bw::Image::create(w, h);
  if (!img) return fail(img.error().message());
  bw::parallel_for_each_index(h, [&](size_t y) {
    auto row = img->row_mut(uint32_t(y));
    const float fy = float(y) / float(h);
    for (uint32_t x = 0; x < w; ++x) {
      const float fx = float(x) / float(w);
      const float coarse = bw::value_noise(fx * 6, fy * 4, 7);
      const float fine = bw::value_noise(float(x) / 3.0f, float(y) / 3.0f, 11);
      const float detail = bw::value_noise(float(x) / 23.0f, float(y) / 23.0f, 13);
      const bool ground = fy > 0.55f + 0.1f * coarse;
      float r, g, b;
      if (ground) {
        r = 70 + 80 * detail + 25 * fine;
        g = 90 + 70 * coarse + 25 * fine;
        b = 40 + 40 * detail + 20 * fine;
      } else {
        r = 120 + 100 * fy + 20 * coarse + 6 * fine;
        g = 160 + 60 * fy + 20 * coarse + 6 * fine;
        b = 230 - 30 * fy + 10 * detail + 6 * fine;
      }
      row[x * 3] = bw::round_u8(r);
      row[x * 3 + 1] = bw::round_u8(g);
      row[x * 3 + 2] = bw::round_u8(b);
    }
  });
  auto jpeg = bw::encode_jpeg(*img, 95, std::nullopt);
  if (!jpeg) return fail(jpeg.error().message());
  return write_file(path, *jpeg) ? 0 : fail("write " + path);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int export_chain(const std::string& in, const std::string& out, const std::string& chain) {
  const auto t0 = std::chrono::steady_clock::now();
  std::ifstream file(in, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), {});
  if (bytes.empty()) return fail("read " + in);
  auto decoded = bw::decode_image(bytes);
  if (!decoded) return fail(decoded.error().message());
  bytes = {};
  const double decoded_at = seconds_since(t0);

  bw::Session session;
  std::vector<bw::StepIn> steps;
  if (chain == "basic") {
    steps.push_back({"basic", {{"exposure", 0.5}, {"contrast", 20}}});
  } else if (chain == "basic_color") {
    // Saturation takes basic's per-pixel colour path instead of its lookup table.
    steps.push_back({"basic", {{"exposure", 0.5}, {"contrast", 20}, {"saturation", 15}}});
  } else if (chain == "orton") {
    steps.push_back({"orton", nlohmann::json::object()});
  } else if (chain != "empty") {
    return fail("unknown chain " + chain);
  }
  if (auto ok = session.set_steps(std::move(steps)); !ok) return fail(ok.error().message());
  if (auto info = session.open(std::move(*decoded), 0, in); !info) {
    return fail(info.error().message());
  }
  const double opened_at = seconds_since(t0);
  bw::JpegOptions options{.software = "Brindlewick 0.9.51", .keep_metadata = true, .quality = 92};
  auto jpeg = session.export_jpeg(options, false, 0, std::nullopt);
  if (!jpeg) return fail(jpeg.error().message());
  const double exported_at = seconds_since(t0);
  if (!write_file(out, *jpeg)) return fail("write " + out);
  // Phase times for a closer look; the script reads only the exit status.
  std::fprintf(stderr, "read+decode %.3f  open %.3f  export %.3f  write %.3f\n", decoded_at,
               opened_at - decoded_at, exported_at - opened_at, seconds_since(t0) - exported_at);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "make") {
    return make(args[1], uint32_t(std::stoul(args[2])), uint32_t(std::stoul(args[3])));
  }
  if (args.size() == 4 && args[0] == "export") return export_chain(args[1], args[2], args[3]);
  return fail("usage: driver make OUT W H | driver export IN OUT empty|basic|basic_color|orton");
}
