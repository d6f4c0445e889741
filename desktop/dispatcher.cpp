#include "desktop/dispatcher.hpp"

#include <exception>
#include <thread>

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

template <typename T>
std::expected<std::string, std::string> encoded(CmdResult<T> r, std::string (*write)(const T&)) {
  if (!r) return std::unexpected(std::move(r.error()));
  return write(*r);
}

}  // namespace

std::string command_not_found(std::string_view command) {
  return strfmt("Command {} not found", command);
}

Dispatcher::Dispatcher(AppState& state, Services& platform)
    : state_(state),
      platform_(platform),
      tasks_(std::max(1u, std::thread::hardware_concurrency())) {}

void Dispatcher::answer_later(Respond respond, CommandAnswer answer) {
  platform_.post_to_caller([respond = std::move(respond), answer = std::move(answer)]() mutable {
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

bool Dispatcher::dispatch(std::string_view command, CallArgs args, std::string window,
                          Respond respond) {
  if (!is_command_name(command)) return false;
  const std::string cmd(command);

  // Light commands: answered here, on the caller's thread.
  auto inline_answer = [&](std::expected<std::string, std::string> r) {
    respond(r ? ok(std::move(*r)) : rejected(std::move(r.error())));
    return true;
  };
  if (cmd == "engine_version") return inline_answer(json_string(app::kVersion));
  if (cmd == "filters_schema") return inline_answer(json_string(schemas_json()));
  if (cmd == "third_party_notices") return inline_answer(json_string(third_party_notices_text()));
  if (cmd == "take_launch_file") {
    auto f = take_launch_file(state_);
    return inline_answer(f ? json_string(*f) : std::string("null"));
  }
  if (cmd == "dir_exists") {
    auto path = arg(args, cmd, "path", decode_string);
    if (!path) return inline_answer(std::unexpected(path.error()));
    return inline_answer(dir_exists(*path) ? "true" : "false");
  }
  if (cmd == "open_external") {
    auto url = arg(args, cmd, "url", decode_string);
    if (!url) return inline_answer(std::unexpected(url.error()));
    auto r = open_external(*url, platform_);
    if (!r) return inline_answer(std::unexpected(r.error()));
    return inline_answer("null");
  }
  if (cmd == "set_doc_title") {
    auto name = optional_arg(args, cmd, "name", decode_string);
    if (!name) return inline_answer(std::unexpected(name.error()));
    auto dirty = arg(args, cmd, "dirty", decode_bool);
    if (!dirty) return inline_answer(std::unexpected(dirty.error()));
    auto r = set_doc_title(*name, *dirty, window, platform_);
    if (!r) return inline_answer(std::unexpected(r.error()));
    return inline_answer("null");
  }

  // Image commands: decoded on a task worker, the body on the blocking pool.
  const std::shared_ptr<SessionBox> session = state_.session;
  const std::shared_ptr<PreviewStore> previews = state_.previews;
  const std::shared_ptr<std::atomic<uint64_t>> version = state_.version;
  Prepare prepare;
  if (cmd == "open_image") {
    prepare = [this, cmd, session, previews](const CallArgs& a) -> std::expected<Job, std::string> {
      auto path = arg(a, cmd, "path", decode_string);
      if (!path) return std::unexpected(path.error());
      std::optional<std::filesystem::path> thumbs;
      if (auto local = platform_.local_data_dir()) thumbs = thumbs_folder(*local);
      return Job([path = std::move(*path), session, previews, thumbs] {
        return encoded(open_image(path, session, previews, thumbs), write_image_info);
      });
    };
  } else if (cmd == "close_image") {
    prepare = [session, previews](const CallArgs&) -> std::expected<Job, std::string> {
      return Job([session, previews]() -> std::expected<std::string, std::string> {
        close_image(session, previews);
        return "null";
      });
    };
  } else if (cmd == "set_preview_size") {
    prepare = [cmd, session](const CallArgs& a) -> std::expected<Job, std::string> {
      auto edge = arg(a, cmd, "edge", decode_u32);
      if (!edge) return std::unexpected(edge.error());
      return Job([edge = *edge, session]() -> std::expected<std::string, std::string> {
        return std::to_string(set_preview_size(edge, session));
      });
    };
  } else if (cmd == "render_base") {
    prepare = [cmd, session, previews,
               version](const CallArgs& a) -> std::expected<Job, std::string> {
      auto steps = arg(a, cmd, "steps", decode_steps);
      if (!steps) return std::unexpected(steps.error());
      auto which = arg(a, cmd, "which", decode_which);
      if (!which) return std::unexpected(which.error());
      auto tier = arg(a, cmd, "tier", decode_tier);
      if (!tier) return std::unexpected(tier.error());
      auto marks = arg(a, cmd, "marks", decode_u8);
      if (!marks) return std::unexpected(marks.error());
      return Job([steps = std::move(*steps), which = *which, tier = *tier, marks = *marks,
                  shared = RenderShared{session, previews, version}]() mutable {
        return encoded(render_base(std::move(steps), which, tier, marks, shared),
                       write_render_reply);
      });
    };
  } else if (cmd == "render_region") {
    prepare = [cmd, session, previews,
               version](const CallArgs& a) -> std::expected<Job, std::string> {
      auto rect = arg(a, cmd, "rect", decode_rect);
      if (!rect) return std::unexpected(rect.error());
      auto out_w = arg(a, cmd, "outW", decode_u32);
      if (!out_w) return std::unexpected(out_w.error());
      auto out_h = arg(a, cmd, "outH", decode_u32);
      if (!out_h) return std::unexpected(out_h.error());
      auto which = arg(a, cmd, "which", decode_which);
      if (!which) return std::unexpected(which.error());
      auto marks = arg(a, cmd, "marks", decode_u8);
      if (!marks) return std::unexpected(marks.error());
      return Job([rect = *rect, out_w = *out_w, out_h = *out_h, which = *which, marks = *marks,
                  shared = RenderShared{session, previews, version}] {
        return encoded(render_region(rect, out_w, out_h, which, marks, shared), write_render_reply);
      });
    };
  } else {  // export_jpeg, export_compare_jpeg
    const bool compare = cmd == "export_compare_jpeg";
    prepare = [cmd, compare, session](const CallArgs& a) -> std::expected<Job, std::string> {
      ExportArgs e;
      e.compare = compare;
      auto path = arg(a, cmd, "path", decode_string);
      if (!path) return std::unexpected(path.error());
      e.path = std::move(*path);
      auto quality = arg(a, cmd, "quality", decode_u8);
      if (!quality) return std::unexpected(quality.error());
      e.quality = *quality;
      if (compare) {
        auto at = arg(a, cmd, "at", decode_f32);
        if (!at) return std::unexpected(at.error());
        e.at = *at;
      }
      auto max_edge = optional_arg(a, cmd, "maxEdge", decode_u32);
      if (!max_edge) return std::unexpected(max_edge.error());
      e.max_edge = *max_edge;
      return Job([e = std::move(e), session] {
        return encoded(export_jpeg(e, session), write_export_reply);
      });
    };
  }
  run_task(std::move(args), std::move(respond), std::move(prepare));
  return true;
}

}  // namespace bw
