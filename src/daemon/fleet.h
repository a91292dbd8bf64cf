// The fleet: the configuration's `fleet` dictionary turned into the NATS connection, the
// publisher behind the publish action and the fleet source. Without a `fleet` dictionary
// nothing is made and nothing starts. Main thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "actions/publish_action.h"
#include "engine/rules_check.h"
#include "platform/nats_client.h"
#include "plist/value.h"
#include "sources/fleet_source.h"

namespace tarvod {

class Engine;

class Fleet {
 public:
  // nullptr when the configuration has no fleet, or (logged) one that cannot be used.
  // Connecting starts at once, in the background; the publish action is served from here on.
  // slot is where the engine's publish actions find the publisher; it must outlive the fleet.
  static std::unique_ptr<Fleet> Start(const plist::Dictionary& configuration, Engine& engine,
                                      FleetPublisherSlot& slot);
  // The publish action stops publishing; what is buffered is sent for up to two seconds.
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  // Starts the consumers, when the fleet subscribes to anything.
  void startSource();
  // Stops them: no fleet event reaches the engine afterwards.
  void stopSource();

  // What was published and received so far. Any thread.
  struct Counts {
    FleetPublisher::Counts published;
    FleetSource::Counts received;
  };
  Counts counts() const;

 private:
  Fleet() = default;

  std::unique_ptr<NatsClient> mClient;
  FleetPublisherSlot* mSlot = nullptr;
  std::unique_ptr<FleetPublisher> mPublisher;
  std::unique_ptr<FleetSource> mSource;
};

// The problems of a `fleet` dictionary, for tarvodctl check and the daemon's start.
void CheckFleetConfiguration(const plist::Value& fleet, const std::string& path,
                             std::vector<Problem>& problems);

}  // namespace tarvod
