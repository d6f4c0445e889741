#pragma once

// The one entry for every command call: matches the name, decodes the arguments, and answers
// the light commands at once or runs an image command as a task whose body goes to the
// blocking pool.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app_state.hpp"
#include "desktop/args.hpp"
#include "desktop/command_specs.hpp"
#include "desktop/runtime.hpp"
#include "desktop/services.hpp"

namespace bw {

// One answer: ok with the reply's JSON text, or a rejection with its plain text.
struct CommandAnswer {
  bool ok = false;
  std::string text;
};
using Respond = std::function<void(CommandAnswer)>;

// The licence notices (Markdown), generated at build time.
std::string_view third_party_notices_text();

// "Command {} not found", the answer for a name the dispatcher does not handle.
std::string command_not_found(std::string_view command);

class Dispatcher {
 public:
  // `state` and `services` outlive the dispatcher.
  Dispatcher(AppState& state, Services& services);

  // Handles a call of a command in `command_specs()` and returns true; any other name returns false
  // without answering. Light commands answer before this returns; image commands answer later,
  // through Services::post_to_caller. `window` is the label of the calling window.
  bool dispatch(std::string_view command, CallArgs args, std::string window, Respond respond);

 private:
  using Job = std::function<std::expected<std::string, std::string>()>;
  using Prepare = std::function<std::expected<Job, std::string>(const CallArgs&)>;

  void run_task(CallArgs args, Respond respond, Prepare prepare);
  void answer_later(Respond respond, CommandAnswer answer);

  AppState& state_;
  Services& services_;
  BlockingPool blocking_;
  TaskPool tasks_;
};

}  // namespace bw
