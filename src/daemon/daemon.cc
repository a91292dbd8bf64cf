#include "daemon/daemon.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "actions/log_action.h"
#include "context/keychain.h"
#include "daemon/companion_job.h"
#include "daemon/configuration.h"
#include "daemon/logs.h"
#include "daemon/options.h"
#include "daemon/signals.h"
#include "daemon/state.h"
#include "engine/rule_processor.h"
#include "platform/diagnostic_log.h"
#include "platform/host_stats.h"
#include "platform/main_loop.h"
#include "platform/process_launcher.h"
#include "platform/structured_log.h"
#include "sources/event_listener.h"
#include "sources/monitor_engine.h"
#include "sources/notifications.h"

namespace tarvod {
namespace {

constexpr uint64_t kSliceMicroseconds = 5'000'000;
constexpr int64_t kDefaultShutdownTimeout = 10;
// The longest the main thread waits for rules queued before a reload's work (or the state's)
// before it does the work beside the job that holds the queue.
constexpr double kQueueWaitSeconds = 10;
// What commands still running at a stop get between SIGTERM and SIGKILL.
constexpr double kStopGraceSeconds = 0.5;

// The audit session of this process, as the security-session message reports it.
void LogSecuritySession() {
  long session = -1;
  int status = 0;
  if (FILE* file = std::fopen("/proc/self/sessionid", "re")) {
    if (std::fscanf(file, "%ld", &session) != 1) {
      session = -1;
      status = EINVAL;
    }
    std::fclose(file);
  } else {
    status = errno;
  }
  LogMessage(4, "Velkin security session id = %x (%d)", static_cast<unsigned>(session), status);
}

// Each problem of the configuration and the rules at level 1, then one summary line at level 0,
// so that the service's log shows a wrong rule without raising the debug level. nullptr, with
// nothing logged, when the wait for the queue gave up.
RulebasePtr LoadRulesReporting(Engine& engine, const std::string& configurationPath,
                               const std::string& rulesPath, size_t* count, const QueueWait& wait,
                               DaemonFigures& figures) {
  LoadReport report;
  CheckConfiguration(configurationPath, report.problems);
  RulebasePtr rulebase = engine.loadRules(rulesPath, count, &report, wait);
  if (!rulebase) return nullptr;
  figures.lastLoadSucceeded =
      std::none_of(report.problems.begin(), report.problems.end(),
                   [](const Problem& p) { return p.severity == Problem::Severity::kError; });
  for (const Problem& problem : report.problems) {
    // A skipped file stops every rule in it: named even at the default level.
    const bool skipped = problem.rule == 0 && problem.message.ends_with("; skipped");
    LogMessage(skipped ? 0 : 1, "%s", FormatProblem(problem).c_str());
  }
  // At the default debug level the problems themselves are not written: say where to see them.
  const bool hidden = !report.problems.empty() && DebugLevel() < 1;
  LogMessage(0,
             "Rules from %s: %zu files read, %zu rules loaded, %zu files skipped, %zu problems "
             "found%s",
             rulesPath.c_str(), report.filesRead, report.rulesLoaded, report.filesSkipped,
             report.problems.size(), hidden ? " (tarvodctl check lists them)" : "");
  return rulebase;
}

std::optional<IdSet> FilterList(const plist::Dictionary& configuration, const char* key) {
  const plist::Value* value = configuration.find(key);
  if (value != nullptr) {
    for (const std::string& entry : NonNumericFilterEntries(*value)) {
      LogMessage(0, "%s: %s", key, NonNumericFilterMessage(entry).c_str());
    }
  }
  return ParseFilterList(value ? std::optional<std::string>(value->textForm()) : std::nullopt);
}

}  // namespace

Daemon::Daemon(const Clock& clock, Files& files) : mClock(clock), mFiles(files) {}

Daemon::~Daemon() {
  // The sources go first: they dispatch into the engine until their thread is joined.
  mControl.reset();
  mFleet.reset();
  mMetricsFile.reset();
  mRunningTimers.clear();
  mMonitor.reset();
  mEngine.reset();
}

std::optional<int> Daemon::startup(int argc, char** argv) {
  plist::Dictionary globals;
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("tarvod %s\n", TARVOD_VERSION);
    return 0;
  }
  InstallSignalHandlers();
  const std::optional<Options> options = ParseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "Usage: %s [ -r <rules.plist>] [-c <config file> ] [-v <debug level>] [-n]\n",
                 argv[0]);
    return 255;
  }

  mConfigurationPath = options->configurationPath;
  mConfiguration = plist::Dictionary{{"rulesPath", plist::Value(kDefaultRulesPath)}};
  // A file that is there but unusable would leave the defaults in force, its sender filters
  // among what is lost: refuse to start rather than run open.
  if (const Status loaded = LoadConfiguration(mConfigurationPath, &globals, &mConfiguration);
      !loaded.ok()) {
    ConsoleMessage("Can't use the configuration file %s: %s", mConfigurationPath.c_str(),
                   loaded.what().c_str());
    return 255;
  }
  if (SetUpLogs(mConfiguration) != 0) {
    CloseLogs();
    return 255;
  }
  if (options->debugLevel != 0) {
    SetDebugLevel(options->debugLevel);
  } else if (mConfiguration.contains("debugLevel")) {
    SetDebugLevel(ConfigurationInteger(mConfiguration, "debugLevel"));
  }
  LogMilestone("Velkin Started %s", LocalDateText(mClock).c_str());

  // The actions run with the host's processes and bus, as the configuration sets them up.
  mEngine = std::make_unique<Engine>(
      mClock, std::move(globals),
      std::make_unique<ActionTable>(ActionServices{
          mLauncher, mCenter, ConfiguredActionSettings(mConfiguration), &mFleetPublisher}));
  mEngine->setKeychain(std::make_shared<Keychain>(
      ConfigurationString(mConfiguration, "keychainPath", kDefaultKeychainPath)));
  if (options->restoreState) {
    LogMessage(1, "Restoring saved state");
    mStateReplaceable = RestoreState(mConfiguration, *mEngine, mFiles);
  }
  LogSecuritySession();

  mRulesPath = options->rulesPath.value_or(kDefaultRulesPath);
  LogMessage(4, "Velkin rules path is %s", mRulesPath.c_str());
  mConfiguration.set("rulesPath", plist::Value(mRulesPath));
  InitHostStats();
  ConfigureStructuredLog(ConfigurationString(mConfiguration, "structuredLogPath", ""));
  if (!DefaultStructuredLog().canDeliver()) {
    LogMessage(0,
               "Event records have nowhere to go: no journal socket (journald is not running) and "
               "no structuredLogPath; start systemd-journald or set structuredLogPath to a file");
  }

  // Nothing is queued yet; a stop during startup is taken by the main loop.
  size_t ruleCount = 0;
  RulebasePtr rulebase = LoadRulesReporting(*mEngine, mConfigurationPath, mRulesPath, &ruleCount,
                                            QueueWait{kQueueWaitSeconds, {}}, mFigures);
  if (rulebase) mEngine->swapRulebase(std::move(rulebase));
  mFigures.lastLoad = mClock.now();
  LogMessage(1, "Loaded %zu rules\n", ruleCount);
  mFigures.rulesLoaded = ruleCount;
  if (ruleCount == 0) {
    LogMessage(0, "No rules found in %s, quitting....", mRulesPath.c_str());
    // Under a notify unit an exit before READY=1 fails the unit: this is a clean stop, and the
    // status line says why.
    const std::string status = "READY=1\nSTATUS=No rules found in " + mRulesPath + ", quitting";
    NotifyServiceManager(status.c_str());
    NotifyServiceManager("STOPPING=1");
    WriteOpenLogCounts();
    LogMilestone("Velkin Shutdown at %s", LocalDateText(mClock).c_str());
    CloseLogs();
    return 0;
  }

  mMonitor = std::make_unique<Monitor>(EngineHooks(*mEngine));
  mMonitor->setClock(mClock);
  mMonitor->setEventSocketPath(
      ConfigurationString(mConfiguration, "eventSocketPath", kDefaultEventSocketPath));
  const std::string authLogSource =
      ConfigurationString(mConfiguration, "authLogSource", kDefaultAuthLogSource);
  const std::string stateDirectory =
      ConfigurationString(mConfiguration, "stateDirectory", kDefaultStateDirectory);
  // The journal cursor lives beside the saved state, so that a restart resumes where it was.
  if (authLogSource == "journal") mFiles.makeDirectories(stateDirectory, 0700);
  mMonitor->setAuthLogSource(authLogSource, stateDirectory + "/journal_cursor");
  std::vector<LogSourceProblem> logSourceProblems;
  std::vector<LogSourceConfig> logSources =
      ReadLogSources(mConfiguration.find("logSources"), &logSourceProblems);
  for (const LogSourceProblem& problem : logSourceProblems) {
    LogMessage(0, "Configuration: %s: %s; that source is not followed", problem.keyPath.c_str(),
               problem.message.c_str());
  }
  if (!logSources.empty()) mFiles.makeDirectories(stateDirectory, 0700);
  mMonitor->setLogSources(std::move(logSources), stateDirectory);
  mMonitor->setConnectionIdleTimeout(
      ConfigurationInteger(mConfiguration, "connectionIdleTimeout", kDefaultConnectionIdleTimeout));
  mMonitor->setMaxConnectionsPerUID(
      ConfigurationInteger(mConfiguration, "maxConnectionsPerUID", kDefaultMaxConnectionsPerUID));
  mMonitor->setMaxQueuedEventBytes(
      ConfigurationInteger(mConfiguration, "maxQueuedEventBytes", kDefaultMaxQueuedEventBytes));
  mMonitor->setEventFilterUID(FilterList(mConfiguration, "filterByUID"),
                              FilterList(mConfiguration, "filterByGID"));
  mFleet = Fleet::Start(mConfiguration, *mEngine, mFleetPublisher);
  mEngine->postStartupEvent(false);
  mMainLoop = std::make_unique<MainLoop>();
  mRunningTimers = CreatePeriodicEvents(mConfiguration, *mMonitor, *mMainLoop, mClock);
  if (const Status attached = mCenter.attach(*mMainLoop); !attached.ok()) {
    LogMessage(0, "Notifications are neither observed nor posted: %s", attached.what().c_str());
  }
  const int registered = RegisterNotifications(mCenter, *mEngine->rulebase(), *mMonitor);
  mMonitor->beginListening();
  if (mFleet) mFleet->startSource();
  startControlSocket();
  mMetricsFile = StartMetricsTextfile(
      mConfiguration, *mMainLoop, mFiles,
      [this, snapshot = MetricsSnapshot(),
       formatter = MetricsFormatter()](std::string& text) mutable {
        TakeMetricsSnapshot(mFigures, *mEngine, mMonitor.get(), mFleet.get(), snapshot);
        formatter.format(snapshot, MetricsFormat::kPrometheusText, text);
      });
  LogMessage(1, "Registered %d events", registered);
  EnableCompanionLogJob();
  NotifyServiceManager("READY=1");
  return std::nullopt;
}

