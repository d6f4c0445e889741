#pragma once

// Starts brindlewick-bridge for a test, with its data folders in a temporary folder, and talks
// to it over HTTP. Closing its standard input ends it.

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace bw::test {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct Reply {
  int status = 0;
  Json body;
};

class BridgeProcess {
 public:
  // The stop signals start at their default actions, but those in `ignored`, which start ignored
  // as a script's background job or nohup leaves them.
  explicit BridgeProcess(const fs::path& home, std::vector<std::string> program_args = {},
                         std::vector<std::string> options = {}, std::vector<int> ignored = {}) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);

    std::vector<std::string> args;
    if (!ignored.empty()) {
      std::string list;
      for (int sig : ignored) list += (list.empty() ? "" : ",") + std::to_string(sig);
      args = {"/usr/bin/env", "--ignore-signal=" + list};
    }
    args.push_back(BW_BRIDGE_PATH);
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("--");
    args.insert(args.end(), program_args.begin(), program_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (!v.starts_with("XDG_DATA_HOME=") && !v.starts_with("XDG_CONFIG_HOME=")) {
        env_store.emplace_back(v);
      }
    }
    env_store.push_back("XDG_DATA_HOME=" + (home / "data").string());
    env_store.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t stop;
    sigemptyset(&stop);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&stop, sig);
    posix_spawnattr_setsigdefault(&attr, &stop);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    const int spawned = posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (spawned != 0) throw std::runtime_error("cannot start the bridge");
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];

    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    // http://127.0.0.1:PORT/TOKEN/
    const size_t colon = line.rfind(':');
    const size_t slash = line.find('/', colon);
    if (colon == std::string::npos || slash == std::string::npos) {
      throw std::runtime_error("no address from the bridge: " + line);
    }
    port_ = std::stoi(line.substr(colon + 1, slash - colon - 1));
    prefix_ = line.substr(slash);
    base_ = line;
  }

  ~BridgeProcess() {
    if (stdin_ >= 0) close(stdin_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  // Ends the bridge's stdin, as its parent ending would.
  void close_stdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }

  const std::string& base() const { return base_; }
  int port() const { return port_; }

  // A new loopback connection to the bridge, with send and receive timeouts of `timeout_s`; -1
  // when it cannot be made.
  int connect_raw(int timeout_s = 30) const {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval tv{timeout_s, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  pid_t pid() const { return pid_; }
  const std::string& prefix() const { return prefix_; }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    return c;
  }

  Reply invoke(const std::string& command, const Json& args = Json::object()) const {
    return post("invoke/" + command, args.dump());
  }
  Reply post(const std::string& rest, const std::string& body) const {
    auto res = client().Post((prefix_ + rest).c_str(), body, "application/json");
    if (!res) return {0, nullptr};
    return {res->status, Json::parse(res->body, nullptr, false)};
  }
  Reply get_json(const std::string& rest) const {
    auto res = client().Get((prefix_ + rest).c_str());
    if (!res) return {0, nullptr};
    return {res->status, Json::parse(res->body, nullptr, false)};
  }
  httplib::Result get(const std::string& rest) const {
    return client().Get((prefix_ + rest).c_str());
  }

  // Sends `request` as it is on a new connection and gives what comes back up to the end of the
  // reply's header (all of it when the connection ends first), for requests that a client
  // library would not send.
  std::string raw_exchange(std::string_view request) const {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, size_t(n));
      }
    }
    close(fd);
    return got;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
  std::string prefix_, base_;
};

}  // namespace bw::test
