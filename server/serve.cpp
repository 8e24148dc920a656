/*
 * Reads command lines from the host, cleans each one, parses it as JSON and runs the command that
 * its "cmd" names against the ToyManager. Bad JSON, a value that is not an object, an unknown cmd
 * and a std::exception thrown by a command each become one "error" event through `out`, and the
 * loop goes on with the next line. The loop ends at the end of input, or when a command's `run`
 * returns false, which only "shutdown" does.
 */
#include "server/serve.h"

#include "server/command_args.h"
#include "wire/convert.h"
#include "wire/json.h"
#include "wire/text.h"

#include <exception>
#include <string>
#include <string_view>

namespace server {
namespace {

// Keys go out in writing order, "ev" then "msg".
wire::Object error_event(std::string msg) {
  return wire::Object{{"ev", "error"}, {"msg", std::move(msg)}};
}

// What a command gets for a key it does not carry.
const wire::Value NULL_VALUE;
const wire::Value DEFAULT_SPEED(0);
const wire::Value DEFAULT_CCW(false);
const wire::Value DEFAULT_INTENSITY("mid");
const wire::Value DEFAULT_PATTERN("constant");
const wire::Value DEFAULT_PREVIEW_SECONDS(3);

// One of the nine commands: its name, and what runs it. `run` returns false
// after "shutdown", true otherwise.
struct Command {
  std::string_view name;
  bool (*run)(ToyManager& toy, const wire::Object& msg, const Emit& out);
};

// The lambdas capture nothing, so they convert to plain function pointers and the table can be
// constexpr.
constexpr Command COMMANDS[] = {
    {"ping",
     [](ToyManager&, const wire::Object&, const Emit& out) {
       out(wire::Object{{"ev", "pong"}});
       return true;
     }},
    {"connect",
     [](ToyManager& toy, const wire::Object&, const Emit&) {
       // This only queues the task on the worker loop and returns at once; the task reports its
       // own outcome as events.
       toy.submit(toy._connect());
       return true;
     }},
    {"disconnect",
     [](ToyManager& toy, const wire::Object&, const Emit&) {
       toy.submit(toy._disconnect());
       return true;
     }},
    {"set",
     [](ToyManager& toy, const wire::Object& msg, const Emit&) {
       // A speed that fails to convert throws out of set_target; the catch in _serve turns it into
       // "command 'set' invalid: ...".
       toy.set_target(value_or(msg, "left", DEFAULT_SPEED), value_or(msg, "right", DEFAULT_SPEED),
                      value_or(msg, "left_ccw", DEFAULT_CCW),
                      value_or(msg, "right_ccw", DEFAULT_CCW));
       return true;
     }},
    {"preview",
     [](ToyManager& toy, const wire::Object& msg, const Emit&) {
       toy.start_preview(
           value_or(msg, "intensity", DEFAULT_INTENSITY), value_or(msg, "pattern", DEFAULT_PATTERN),
           value_or(msg, "seconds", DEFAULT_PREVIEW_SECONDS), value_or(msg, "level", NULL_VALUE));
       return true;
     }},
    {"play_effect",
     [](ToyManager& toy, const wire::Object& msg, const Emit&) {
       toy.start_effect(msg);
       return true;
     }},
    {"preview_effect",
     [](ToyManager& toy, const wire::Object& msg, const Emit&) {
       toy.start_preview_effect(msg);
       return true;
     }},
    {"stop",
     [](ToyManager& toy, const wire::Object&, const Emit&) {
       toy._submit_stop();
       return true;
     }},
    {"shutdown",
     [](ToyManager& toy, const wire::Object&, const Emit&) {
       // The stop is only handed to the worker loop; _serve returns without waiting for it to run.
       toy._submit_stop();
       return false;
     }},
};

// The command that `cmd` names exactly, or null when it names none (also
// when it is no text).
const Command* find_command(const wire::Value& cmd) {
  // The match is exact, so "Ping" names no command.
  if (!cmd.is_text()) return nullptr;
  for (const Command& c : COMMANDS) {
    if (cmd.as_text() == c.name) return &c;
  }
  return nullptr;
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
      // Only the first 80 characters of the line are quoted.
      out(error_event("bad json: " + wire::first_chars(line, 80)));
      continue;
    }

    if (!value.is_object()) {
      out(error_event("command must be a JSON object"));
      continue;
    }
    const wire::Object& msg = value.as_object();
    // A line without "cmd" gets NULL_VALUE, which is not text, so it is reported as an unknown
    // cmd.
    const wire::Value& cmd = value_or(msg, "cmd", NULL_VALUE);

    const Command* command = find_command(cmd);
    if (!command) {
      out(error_event("unknown cmd: " + wire::text_form(cmd)));
      continue;
    }
    try {
      // Only std::exception is caught here; anything else, or a throw from `out` itself, leaves
      // _serve.
      if (!command->run(toy, msg, out)) return;
    } catch (const std::exception& e) {
      // The command's effect so far is not undone; the loop goes on.
      out(error_event("command '" + std::string(command->name) + "' invalid: " + e.what()));
    }
  }
}

}  // namespace server