void Daemon::startControlSocket() {
  mFigures.startedAt = mClock.monotonic();
  const std::string path = ControlSocketPath(
      ConfigurationString(mConfiguration, "eventSocketPath", kDefaultEventSocketPath));
  Result<std::unique_ptr<ControlSocket>> started =
      ControlSocket::Start(path, [this](const std::string& request) {
        return ControlAnswer(request, mFigures, *mEngine, mMonitor.get(), mFleet.get());
      });
  if (!started.ok()) {
    LogMessage(0, "The control socket is not available: %s", started.status().what().c_str());
    return;
  }
  mControl = std::move(started.value());
}

QueueWait Daemon::mainThreadWait() {
  return QueueWait{kQueueWaitSeconds, [this] {
                     if (!mStopRequested) mStopRequested = TakeStopRequest();
                     return mStopRequested;
                   }};
}

void Daemon::runMainLoop() {
  mMainLoop->watch(SignalWakeDescriptor(), ClearSignalWake);
  for (;;) {
    const bool canRun = mMainLoop->runSlice(kSliceMicroseconds);
    if (mStopRequested || TakeStopRequest()) return;
    if (TakeReloadRequest()) {
      reloadRules();
      if (mStopRequested) return;
      // Only the file's initialGlobals are read again: they reset the globals they name.
      plist::Dictionary initialGlobals;
      plist::Dictionary configuration;
      if (const Status loaded =
              LoadConfiguration(mConfigurationPath, &initialGlobals, &configuration);
          !loaded.ok()) {
        LogMessage(0, "Can't use the configuration file %s: %s; the global variables are kept",
                   mConfigurationPath.c_str(), loaded.what().c_str());
      } else {
        // The other settings are read at start only; the timers are the ones admins expect a
        // reload to change.
        const plist::Value* running = mConfiguration.find("periodicEvents");
        const plist::Value* written = configuration.find("periodicEvents");
        if ((running == nullptr) != (written == nullptr) ||
            (running != nullptr && !(*running == *written))) {
          LogMessage(0,
                     "Reloading Rules: periodicEvents changed in %s; the timers keep the entries "
                     "read at start until a restart",
                     mConfigurationPath.c_str());
        }
      }
      const bool applied = mEngine->withVariables(
          [&](VariableStore& store) {
            plist::Value* globals = store.find(kGlobalsKey);
            if (globals == nullptr || !globals->isDictionary()) {
              store.set(kGlobalsKey, plist::Value(plist::Dictionary()));
              globals = store.find(kGlobalsKey);
            }
            for (auto& [key, value] : initialGlobals) globals->dictionary().set(key, value);
          },
          mainThreadWait());
      if (mStopRequested) return;
      if (!applied) {
        LogMessage(0,
                   "Reloading Rules: rule processing stayed busy; initialGlobals were not applied");
      }
      NotifyServiceManager("READY=1");
    }
    if (!canRun) return;
  }
}

