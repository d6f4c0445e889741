// Any command line (arguments separated by NUL, as the system cannot pass one inside an
// argument) gives no launch file, its first argument that is not an option exactly as it was
// passed, or, where that argument is not valid UTF-8, the refusal: never another name.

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
    const auto text = bw::path_text(a);
    if (bw::valid_utf8(a) ? !text || *text != a : text || text.error() != bw::kNameNotText) {
      __builtin_trap();
    }
    if (candidate == nullptr && !a.starts_with('-')) candidate = &a;
  }
  const auto chosen = bw::choose_launch_file(args);
  if (!chosen) {
    if (candidate == nullptr || bw::valid_utf8(*candidate) || chosen.error() != bw::kNameNotText) {
      __builtin_trap();
    }
  } else if (*chosen && (candidate == nullptr || **chosen != *candidate)) {
    __builtin_trap();
  }
  return 0;
}
