#pragma once

// The bridge's HTTP server as a machine shared with others needs it: a listen queue that holds a
// burst of clients, a thread for each connection up to a bound (so that slow clients hold up no
// one else), a deadline for each request to arrive in full, and refused requests whose
// connection ends with the reply, their body unread.

#include <httplib.h>

#include <chrono>
#include <cstddef>

namespace bw::bridge {

struct ServerLimits {
  // From a connection's start, or the end of its last reply, until the whole request is in.
  std::chrono::milliseconds request_deadline{5000};
  size_t max_threads = 256;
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

}  // namespace bw::bridge
