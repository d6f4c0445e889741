#include "desktop/dispatcher.hpp"

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/registry.hpp"
#include "core/strfmt.hpp"
#include "desktop/app_info.hpp"
#include "desktop/commands.hpp"
#include "desktop/replies.hpp"
#include "desktop/thumbs.hpp"

namespace bw {

namespace {

// A panic message as quoted in a join failure: in double quotes, with backslash escapes.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = uint8_t(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", unsigned(c));
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

CommandAnswer ok(std::string json) { return {true, std::move(json)}; }
CommandAnswer rejected(std::string text) { return {false, std::move(text)}; }

using Answer = std::expected<std::string, std::string>;
// A command's body with its arguments decoded: light commands run it at once on the caller's
// thread, image commands on the blocking pool. It owns all it needs.
using Job = std::function<Answer()>;

template <typename T>
Answer encoded(CmdResult<T> r, std::string (*write)(const T&)) {
  if (!r) return std::unexpected(std::move(r.error()));
  return write(*r);
}

// What a body takes from the shell rather than from the arguments.
struct CallContext {
  AppState& state;
  Services& services;
  std::string window;
};

// One argument: its key and decoder; a missing optional one (or null) is absent.
template <typename T>
struct Required {
  using Value = T;
  std::string_view key;
  Decoded<T> (*decode)(const Json&);
  Decoded<Value> read(const CallArgs& a, std::string_view command) const {
    return arg(a, command, key, decode);
  }
};
template <typename T>
struct Optional {
  using Value = std::optional<T>;
  std::string_view key;
  Decoded<T> (*decode)(const Json&);
  Decoded<Value> read(const CallArgs& a, std::string_view command) const {
    return optional_arg(a, command, key, decode);
  }
};

// The arguments in order; the first that fails is the rejection and nothing after it is read.
template <typename... Keys>
Decoded<std::tuple<typename Keys::Value...>> decode_all(const CallArgs& a, std::string_view command,
                                                        const std::tuple<Keys...>& keys) {
  std::tuple<std::optional<typename Keys::Value>...> values;
  std::string error;
  auto one = [&]<size_t I>() {
    auto v = std::get<I>(keys).read(a, command);
    if (!v) {
      error = std::move(v.error());
      return false;
    }
    std::get<I>(values) = std::move(*v);
    return true;
  };
  const bool all = [&]<size_t... I>(std::index_sequence<I...>) {
    return (one.template operator()<I>() && ...);
  }
  (std::index_sequence_for<Keys...>{});
  if (!all) return std::unexpected(std::move(error));
  return std::apply([](auto&... v) { return std::tuple{std::move(*v)...}; }, values);
}

enum class Runs { Inline, Task };

struct Command {
  std::string_view name;
  Runs runs;
  // Decodes the arguments and hands them with the context to the body, which gives its job.
  std::function<Decoded<Job>(const CallArgs&, const CallContext&)> prepare;
};

template <typename Body, typename... Keys>
Command command(std::string_view name, Runs runs, Body body, Keys... keys) {
  return {name, runs,
          [name, body, keys = std::tuple{keys...}](const CallArgs& a,
                                                   const CallContext& c) -> Decoded<Job> {
            auto values = decode_all(a, name, keys);
            if (!values) return std::unexpected(std::move(values.error()));
            return std::apply(
                [&](auto&&... v) { return Job(body(c, std::forward<decltype(v)>(v)...)); },
                std::move(*values));
          }};
}

// Every command: its name, how it runs, its arguments in decoding order, and its body.
const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      command(
          "open_image", Runs::Task,
          [](const CallContext& c, std::string path) {
            std::optional<std::filesystem::path> thumbs;
            if (auto local = c.services.local_data_dir()) thumbs = thumbs_folder(*local);
            return [path = std::move(path), session = c.state.session, previews = c.state.previews,
                    thumbs] {
              return encoded(open_image(path, session, previews, thumbs), write_image_info);
            };
          },
          Required<std::string>{"path", decode_string}),
      command("close_image", Runs::Task,
              [](const CallContext& c) {
                return [session = c.state.session, previews = c.state.previews]() -> Answer {
                  close_image(session, previews);
                  return "null";
                };
              }),
      command(
          "set_preview_size", Runs::Task,
          [](const CallContext& c, uint32_t edge) {
            return [edge, session = c.state.session]() -> Answer {
              return std::to_string(set_preview_size(edge, session));
            };
          },
          Required<uint32_t>{"edge", decode_u32}),
      command(
          "render_base", Runs::Task,
          [](const CallContext& c, std::vector<StepIn> steps, Which which, Tier tier,
             uint8_t marks) {
            return [steps = std::move(steps), which, tier, marks,
                    shared = RenderShared{c.state.session, c.state.previews,
                                          c.state.version}]() mutable {
              return encoded(render_base(std::move(steps), which, tier, marks, shared),
                             write_render_reply);
            };
          },
          Required<std::vector<StepIn>>{"steps", decode_steps},
          Required<Which>{"which", decode_which}, Required<Tier>{"tier", decode_tier},
          Required<uint8_t>{"marks", decode_u8}),
      command(
          "render_region", Runs::Task,
          [](const CallContext& c, Rect rect, uint32_t out_w, uint32_t out_h, Which which,
             uint8_t marks) {
            return [rect, out_w, out_h, which, marks,
                    shared = RenderShared{c.state.session, c.state.previews, c.state.version}] {
              return encoded(render_region(rect, out_w, out_h, which, marks, shared),
                             write_render_reply);
            };
          },
          Required<Rect>{"rect", decode_rect}, Required<uint32_t>{"outW", decode_u32},
          Required<uint32_t>{"outH", decode_u32}, Required<Which>{"which", decode_which},
          Required<uint8_t>{"marks", decode_u8}),
      command(
          "export_jpeg", Runs::Task,
          [](const CallContext& c, std::string path, uint8_t quality,
             std::optional<uint32_t> max_edge) {
            ExportArgs e{.path = std::move(path), .quality = quality, .max_edge = max_edge};
            return [e = std::move(e), session = c.state.session] {
              return encoded(export_jpeg(e, session), write_export_reply);
            };
          },
          Required<std::string>{"path", decode_string}, Required<uint8_t>{"quality", decode_u8},
          Optional<uint32_t>{"maxEdge", decode_u32}),
      command(
          "export_compare_jpeg", Runs::Task,
          [](const CallContext& c, std::string path, uint8_t quality, float at,
             std::optional<uint32_t> max_edge) {
            ExportArgs e{.path = std::move(path),
                         .quality = quality,
                         .compare = true,
                         .at = at,
                         .max_edge = max_edge};
            return [e = std::move(e), session = c.state.session] {
              return encoded(export_jpeg(e, session), write_export_reply);
            };
          },
          Required<std::string>{"path", decode_string}, Required<uint8_t>{"quality", decode_u8},
          Required<float>{"at", decode_f32}, Optional<uint32_t>{"maxEdge", decode_u32}),
      command(
          "dir_exists", Runs::Inline,
          [](const CallContext&, std::string path) {
            return [path = std::move(path)]() -> Answer {
              return dir_exists(path) ? "true" : "false";
            };
          },
          Required<std::string>{"path", decode_string}),
      command(
          "open_external", Runs::Inline,
          [](const CallContext& c, std::string url) {
            return [url = std::move(url), services = &c.services]() -> Answer {
              if (auto r = open_external(url, *services); !r) return std::unexpected(r.error());
              return "null";
            };
          },
          Required<std::string>{"url", decode_string}),
      command(
          "set_doc_title", Runs::Inline,
          [](const CallContext& c, std::optional<std::string> name, bool dirty) {
            return [name = std::move(name), dirty, window = c.window,
                    services = &c.services]() -> Answer {
              auto r = set_doc_title(name, dirty, window, *services);
              if (!r) return std::unexpected(r.error());
              return "null";
            };
          },
          Optional<std::string>{"name", decode_string}, Required<bool>{"dirty", decode_bool}),
      command("take_launch_file", Runs::Inline,
              [](const CallContext& c) {
                return [state = &c.state]() -> Answer {
                  auto f = take_launch_file(*state);
                  return f ? json_string(*f) : std::string("null");
                };
              }),
      command(
          "engine_version", Runs::Inline,
          [](const CallContext&) { return []() -> Answer { return json_string(app::kVersion); }; }),
      command("filters_schema", Runs::Inline,
              [](const CallContext&) {
                return []() -> Answer { return json_string(schemas_json()); };
              }),
      command("third_party_notices", Runs::Inline,
              [](const CallContext&) {
                return []() -> Answer { return json_string(third_party_notices_text()); };
              }),
  };
  return table;
}

