// The command loop: reads command lines, cleans, parses and checks each one
// and dispatches it to the nine commands. Main thread.
#pragma once

#include "server/toy_manager.h"

#include <functional>
#include <optional>
#include <string>

namespace server {

// The next decoded line without its line end; nullopt at the end of input.
using LineSource = std::function<std::optional<std::string>()>;

// Serves lines until the end of input or a "shutdown" (after which no further
// line is read). Bad lines and failed commands become "error" events through
// `out`; anything else that fails (reading, writing the loop's own events,
// the interrupt, a reader failure other than malformed JSON) leaves as an
// exception. Main thread.
void _serve(ToyManager& toy, const LineSource& next_line, const Emit& out);

}  // namespace server
