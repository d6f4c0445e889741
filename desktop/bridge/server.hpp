#pragma once

// The bridge's HTTP server as a machine shared with others needs it: a listen queue that holds a
// burst of clients, a thread for each connection up to a bound (so that slow clients hold up no
// one else) with a few kept for ordinary calls, a deadline for each request to arrive in full, a
// bound on the request line and headers, refused requests whose connection ends with the reply,
// their body unread, and memory a connection used given back when it closes.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <utility>

namespace bw::bridge {

struct ServerLimits {
  // From a connection's start, or the first byte of a later request, until the whole request is in.
  std::chrono::milliseconds request_deadline{5000};
  // From the end of a reply until the next request on the connection starts. Clients are told a
  // far shorter `keep_alive_hint`: one that acts on it late (its loop busy elsewhere) still finds
  // the connection open, rather than writing into one the bridge is closing.
  std::chrono::milliseconds idle_deadline{30000};
  std::chrono::seconds keep_alive_hint{2};
  size_t keep_alive_max = 100;  // requests on one connection; the last reply says it closes
  // From the start of a long reply until it is out: a reader too slow for it is cut off.
  std::chrono::milliseconds reply_deadline{30000};
  size_t max_threads = 256;
  // Threads that calls holding their connection long (event polls, long replies) never take.
  size_t reserved_threads = 16;
  // The request line and headers together; a longer head is answered 431 and its connection
  // ends there, unread.
  size_t max_head_bytes = size_t(32) << 10;
  // Replies of kLargeReply bytes or more going out at once, each holding its bytes until out.
  size_t max_large_replies = 16;
  int backlog = 4096;
};

// Sets up `server`'s task queue, socket options and reply hook. Call once, before binding.
void harden(httplib::Server& server, const ServerLimits& limits);

// Binds 127.0.0.1:`port` (0: any free port) with the long listen queue; the port, or -1.
int bind_loopback(httplib::Server& server, int port);

// On a connection's thread, from the handlers: the request is in and is being answered, so the
// deadline waits until the reply is out.
void request_arrived();

// On a connection's thread: the connection ends as soon as this reply is out, and nothing more of
// it is read.
void close_after_reply();

// On a connection's thread: the reply that follows may take long to go out, so the reply deadline
// starts now.
void long_reply_starts();

// A share of a bounded count, held until destroyed; empty when every share is taken.
class Ticket {
 public:
  Ticket() = default;
  explicit Ticket(std::atomic<size_t>* count) : count_(count) {}
  Ticket(Ticket&& o) noexcept : count_(std::exchange(o.count_, nullptr)) {}
  Ticket& operator=(Ticket&&) = delete;
  ~Ticket() {
    if (count_ != nullptr) count_->fetch_sub(1);
  }
  explicit operator bool() const { return count_ != nullptr; }

 private:
  std::atomic<size_t>* count_ = nullptr;
};

// Leave to hold this connection's thread for long (an event poll, a long reply); empty when only
// the reserved threads are left.
Ticket hold_thread();

// A reply this large may wait on a slow reader instead of going into the socket's buffers.
inline constexpr size_t kLargeReply = size_t(1) << 20;

// Leave to send a reply of kLargeReply bytes or more; empty while too many are going out.
Ticket hold_large_reply();

}  // namespace bw::bridge
