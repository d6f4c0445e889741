// Any command line (arguments separated by NUL, as the system cannot pass one inside an
// argument) gives no launch file or the text form of its first argument that is not an option,
// and that text form is always valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  while (true) {
    const size_t nul = input.find('\0');
    args.emplace_back(input.substr(0, nul));
    if (nul == std::string_view::npos) break;
    input.remove_prefix(nul + 1);
  }
  const std::string* candidate = nullptr;
  for (const auto& a : args) {
    const std::string text = bw::lossy_utf8(a);
    if (!bw::valid_utf8(text) || (bw::valid_utf8(a) && text != a)) __builtin_trap();
    if (candidate == nullptr && !a.starts_with('-')) candidate = &a;
  }
  const auto chosen = bw::choose_launch_file(args);
  if (chosen && (candidate == nullptr || *chosen != bw::lossy_utf8(*candidate))) __builtin_trap();
  return 0;
}
