#include "server/serve.h"

#include "wire/convert.h"
#include "wire/json.h"
#include "wire/text.h"

#include <exception>
#include <string_view>

namespace server {
namespace {

wire::Object error_event(std::string msg) {
  return wire::Object{{"ev", "error"}, {"msg", std::move(msg)}};
}

// The value of a key, or its default when the key is absent (a present null
// stays null).
const wire::Value& get(const wire::Object& msg, std::string_view key,
                       const wire::Value& absent) {
  const wire::Value* v = msg.find(key);
  return v ? *v : absent;
}

const wire::Value kNull;
const wire::Value kZero(0);
const wire::Value kFalse(false);
const wire::Value kMid("mid");
const wire::Value kConstant("constant");
const wire::Value kThree(3);

// Runs one known command. Returns false after "shutdown".
bool dispatch(ToyManager& toy, std::string_view cmd, const wire::Object& msg, const Emit& out) {
  if (cmd == "ping") {
    out(wire::Object{{"ev", "pong"}});
  } else if (cmd == "connect") {
    toy.submit(toy._connect());
  } else if (cmd == "disconnect") {
    toy.submit(toy._disconnect());
  } else if (cmd == "set") {
    toy.set_target(get(msg, "left", kZero), get(msg, "right", kZero),
                   get(msg, "left_ccw", kFalse), get(msg, "right_ccw", kFalse));
  } else if (cmd == "preview") {
    toy.start_preview(get(msg, "intensity", kMid), get(msg, "pattern", kConstant),
                      get(msg, "seconds", kThree), get(msg, "level", kNull));
  } else if (cmd == "play_effect") {
    toy.start_effect(msg);
  } else if (cmd == "preview_effect") {
    toy.start_preview_effect(msg);
  } else if (cmd == "stop") {
    toy._submit_stop();
  } else if (cmd == "shutdown") {
    toy._submit_stop();
    return false;
  }
  return true;
}

bool known(const wire::Value& cmd) {
  if (!cmd.is_text()) return false;
  static constexpr std::string_view kNames[] = {
      "ping", "connect", "disconnect", "set", "preview", "play_effect", "preview_effect",
      "stop", "shutdown"};
  for (std::string_view name : kNames) {
    if (cmd.as_text() == name) return true;
  }
  return false;
}

}  // namespace

void _serve(ToyManager& toy, const LineSource& next_line, const Emit& out) {
  for (;;) {
    std::optional<std::string> raw = next_line();
    if (!raw) return;

    const std::string line = wire::clean_line(*raw);
    if (line.empty()) continue;

    wire::Value value;
    try {
      value = wire::parse_json(line);
    } catch (const wire::NotJson&) {
      out(error_event("bad json: " + wire::first_chars(line, 80)));
      continue;
    }

    if (!value.is_object()) {
      out(error_event("command must be a JSON object"));
      continue;
    }
    const wire::Object& msg = value.as_object();
    const wire::Value& cmd = get(msg, "cmd", kNull);

    if (!known(cmd)) {
      out(error_event("unknown cmd: " + wire::text_form(cmd)));
      continue;
    }
    const std::string& name = cmd.as_text();
    try {
      if (!dispatch(toy, name, msg, out)) return;
    } catch (const std::exception& e) {
      // The command's effect so far is not undone; the loop goes on.
      out(error_event("command '" + name + "' invalid: " + e.what()));
    }
  }
}

}  // namespace server