void Daemon::reloadRules() {
  NotifyServiceManager("RELOADING=1");
  // logrotate moves the logs away and asks for a reload: from here on they are new files.
  ReopenLogs(mConfiguration);
  LogMessage(1, "Reloading Rules");
  // Notifications posted from here on are held and delivered to the new observations.
  mCenter.suspend();
  // New connections wait in the listen backlog; accepted ones and the audit source go on
  // delivering, against the old rulebase until the swap and the new one after it.
  mMonitor->suspend();
  CancelPeriodicEvents(mRunningTimers);
  UnregisterNotifications(mCenter, *mEngine->rulebase(), *mMonitor);
  size_t ruleCount = 0;
  // Loading writes the store, so it waits for the rules queued before it, but never without
  // limit: a stop is taken meanwhile, and a rule stuck on a command is loaded beside.
  RulebasePtr rulebase = LoadRulesReporting(*mEngine, mConfigurationPath, mRulesPath, &ruleCount,
                                            mainThreadWait(), mFigures);
  if (rulebase) {
    LogMessage(1, "Loaded %zu rules\n", ruleCount);
    mFigures.rulesLoaded = ruleCount;
    mFigures.lastReload = mClock.now();
    mFigures.lastLoad = mFigures.lastReload.load();
    mEngine->swapRulebase(std::move(rulebase));
    ReopenKeptLogFiles();
    mEngine->postStartupEvent(true);
  } else if (mStopRequested) {
    LogMessage(0, "Reloading Rules: stopping instead; the rules were not reloaded");
  } else {
    LogMessage(0, "Reloading Rules: rule processing stayed busy; the rules were not reloaded");
  }
  // The old rules (when nothing was loaded) go on as before.
  mRunningTimers = CreatePeriodicEvents(mConfiguration, *mMonitor, *mMainLoop, mClock);
  mMonitor->resume();
  RegisterNotifications(mCenter, *mEngine->rulebase(), *mMonitor);
  mCenter.resume();
}

