/*
 * Wires a Monitor to an Engine: events go to the engine's dispatchEvent, and the backlog, its
 * wake-up request and the progress descriptor come from the engine's serial queue.
 */
#include "sources/monitor_engine.h"

namespace tarvod {

// The lambdas capture engine and its queue by reference, so both must outlive every Monitor
// holding these hooks.
MonitorHooks EngineHooks(Engine& engine) {
  SerialQueue& queue = engine.queue();
  return MonitorHooks{
      [&engine](plist::Dictionary&& event) { engine.dispatchEvent(std::move(event)); },
      [&engine](plist::Dictionary&& event, std::shared_ptr<const void> hold) {
        engine.dispatchEvent(std::move(event), std::move(hold));
      },
      [&queue] { return queue.pending(); },
      [&queue](size_t limit) { queue.signalWhenPendingAtMost(limit); },
      queue.progressDescriptor(),
  };
}

}  // namespace tarvod
