// The daemon: startup from the command line and configuration, the main loop in 5-second
// slices, reload on SIGHUP and the orderly stop. It owns the configuration, the Engine and
// the Monitor. Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "daemon/control.h"
#include "daemon/fleet.h"
#include "engine/engine.h"
#include "platform/clock.h"
#include "platform/control_socket.h"
#include "platform/files.h"
#include "platform/main_loop.h"
#include "platform/notification_center.h"
#include "platform/process_launcher.h"
#include "plist/value.h"
#include "sources/monitor.h"
#include "sources/periodic_events.h"

namespace tarvod {

class Daemon {
 public:
  Daemon(const Clock& clock, Files& files);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Everything up to the main loop. nullopt: the daemon runs; otherwise the exit status
  // (255 for a usage error or logs that cannot be opened, 0 when no rules were found).
  std::optional<int> startup(int argc, char** argv);
  // Slices until a stop is requested, reloading when asked.
  void runMainLoop();
  // SIGHUP: a new rulebase, swapped in while the sources keep delivering.
  void reloadRules();
  // The shutdown event, the sources stopped, the queue drained within shutdownTimeout, the
  // state saved, the logs closed. The last thing the daemon does.
  void shutdown();

 private:
  // `tarvodctl stats` and `status`; a failure is logged and the daemon runs on.
  void startControlSocket();
  // How the main thread waits for the processing queue: bounded, and cut short by a stop
  // request, which it takes (see mStopRequested).
  QueueWait mainThreadWait();

  const Clock& mClock;
  Files& mFiles;
  std::string mConfigurationPath;
  plist::Dictionary mConfiguration;
  std::string mRulesPath;
  // Where the engine's publish actions find the fleet's publisher; outlives both.
  FleetPublisherSlot mFleetPublisher;
  std::unique_ptr<Engine> mEngine;
  std::unique_ptr<Monitor> mMonitor;
  ProcessLauncher& mLauncher = ProcessLauncher::Real();
  NotificationCenter& mCenter = NotificationCenter::Default();
  std::unique_ptr<MainLoop> mMainLoop;
  RunningTimers mRunningTimers;
  DaemonFigures mFigures;
  std::unique_ptr<ControlSocket> mControl;  // stopped before the Monitor and the Engine
  // A stop request taken while the main thread waited for the queue: the loop stops next.
  bool mStopRequested = false;
  // False when a state file that failed to load could not be moved out of the save's way.
  bool mStateReplaceable = true;
  std::unique_ptr<TimerHandle> mMetricsFile;  // cancelled before the loop, Monitor and Engine
  std::unique_ptr<Fleet> mFleet;  // none without a fleet configuration; goes before the Engine
};

// main: the process exit status.
int DaemonMain(int argc, char** argv);

}  // namespace tarvod