const Command* find_command(std::string_view name) {
  for (const Command& c : commands()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace

std::string command_not_found(std::string_view command) {
  return strfmt("Command {} not found", command);
}

Dispatcher::Dispatcher(AppState& state, Services& services)
    : state_(state),
      services_(services),
      tasks_(std::max(1u, std::thread::hardware_concurrency())) {}

void Dispatcher::answer_later(Respond respond, CommandAnswer answer) {
  services_.post_to_caller([respond = std::move(respond), answer = std::move(answer)]() mutable {
    respond(std::move(answer));
  });
}

void Dispatcher::run_task(CallArgs args, Respond respond, Prepare prepare) {
  tasks_.spawn([this, args = std::move(args), respond = std::move(respond),
                prepare = std::move(prepare)]() mutable {
    auto job = prepare(args);
    if (!job) {
      answer_later(std::move(respond), rejected(std::move(job.error())));
      return;
    }
    blocking_.submit(
        [this, job = std::move(*job), respond = std::move(respond)](uint64_t id) mutable {
          CommandAnswer answer;
          try {
            auto r = job();
            answer = r ? ok(std::move(*r)) : rejected(std::move(r.error()));
          } catch (const std::exception& e) {
            answer = rejected(strfmt("task {} panicked with message {}", id, quoted(e.what())));
          } catch (...) {
            answer = rejected(strfmt("task {} panicked", id));
          }
          answer_later(std::move(respond), std::move(answer));
        });
  });
}

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> out;
  for (const Command& c : commands()) out.push_back(c.name);
  return out;
}

bool Dispatcher::dispatch(std::string_view command, CallArgs args, std::string window,
                          Respond respond) {
  const Command* found = find_command(command);
  if (found == nullptr) return false;
  CallContext context{state_, services_, std::move(window)};
  if (found->runs == Runs::Inline) {
    auto job = found->prepare(args, context);
    Answer r = job ? (*job)() : std::unexpected(std::move(job.error()));
    respond(r ? ok(std::move(*r)) : rejected(std::move(r.error())));
    return true;
  }
  // Decoded on a task worker, the body on the blocking pool.
  run_task(std::move(args), std::move(respond),
           [found, context = std::move(context)](const CallArgs& a) {
             return found->prepare(a, context);
           });
  return true;
}

}  // namespace bw
