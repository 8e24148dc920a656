// TEMPORARY minimal sequencing, so that the binary links: the stop burst is
// real, a stop only resets the pair and sends the burst, and a replacement
// starts nothing. To be replaced whole by the full sequencing.
#include "server/toy_manager.h"

#include "device/common.h"

namespace server {

runtime::awaitable<void> ToyManager::_send_stop() {
  for (int i = 0; i < STOP_REPEATS; ++i) {
    co_await _write(0, 0, false, false);
    if (i + 1 < STOP_REPEATS) co_await runtime::sleep(device::SEND_PERIOD_S);
  }
}

void ToyManager::_submit_sequence(SequenceFactory factory) {
  submit(_replace_sequence(std::move(factory)));
}

runtime::awaitable<void> ToyManager::_replace_sequence(SequenceFactory) { co_return; }

runtime::awaitable<void> ToyManager::_stop() {
  assign_pair(ZERO_TARGET, Owner::Ui);
  co_await _send_stop();
}

}  // namespace server
