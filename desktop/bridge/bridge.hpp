#pragma once

// The loopback bridge: the shell's dispatcher and preview handler behind a small HTTP server.

#include <string_view>

namespace bw::bridge {

std::string_view platform_js_template();

}  // namespace bw::bridge
