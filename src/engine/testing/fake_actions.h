// Action tables for tests of the engine and of what it drives: the handlers are bound to a
// process launcher and a notification center that start and post nothing.
#pragma once

#include <memory>

#include "engine/action_table.h"
#include "platform/testing/fake_notification_center.h"
#include "platform/testing/fake_process_launcher.h"

namespace tarvod {

struct FakeActionServices {
  FakeProcessLauncher launcher;
  FakeNotificationCenter center;

  // A table bound to these fakes, which must outlive it.
  std::unique_ptr<ActionTable> table(ActionSettings settings = {}) {
    return std::make_unique<ActionTable>(ActionServices{launcher, center, std::move(settings)});
  }
};

// A table for tests that run no action; its fakes live as long as the process.
inline std::unique_ptr<ActionTable> InertActionTable() {
  static auto* const services = new FakeActionServices;
  return services->table();
}

}  // namespace tarvod
