// TEMPORARY: previews are not available yet; to be replaced whole by the
// preview patterns.
#include "server/toy_manager.h"

namespace server {

void ToyManager::start_preview(const wire::Value&, const wire::Value&, const wire::Value&,
                               const wire::Value&) {
  emit({{"ev", "error"}, {"msg", "preview invalid: not available yet"}});
}

runtime::awaitable<void> ToyManager::_preview(wire::Value, wire::Value, double, wire::Value,
                                              std::uint64_t) {
  co_return;
}

}  // namespace server
