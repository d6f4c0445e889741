#include "desktop/services.hpp"

#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/strfmt.hpp"
#include "desktop/app_info.hpp"

extern char** environ;

namespace bw {

namespace {

std::optional<std::filesystem::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') return h;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir && pw->pw_dir[0] == '/')
    return pw->pw_dir;
  return std::nullopt;
}

// An XDG base folder: the variable when it holds an absolute path (relative ones are invalid
// by the XDG rules), else the home folder joined with the fallback.
std::optional<std::filesystem::path> xdg_dir(const char* var, const char* fallback) {
  std::filesystem::path base;
  if (const char* v = std::getenv(var); v != nullptr && v[0] == '/') {
    base = v;
  } else if (auto home = home_dir()) {
    base = *home / fallback;
  } else {
    return std::nullopt;
  }
  return base / std::string(app::kIdentifier);
}

}  // namespace

std::optional<std::filesystem::path> xdg_local_data_dir() {
  return xdg_dir("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> xdg_roaming_data_dir() {
  return xdg_dir("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> xdg_cache_dir() { return xdg_dir("XDG_CACHE_HOME", ".cache"); }

std::string os_error_text(int err) {
  // strerrordesc_np gives the untranslated English text, whatever the locale.
  const char* desc = strerrordesc_np(err);
  std::string msg = desc != nullptr ? desc : strfmt("Unknown error {}", err);
  return strfmt("{} (os error {})", msg, err);
}

std::expected<void, std::string> spawn_xdg_open(std::string_view url) {
  std::string arg(url);
  char prog[] = "xdg-open";
  char* argv[] = {prog, arg.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, prog, nullptr, nullptr, argv, environ);
  if (rc != 0) return std::unexpected(os_error_text(rc));
  // Reap the child without blocking the caller and without touching SIGCHLD for anyone else.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

std::optional<std::filesystem::path> Services::local_data_dir() const {
  return xdg_local_data_dir();
}

std::optional<std::filesystem::path> Services::roaming_data_dir() const {
  return xdg_roaming_data_dir();
}

std::expected<void, std::string> Services::launch_url(std::string_view url) {
  return spawn_xdg_open(url);
}

}  // namespace bw
