/*
 * Routes each named command call to the body bound to its entry in kCommandSpecs, decoding the
 * call's arguments by that entry's rules. The table of bindings is built once; a binding decodes
 * the arguments in order and hands them with a CallContext to the body, which returns a Job
 * holding everything it needs. Inline commands decode and run on the caller's thread and answer
 * before dispatch returns. The others are decoded on a task worker, their job runs on the blocking
 * pool, and the answer is posted back through Services::post_to_caller. Compile-time checks tie
 * each body's parameters to its entry's arguments and require one body per entry, in entry order.
 */
#include "desktop/dispatcher.hpp"

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/registry.hpp"
#include "core/strfmt.hpp"
#include "desktop/app_info.hpp"
#include "desktop/command_specs.hpp"
#include "desktop/commands.hpp"
#include "desktop/replies.hpp"
#include "desktop/thumbs.hpp"

namespace bw {

namespace {

// A panic message as quoted in a join failure.
std::string quoted(std::string_view s) {
  std::string out;
  append_quoted(out, s, Quoting::Message);
  return out;
}

// The flag decides how the text is read: true carries the reply's JSON, false a plain rejection
// text.
CommandAnswer ok(std::string json) { return {true, std::move(json)}; }
CommandAnswer rejected(std::string text) { return {false, std::move(text)}; }

using Answer = std::expected<std::string, std::string>;
// A command's body with its arguments decoded: light commands run it at once on the caller's
// thread, image commands on the blocking pool. It owns all it needs.
using Job = std::function<Answer()>;

// An error text passes through unchanged; only a success goes through the writer that turns the
// value into the reply's JSON text.
template <typename T>
Answer encoded(CmdResult<T> r, std::string (*write)(const T&)) {
  if (!r) return std::unexpected(std::move(r.error()));
  return write(*r);
}

// What a body takes from the shell rather than from the arguments.
struct CallContext {
  // References, so a body that captures &state or &services relies on both outliving the
  // dispatcher; the window label is a copy a job may keep.
  AppState& state;
  Services& services;
  std::string window;
};

// The index of a command's entry; a name without one does not compile.
consteval size_t spec_index(std::string_view name) {
  // A throw reached during constant evaluation is not a constant expression, so an unknown name
  // stops compilation instead of yielding an index.
  for (size_t i = 0; i < std::size(kCommandSpecs); ++i) {
    if (kCommandSpecs[i].name == name) return i;
  }
  throw "no such command";
}

// Argument I of command C as its entry describes it: a missing optional one (or null) is absent.
template <size_t C, size_t I>
auto read_arg(const CallArgs& a) {
  // Both the entry and the argument spec are constants, so `if constexpr` and kDecoderOf pick the
  // reader and the decoder at compile time.
  constexpr CommandSpec command = kCommandSpecs[C];
  constexpr ArgSpec spec = command.args[I];
  if constexpr (spec.optional) {
    return optional_arg(a, command.name, spec.key, kDecoderOf<spec.kind>);
  } else {
    return arg(a, command.name, spec.key, kDecoderOf<spec.kind>);
  }
}
// The value_type of the Decoded result: the decoded value without its error side, as the bodies
// receive it.
template <size_t C, size_t I>
using ArgValue = typename decltype(read_arg<C, I>(std::declval<const CallArgs&>()))::value_type;

// The arguments in order; the first that fails is the rejection and nothing after it is read.
template <size_t C, size_t... I>
Decoded<std::tuple<ArgValue<C, I>...>> decode_all(const CallArgs& a, std::index_sequence<I...>) {
  // Optionals let the tuple be filled one element at a time, whether or not the decoded types have
  // default constructors.
  std::tuple<std::optional<ArgValue<C, I>>...> values;
  std::string error;
  // Unused for a command without arguments, where the fold below is empty.
  [[maybe_unused]] auto one = [&]<size_t J>() {
    auto v = read_arg<C, J>(a);
    if (!v) {
      error = std::move(v.error());
      return false;
    }
    std::get<J>(values) = std::move(*v);
    return true;
  };
  // The && fold runs left to right and stops at the first false: if argument 1 of 3 fails,
  // argument 2 is never read and `error` holds argument 1's text. An empty fold is true.
  if (!(one.template operator()<I>() && ...)) return std::unexpected(std::move(error));
  // Every optional is engaged here, since every read succeeded.
  return std::apply([](auto&... v) { return std::tuple{std::move(*v)...}; }, values);
}

// A body's parameters after the context, without references and qualifiers.
template <typename F>
struct BodyParams : BodyParams<decltype(&F::operator())> {};
// Matches only a const call operator whose first parameter is const CallContext&; any other body
// shape has no definition and fails to compile.
template <typename R, typename F, typename... A>
struct BodyParams<R (F::*)(const CallContext&, A...) const> {
  using type = std::tuple<std::remove_cvref_t<A>...>;
};

// Decodes the arguments and hands them with the context to the body, which gives its job.
using Binding = std::function<Decoded<Job>(const CallArgs&, const CallContext&)>;

// The body of command C; it takes exactly the values that the command's entry decodes.
template <size_t C>
struct Bound {
  // C stays in the type so bodies_of can check that the bodies come in entry order.
  Binding prepare;
};

template <size_t C, typename Body>
Bound<C> command(Body body) {
  constexpr auto indices = std::make_index_sequence<kCommandSpecs[C].args.size()>{};
  // For render_base, say, the entry's decoded types must be exactly vector<StepIn>, Which, Tier,
  // ClipMarks in that order, after the body's references and const are stripped.
  static_assert(std::is_same_v<typename BodyParams<Body>::type,
                               decltype([]<size_t... I>(std::index_sequence<I...>) {
                                 return std::tuple<ArgValue<C, I>...>{};
                               }(indices))>,
                "a body takes its command's arguments in their order and types");
  // The binding keeps its own copy of the body; whatever callable the body returns is wrapped as
  // the Job.
  return {[body, indices](const CallArgs& a, const CallContext& c) -> Decoded<Job> {
    auto values = decode_all<C>(a, indices);
    if (!values) return std::unexpected(std::move(values.error()));
    // The decoded tuple is moved, so each value reaches the body as an rvalue.
    return std::apply([&](auto&&... v) { return Job(body(c, std::forward<decltype(v)>(v)...)); },
                      std::move(*values));
  }};
}

// The bodies in the order of the command entries, each entry bound once.
template <size_t... C>
std::vector<Binding> bodies_of(Bound<C>... bound) {
  // C... must be exactly 0..N-1: a missing, extra or reordered body fails to compile, so
  // bodies()[i] always belongs to kCommandSpecs[i].
  static_assert(
      std::is_same_v<std::index_sequence<C...>, std::make_index_sequence<std::size(kCommandSpecs)>>,
      "one body for each command, in the order of the entries");
  return {std::move(bound.prepare)...};
}

// The job of both exports, which differ only in their arguments.
Job export_job(const CallContext& c, ExportArgs e) {
  // The job holds its own shared_ptr to the session and a moved copy of the arguments.
  return [e = std::move(e), session = c.state.session] {
    return encoded(export_jpeg(e, session), write_export_reply);
  };
}

// The body of every command, bound to its entry in `kCommandSpecs`.
const std::vector<Binding>& bodies() {
  // Built on the first call; the language makes that initialisation happen once even when dispatch
  // and task workers reach it at the same time.
  static const std::vector<Binding> table = bodies_of(
      command<spec_index("open_image")>([](const CallContext& c, std::string path) {
        std::optional<std::filesystem::path> thumbs;
        // Only when the services give a local data folder; otherwise open_image gets no thumbnail
        // folder.
        if (auto local = c.services.local_data_dir()) thumbs = thumbs_folder(*local);
        return [path = std::move(path), session = c.state.session, previews = c.state.previews,
                thumbs] {
          return encoded(open_image(path, session, previews, thumbs), write_image_info);
        };
      }),
      command<spec_index("close_image")>([](const CallContext& c) {
        return [session = c.state.session, previews = c.state.previews]() -> Answer {
          close_image(session, previews);
          // JSON null as the reply.
          return "null";
        };
      }),
      command<spec_index("set_preview_size")>([](const CallContext& c, uint32_t edge) {
        return [edge, session = c.state.session]() -> Answer {
          // The value set_preview_size returns, as JSON number text.
          return std::to_string(set_preview_size(edge, session));
        };
      }),
      command<spec_index("render_base")>([](const CallContext& c, std::vector<StepIn> steps,
                                            Which which, Tier tier, ClipMarks marks) {
        return
            [steps = std::move(steps), which, tier, marks,
             shared = RenderShared{c.state.session, c.state.previews, c.state.version}]() mutable {
              return encoded(render_base(std::move(steps), which, tier, marks, shared),
                             write_render_reply);
            };
      }),
      command<spec_index("render_region")>([](const CallContext& c, Rect rect, uint32_t out_w,
                                              uint32_t out_h, Which which, ClipMarks marks) {
        return [rect, out_w, out_h, which, marks,
                shared = RenderShared{c.state.session, c.state.previews, c.state.version}] {
          return encoded(render_region(rect, out_w, out_h, which, marks, shared),
                         write_render_reply);
        };
      }),
      command<spec_index("export_jpeg")>([](const CallContext& c, std::string path, uint8_t quality,
                                            std::optional<uint32_t> max_edge,
                                            std::optional<std::vector<StepIn>> steps,
                                            std::optional<std::string> photo) {
        // The plain export leaves compare false and `at` at its default of 0.5.
        return export_job(c, {.path = std::move(path),
                              .quality = quality,
                              .max_edge = max_edge,
                              .steps = std::move(steps),
                              .photo = std::move(photo)});
      }),
      command<spec_index("export_compare_jpeg")>(
          [](const CallContext& c, std::string path, uint8_t quality, float at,
             std::optional<uint32_t> max_edge, std::optional<std::vector<StepIn>> steps,
             std::optional<std::string> photo) {
            return export_job(c, {.path = std::move(path),
                                  .quality = quality,
                                  .compare = true,
                                  .at = at,
                                  .max_edge = max_edge,
                                  .steps = std::move(steps),
                                  .photo = std::move(photo)});
          }),
      command<spec_index("dir_exists")>([](const CallContext&, std::string path) {
        // JSON booleans.
        return [path = std::move(path)]() -> Answer { return dir_exists(path) ? "true" : "false"; };
      }),
      command<spec_index("open_external")>([](const CallContext& c, std::string url) {
        // A pointer to the services, which outlive the dispatcher by the constructor's contract.
        return [url = std::move(url), services = &c.services]() -> Answer {
          if (auto r = open_external(url, *services); !r) return std::unexpected(r.error());
          return "null";
        };
      }),
      command<spec_index("set_doc_title")>([](const CallContext& c, std::optional<std::string> name,
                                              bool dirty) {
        return
            [name = std::move(name), dirty, window = c.window, services = &c.services]() -> Answer {
              auto r = set_doc_title(name, dirty, window, *services);
              if (!r) return std::unexpected(r.error());
              return "null";
            };
      }),
      command<spec_index("take_launch_file")>([](const CallContext& c) {
        // take_launch_file gives the file only on its first call.
        return [state = &c.state]() -> Answer {
          auto f = take_launch_file(*state);
          if (!f) return std::unexpected(f.error());
          // A path becomes a JSON string; no file at all (including every call after the first)
          // answers null.
          return *f ? json_string(**f) : std::string("null");
        };
      }),
      command<spec_index("engine_version")>(
          [](const CallContext&) { return []() -> Answer { return json_string(app::kVersion); }; }),
      command<spec_index("filters_schema")>([](const CallContext&) {
        return []() -> Answer { return json_string(schemas_json()); };
      }),
      command<spec_index("third_party_notices")>([](const CallContext&) {
        return []() -> Answer { return json_string(third_party_notices_text()); };
      }));
  return table;
}

// The index of a command's entry, or none.
std::optional<size_t> find_command(std::string_view name) {
  // The run-time twin of spec_index: an unknown name gives none and dispatch returns false without
  // answering.
  for (size_t i = 0; i < std::size(kCommandSpecs); ++i) {
    if (kCommandSpecs[i].name == name) return i;
  }
  return std::nullopt;
}

}  // namespace

std::string command_not_found(std::string_view command) {
  return strfmt("Command {} not found", command);
}

// hardware_concurrency may report 0 when it cannot tell; the task pool still gets one worker.
Dispatcher::Dispatcher(AppState& state, Services& services)
    : state_(state),
      services_(services),
      tasks_(std::max(1u, std::thread::hardware_concurrency())) {}

void Dispatcher::answer_later(Respond respond, CommandAnswer answer) {
  // The answer is handed to post_to_caller rather than given to `respond` on the pool thread that
  // produced it.
  services_.post_to_caller([respond = std::move(respond), answer = std::move(answer)]() mutable {
    respond(std::move(answer));
  });
}

void Dispatcher::run_task(CallArgs args, Respond respond, Prepare prepare) {
  tasks_.spawn([this, args = std::move(args), respond = std::move(respond),
                prepare = std::move(prepare)]() mutable {
    // Decoding runs here, on a task worker, not on the caller's thread.
    auto job = prepare(args);
    if (!job) {
      // A decoding failure is answered at once and the blocking pool is never used.
      answer_later(std::move(respond), rejected(std::move(job.error())));
      return;
    }
    blocking_.submit(
        [this, job = std::move(*job), respond = std::move(respond)](uint64_t id) mutable {
          CommandAnswer answer;
          // An exception from the job becomes a rejection naming the pool's task id, e.g. "task 7
          // panicked with message" followed by the quoted what() text.
          try {
            auto r = job();
            answer = r ? ok(std::move(*r)) : rejected(std::move(r.error()));
          } catch (const std::exception& e) {
            answer = rejected(strfmt("task {} panicked with message {}", id, quoted(e.what())));
          } catch (...) {
            // Anything not derived from std::exception carries no message, so only the id is
            // named.
            answer = rejected(strfmt("task {} panicked", id));
          }
          answer_later(std::move(respond), std::move(answer));
        });
  });
}

bool Dispatcher::dispatch(std::string_view command, CallArgs args, std::string window,
                          Respond respond) {
  const std::optional<size_t> found = find_command(command);
  if (!found) return false;
  // A reference into the static table, so the task lambda below may hold it by reference after
  // dispatch returns.
  const Binding& prepare = bodies()[*found];
  CallContext context{state_, services_, std::move(window)};
  if (kCommandSpecs[*found].runs == Runs::Inline) {
    auto job = prepare(args, context);
    // A decoding failure skips the job; its text becomes the rejection.
    Answer r = job ? (*job)() : std::unexpected(std::move(job.error()));
    respond(r ? ok(std::move(*r)) : rejected(std::move(r.error())));
    return true;
  }
  // Decoded on a task worker, the body on the blocking pool.
  run_task(
      std::move(args), std::move(respond),
      [&prepare, context = std::move(context)](const CallArgs& a) { return prepare(a, context); });
  return true;
}

}  // namespace bw
