// The configured log sources at run time: each journal source follows the journal from its
// own cursor, each file source follows its file by name from its saved position, and every
// line goes through its source's patterns; an event is handed to the Monitor with the
// source's name as eventSource. Everything here runs on the input queue's thread, except the
// counters, which any thread reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/status.h"
#include "sources/log_source_config.h"

namespace tarvod {

class EventLoop;
class Monitor;

// Lines of one source: read (every line, cut or not), matched (made an event), refused (matched
// a pattern whose capture was not of its type), cut (longer than kMaxLogLineBytes).
struct LogSourceCounters {
  std::atomic<uint64_t> read{0};
  std::atomic<uint64_t> matched{0};
  std::atomic<uint64_t> refused{0};
  std::atomic<uint64_t> cut{0};
};

// Runs one line through a source's patterns, counts it, and hands the event it makes to the
// monitor, then lets the monitor close the read gate if the engine is over its bounds.
void HandleLogLine(const LogSourceConfig& source, LogSourceCounters& counters, Monitor& monitor,
                   std::string_view line, double timestamp);

class LogSource {
 public:
  // Starts following source on queue (its thread), keeping its position in a file of
  // stateDirectory named after the source. The error when the journal cannot be opened; a
  // file that is absent or refused is not an error: it is followed once it appears, and each
  // refusal is logged.
  static Result<std::unique_ptr<LogSource>> Start(const LogSourceConfig& source, Monitor& monitor,
                                                  EventLoop& queue,
                                                  const std::string& stateDirectory,
                                                  LogSourceCounters& counters);
  // Stops following and saves the position of the last line handled.
  virtual ~LogSource() = default;
  LogSource(const LogSource&) = delete;
  LogSource& operator=(const LogSource&) = delete;

 protected:
  LogSource() = default;
};

}  // namespace tarvod
