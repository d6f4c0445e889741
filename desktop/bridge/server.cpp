#include "desktop/bridge/server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// The socket that the server's accept loop took last, read by the task queue on the same thread.
thread_local int t_accepted = -1;

}  // namespace

// httplib hands each accepted socket straight to its task queue without naming it, and a
// connection's deadline needs the socket. This definition takes the place of the C library's
// for the server (the only caller in this program) and notes the socket.
extern "C" int accept(int fd, sockaddr* __restrict addr, socklen_t* __restrict len) {
  const int s = ::accept4(fd, addr, len, SOCK_CLOEXEC);
  t_accepted = s;
  return s;
}

namespace bw::bridge {

namespace {

using Clock = std::chrono::steady_clock;

// The connections being served, each with the time by which its request must be in.
class Watch {
 public:
  explicit Watch(std::chrono::milliseconds deadline) : deadline_(deadline) {
    std::thread([this] { run(); }).detach();
  }

  // Watches `fd` through a duplicate of its own, so that a deadline can never reach a socket
  // number the server has closed and reused meanwhile.
  uint64_t add(int fd) {
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    std::lock_guard g(m_);
    const uint64_t id = next_id_++;
    if (own >= 0) conns_.emplace(id, Conn{own, Clock::now() + deadline_});
    return id;
  }
  void remove(uint64_t id) {
    std::lock_guard g(m_);
    if (auto it = conns_.find(id); it != conns_.end()) {
      ::close(it->second.fd);
      conns_.erase(it);
    }
  }
  void arm(uint64_t id, bool on) {
    std::lock_guard g(m_);
    if (auto it = conns_.find(id); it != conns_.end()) {
      it->second.deadline = on ? Clock::now() + deadline_ : Clock::time_point::max();
    }
  }

 private:
  struct Conn {
    int fd;
    Clock::time_point deadline;
  };

  // Ending the socket wakes the server's thread from its wait and its read fails: the
  // connection closes.
  void run() {
    while (true) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::lock_guard g(m_);
      const auto now = Clock::now();
      for (auto& [id, c] : conns_) {
        if (c.deadline > now) continue;
        ::shutdown(c.fd, SHUT_RDWR);
        c.deadline = Clock::time_point::max();
      }
    }
  }

  const std::chrono::milliseconds deadline_;
  std::mutex m_;
  std::unordered_map<uint64_t, Conn> conns_;
  uint64_t next_id_ = 1;
};

Watch* g_watch = nullptr;  // set once by harden(), before the server starts
std::atomic<int> g_listener{-1};
std::atomic<int> g_backlog{SOMAXCONN};

// The connection this thread serves.
struct Current {
  int fd = -1;
  uint64_t id = 0;
  bool close_after = false;
  bool routed = false;  // the request reached the handlers
};
thread_local Current t_current;

class ConnectionScope {
 public:
  explicit ConnectionScope(int fd) {
    if (fd < 0 || g_watch == nullptr) return;
    t_current = {fd, g_watch->add(fd), false, false};
  }
  ~ConnectionScope() {
    if (t_current.id != 0) g_watch->remove(t_current.id);
    t_current = {};
  }
  ConnectionScope(const ConnectionScope&) = delete;
  ConnectionScope& operator=(const ConnectionScope&) = delete;
};

// A thread for each connection while there are fewer than `max`; beyond that connections wait
// for a free thread.
class GrowingPool final : public httplib::TaskQueue {
 public:
  explicit GrowingPool(size_t max) : max_(max) {}

  void enqueue(std::function<void()> fn) override {
    const int fd = std::exchange(t_accepted, -1);
    std::lock_guard g(m_);
    jobs_.push_back([fn = std::move(fn), fd] {
      ConnectionScope scope(fd);
      fn();
    });
    if (jobs_.size() > idle_ && threads_.size() < max_) {
      threads_.emplace_back([this] { work(); });
    } else {
      cv_.notify_one();
    }
  }

  void shutdown() override {
    {
      std::lock_guard g(m_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  void work() {
    std::unique_lock g(m_);
    while (true) {
      ++idle_;
      cv_.wait(g, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;  // stopping
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      g.unlock();
      job();
      g.lock();
    }
  }

  const size_t max_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

// The reply is out: either the connection ends here, unread, or its next request starts its
// deadline. A request that httplib refused itself (a malformed request line or header, too long
// an address) may also have a body behind it, which it would read as the next request.
void reply_sent(int status) {
  Current& c = t_current;
  if (c.id == 0) return;
  const bool refused = c.close_after || (!c.routed && status >= 400);
  c.close_after = false;
  c.routed = false;
  if (!refused) {
    g_watch->arm(c.id, true);
    return;
  }
  // The server reads on until it sees the end of its socket. It gets that end at once from
  // /dev/null put in the socket's place, instead of reading the rest of a body first; the
  // socket itself shuts down now and the watch's duplicate closes it with the connection.
  ::shutdown(c.fd, SHUT_RDWR);
  static const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull >= 0) ::dup3(devnull, c.fd, O_CLOEXEC);
}

}  // namespace

void harden(httplib::Server& server, const ServerLimits& limits) {
  // Never destroyed: its thread runs until the process ends.
  static Watch* watch = new Watch(limits.request_deadline);
  g_watch = watch;
  const size_t max_threads = limits.max_threads;
  server.new_task_queue = [max_threads] { return new GrowingPool(max_threads); };
  // Replaces httplib's default, which lets another program of the same user bind the same port.
  server.set_socket_options([](int sock) { g_listener = sock; });
  server.set_logger(
      [](const httplib::Request&, const httplib::Response& res) { reply_sent(res.status); });
  g_backlog = limits.backlog;
}

int bind_loopback(httplib::Server& server, int port) {
  const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1")
                              : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound < 0) return -1;
  // httplib listens with a queue of 5; listening again only lengthens the queue.
  if (g_listener < 0 || ::listen(g_listener, g_backlog) != 0) return -1;
  return bound;
}

void request_arrived() {
  if (t_current.id == 0) return;
  t_current.routed = true;
  g_watch->arm(t_current.id, false);
}

void close_after_reply() { t_current.close_after = true; }

}  // namespace bw::bridge
