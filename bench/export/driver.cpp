// Export benchmark driver.
//   driver make OUT.jpg W H     writes a photo-like test picture (quality 95)
//   driver export IN OUT CHAIN  opens IN, exports at quality 92 through CHAIN
//                               (empty, basic, basic_color, orton)
//   driver decode IN            reads and decodes IN
//   driver nothp COMMAND...     runs COMMAND without transparent huge pages
// The export path is what a user waits for: read, decode, open, chain, encode, write.

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/photo.hpp"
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

int make(const std::string& path, uint32_t w, uint32_t h) {
  auto jpeg = bw::encode_jpeg(bench::photo_like(w, h), 95, std::nullopt);
  if (!jpeg) return fail(jpeg.error().message());
  return write_file(path, *jpeg) ? 0 : fail("write " + path);
}

// The whole file in one read, as an open does, into memory that needs no zero-filling.
bw::Bytes read_file(const std::string& path) {
  bw::Bytes bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  struct stat st {};
  if (fstat(fileno(f), &st) == 0 && st.st_size > 0) {
    bytes.resize(size_t(st.st_size));
    if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) bytes.clear();
  }
  std::fclose(f);
  return bytes;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int export_chain(const std::string& in, const std::string& out, const std::string& chain) {
  const auto t0 = std::chrono::steady_clock::now();
  bw::Bytes bytes = read_file(in);
  if (bytes.empty()) return fail("read " + in);
  auto decoded = bw::decode_photo(bytes);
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

// Reads and decodes a file, nothing more (against djpeg).
int decode_only(const std::string& in) {
  bw::Bytes bytes = read_file(in);
  if (bytes.empty()) return fail("read " + in);
  auto decoded = bw::decode_photo(bytes);
  if (!decoded) return fail(decoded.error().message());
  return 0;
}

// Runs a command with transparent huge pages turned off for it (inherited across exec), so the
// same run can measure with and without them.
int without_thp(char** argv) {
  if (prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0) return fail("PR_SET_THP_DISABLE refused");
  execvp(argv[0], argv);
  return fail(std::string("exec ") + argv[0]);
}

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "nothp") return without_thp(argv + 2);
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "decode") return decode_only(args[1]);
  if (args.size() == 4 && args[0] == "make") {
    return make(args[1], uint32_t(std::stoul(args[2])), uint32_t(std::stoul(args[3])));
  }
  if (args.size() == 4 && args[0] == "export") return export_chain(args[1], args[2], args[3]);
  return fail(
      "usage: driver make OUT W H | driver export IN OUT empty|basic|basic_color|orton | "
      "driver decode IN | driver nothp COMMAND...");
}
