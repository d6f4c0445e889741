#include "desktop/bridge/server.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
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
bool received(int fd, const void* data, size_t size);
}

// httplib builds the request line and headers in strings that grow with what arrives. Its reads
// come through here, where the head is counted and cut off at its bound.
extern "C" ssize_t recv(int fd, void* buf, size_t size, int flags) {
  const ssize_t n = ::recvfrom(fd, buf, size, flags, nullptr, nullptr);
  if (n > 0 && (flags & MSG_PEEK) == 0 && !bw::bridge::received(fd, buf, size_t(n))) return 0;
  return n;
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
  // The allocator keeps what a thread freed for that thread's next use, which a connection that
  // took a large request or reply may never make.
  void large_connection_ended() { ++large_ends_; }

  void arm(uint64_t id, bool on) { arm_for(id, on ? deadline_ : std::chrono::milliseconds::max()); }
  void arm_for(uint64_t id, std::chrono::milliseconds wait) {
    std::lock_guard g(m_);
    if (auto it = conns_.find(id); it != conns_.end()) {
      it->second.deadline =
          wait == std::chrono::milliseconds::max() ? Clock::time_point::max() : Clock::now() + wait;
    }
  }

 private:
  struct Conn {
    int fd;
    Clock::time_point deadline;
  };

  // Ending the socket wakes the server's thread from its wait and its read fails: the
  // connection closes.
  // Also gives memory back after large connections ended, off the connections' threads.
  void run() {
    while (true) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // Once a round has passed with no large connection ending: trimming amid a burst would
      // only give back what the next request takes again.
      const uint64_t ends = large_ends_.load();
      if (ends == trimmed_at_ && trim_pending_) {
        malloc_trim(0);
        trim_pending_ = false;
      } else if (ends != trimmed_at_) {
        trimmed_at_ = ends;
        trim_pending_ = true;
      }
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
  std::atomic<uint64_t> large_ends_{0};
  uint64_t trimmed_at_ = 0;  // large_ends_ as the last round saw it
  bool trim_pending_ = false;
  std::mutex m_;
  std::unordered_map<uint64_t, Conn> conns_;
  uint64_t next_id_ = 1;
};

// Set once by harden(), before the server starts.
Watch* g_watch = nullptr;
size_t g_max_head = size_t(32) << 10;
size_t g_max_held = 240;
std::chrono::milliseconds g_reply_deadline{30000};
std::chrono::milliseconds g_idle_deadline{30000};

std::atomic<int> g_listener{-1};
std::atomic<int> g_backlog{SOMAXCONN};
std::atomic<size_t> g_held{0};
size_t g_max_large = 16;
std::atomic<size_t> g_large{0};

// A connection that moved more than this gives the memory back to the system when it ends.
constexpr uint64_t kTrimAfterBytes = uint64_t(1) << 20;

// Where a connection is in the head of its request: the request line and headers up to the
// empty line that ends them.
struct HeadCount {
  bool in_head = true;
  bool started = false;  // a line with text was seen: blank lines before it do not end the head
  size_t bytes = 0;
  size_t line = 0;  // characters of the current line, without its CR
};

// The connection this thread serves.
struct Current {
  int fd = -1;
  uint64_t id = 0;
  bool close_after = false;
  bool routed = false;  // the request reached the handlers
  bool idle = false;    // a reply is out and the next request has not started
  HeadCount head;
  uint64_t moved = 0;  // bytes received and replied
};
thread_local Current t_current;

class ConnectionScope {
 public:
  explicit ConnectionScope(int fd) {
    if (fd < 0 || g_watch == nullptr) return;
    t_current = {fd, g_watch->add(fd), false, false, false, {}, 0};
  }
  ~ConnectionScope() {
    if (t_current.id != 0) g_watch->remove(t_current.id);
    if (t_current.moved > kTrimAfterBytes) g_watch->large_connection_ended();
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
void reply_sent(int status, size_t body_bytes) {
  Current& c = t_current;
  if (c.id == 0) return;
  c.moved += body_bytes;
  c.head = {};
  const bool refused = c.close_after || (!c.routed && status >= 400);
  c.close_after = false;
  c.routed = false;
  if (!refused) {
    g_watch->arm_for(c.id, g_idle_deadline);
    c.idle = true;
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

// Counts what the connection served on this thread receives. The head, up to its empty line,
// may be g_max_head bytes; past that the request is answered 431 and the connection ends here:
// false tells the reader it is over.
bool received(int fd, const void* data, size_t size) {
  Current& c = t_current;
  if (c.id == 0 || fd != c.fd) return true;
  c.moved += size;
  if (c.idle) {
    c.idle = false;
    g_watch->arm(c.id, true);
  }
  HeadCount& h = c.head;
  const char* p = static_cast<const char*>(data);
  for (size_t i = 0; i < size && h.in_head; ++i) {
    ++h.bytes;
    if (p[i] == '\n') {
      if (h.line == 0 && h.started) h.in_head = false;
      if (h.line > 0) h.started = true;
      h.line = 0;
    } else if (p[i] != '\r') {
      ++h.line;
    }
  }
  if (h.bytes <= g_max_head) return true;
  static constexpr std::string_view refusal =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n"
      "Content-Length: 0\r\n\r\n";
  (void)::send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_RDWR);
  return false;
}

void harden(httplib::Server& server, const ServerLimits& limits) {
  // Never destroyed: its thread runs until the process ends.
  static Watch* watch = new Watch(limits.request_deadline);
  g_watch = watch;
  const size_t max_threads = limits.max_threads;
  server.new_task_queue = [max_threads] { return new GrowingPool(max_threads); };
  // Replaces httplib's default, which lets another program of the same user bind the same port.
  server.set_socket_options([](int sock) { g_listener = sock; });
  server.set_logger([](const httplib::Request&, const httplib::Response& res) {
    reply_sent(res.status, res.body.size() + res.content_length_);
  });
  g_backlog = limits.backlog;
  g_max_head = limits.max_head_bytes;
  g_max_held = limits.max_threads > limits.reserved_threads
                   ? limits.max_threads - limits.reserved_threads
                   : 0;
  g_reply_deadline = limits.reply_deadline;
  g_idle_deadline = limits.idle_deadline;
  // httplib waits for a kept connection's next request a little longer than the watch, which
  // ends it; its replies would announce that wait, so they announce the hint instead.
  const auto idle_s = std::chrono::ceil<std::chrono::seconds>(limits.idle_deadline).count();
  server.set_keep_alive_timeout(time_t(idle_s) + 1);
  server.set_keep_alive_max_count(limits.keep_alive_max);
  const std::string hint = "timeout=" + std::to_string(limits.keep_alive_hint.count()) +
                           ", max=" + std::to_string(limits.keep_alive_max);
  server.set_post_routing_handler([hint](const httplib::Request&, httplib::Response& res) {
    if (auto it = res.headers.find("Keep-Alive"); it != res.headers.end()) it->second = hint;
  });
  g_max_large = limits.max_large_replies;
  // The allocator's own bounds, fixed. Blocks of 4 MiB and more (pictures) are mapped on their
  // own and go back to the system when freed; left to itself the allocator raises this bound
  // as it goes and keeps them. Free space over 2 MiB at a heap's top goes back at once; below
  // that it waits for the watch. One heap per processor, not eight, so hundreds of connection
  // threads share a few heaps' free space.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 2 << 20);
  mallopt(M_ARENA_MAX, int(std::max(2u, std::thread::hardware_concurrency())));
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

void long_reply_starts() {
  if (t_current.id != 0) g_watch->arm_for(t_current.id, g_reply_deadline);
}

namespace {

Ticket take_one(std::atomic<size_t>& count, size_t max) {
  size_t n = count.load();
  do {
    if (n >= max) return Ticket();
  } while (!count.compare_exchange_weak(n, n + 1));
  return Ticket(&count);
}

}  // namespace

Ticket hold_thread() { return take_one(g_held, g_max_held); }
Ticket hold_large_reply() { return take_one(g_large, g_max_large); }

}  // namespace bw::bridge