void Daemon::shutdown() {
  NotifyServiceManager("STOPPING=1");
  CancelPeriodicEvents(mRunningTimers);
  mEngine->postShutdownEvent();
  UnregisterNotifications(mCenter, *mEngine->rulebase(), *mMonitor);
  mControl.reset();
  if (mFleet) mFleet->stopSource();
  mMonitor->stopListening();
  mEngine->closeDispatch();

  // A rule blocked for good (a FIFO nobody reads, a child that never exits) must not keep
  // the daemon from stopping: after the timeout what is left is reported and dropped.
  int64_t timeout = kDefaultShutdownTimeout;
  if (mConfiguration.contains("shutdownTimeout")) {
    timeout = std::max<int64_t>(0, ConfigurationInteger(mConfiguration, "shutdownTimeout"));
  }
  if (const size_t pending = mEngine->drain(static_cast<double>(timeout))) {
    LogMessage(0, "Shutdown: %zu rule jobs still pending after %lld seconds; stopping without them",
               pending, static_cast<long long>(timeout));
  }
  // What the rule left running started is ended rather than left behind, and nothing new
  // starts. The rule then runs to its end, its later actions starting nothing, before the
  // store is saved and the process exits around its thread.
  if (const size_t running = mLauncher.refuseLaunches()) {
    LogMessage(0,
               "Shutdown: ending %zu commands still running (SIGTERM to each process group, "
               "SIGKILL %g seconds later)",
               running, kStopGraceSeconds);
    mLauncher.endRunning(kStopGraceSeconds);
    mEngine->queue().drainFor(kStopGraceSeconds);
  }

  // What the last rules posted leaves before the daemon does.
  mCenter.flush(1.0);
  mFleet.reset();

  LogMessage(1, "Saving the global state...");
  SaveState(mConfiguration, *mEngine, mFiles, mStateReplaceable);
  WriteOpenLogCounts();
  LogMilestone("Velkin Shutdown at %s", LocalDateText(mClock).c_str());
  CloseLogs();
}

int DaemonMain(int argc, char** argv) {
  Daemon daemon(Clock::System(), Files::Real());
  if (std::optional<int> status = daemon.startup(argc, argv)) return *status;
  daemon.runMainLoop();
  daemon.shutdown();
  return 0;
}

}  // namespace tarvod
