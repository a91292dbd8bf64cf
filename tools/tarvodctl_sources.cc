/*
 * Replays sample lines through one configured log source's patterns as the daemon would, printing
 * each resulting event or refusal and then a summary. IsSourceTest spots the request, and
 * RunSourceTest does the work. RunSourceTest loads the configuration, reads its log sources and
 * picks the one with the given name. It then applies that source's patterns to each line of a file
 * or of standard input. The exit status is 2 for bad arguments, 1 when the configuration, source
 * or file fails, and 0 otherwise.
 */
#include "tarvodctl_sources.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "daemon/configuration.h"
#include "platform/clock.h"
#include "sources/log_source_config.h"

namespace {

// The text form of a value on one line: the line breaks and indentation of the multi-line
// form become single spaces.
std::string OneLine(const std::string& text) {
  std::string out;
  bool space = false;
  for (const char c : text) {
    // Newlines and whitespace after a break or at the start are swallowed, and one space is
    // written only before the next kept character. So "a\n  b\n" becomes "a b", with no leading or
    // trailing space.
    if (c == '\n' || ((c == ' ' || c == '\t') && (space || out.empty()))) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

}  // namespace

// Finds the word anywhere, while RunSourceTest insists it come first, so misplaced arguments still
// reach it and return 2.
bool IsSourceTest(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--source") != args.end();
}

int RunSourceTest(const std::vector<std::string>& args, const std::string& configurationPath) {
  // --source NAME FILE, in that order; FILE "-" is standard input.
  if (args.size() != 3 || args[0] != "--source") return 2;
  const std::string& name = args[1];
  const std::string& path = args[2];

  plist::Dictionary configuration;
  if (const tarvod::Status loaded =
          tarvod::LoadConfiguration(configurationPath, nullptr, &configuration);
      !loaded.ok()) {
    std::fprintf(stderr, "tarvodctl: %s: %s\n", configurationPath.c_str(), loaded.what().c_str());
    return 1;
  }
  std::vector<tarvod::LogSourceProblem> problems;
  const std::vector<tarvod::LogSourceConfig> sources =
      tarvod::ReadLogSources(configuration.find("logSources"), &problems);
  // Problems are reported but do not stop the run; only the named source decides success.
  for (const tarvod::LogSourceProblem& problem : problems) {
    std::fprintf(stderr, "%s: config.%s: %s; that source is not followed\n",
                 configurationPath.c_str(), problem.keyPath.c_str(), problem.message.c_str());
  }
  // With duplicate names, the first source in the list is used.
  const auto source =
      std::find_if(sources.begin(), sources.end(),
                   [&](const tarvod::LogSourceConfig& s) { return s.name == name; });
  if (source == sources.end()) {
    std::fprintf(stderr, "tarvodctl: %s has no usable log source named %s\n",
                 configurationPath.c_str(), name.c_str());
    return 1;
  }

  std::ifstream file;
  if (path != "-") {
    file.open(path, std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "tarvodctl: cannot read %s\n", path.c_str());
      return 1;
    }
  }
  std::istream& in = path == "-" ? std::cin : file;
  // One timestamp is taken for the whole run, so every event gets the same time.
  const double now = tarvod::Clock::System().now();
  size_t read = 0, matched = 0, refused = 0, cut = 0;
  std::string line;
  while (std::getline(in, line)) {
    ++read;
    // As the daemon reads it: a line longer than the limit is cut there.
    if (line.size() > tarvod::kMaxLogLineBytes) {
      line.resize(tarvod::kMaxLogLineBytes);
      ++cut;
    }
    plist::Dictionary event;
    switch (source->patterns->apply(line, source->name, now, &event)) {
      case tarvod::LogPatterns::Outcome::kUnmatched:
        break;
      case tarvod::LogPatterns::Outcome::kRefused:
        ++refused;
        std::printf("line %zu: refused: a capture is not of its type\n", read);
        break;
      case tarvod::LogPatterns::Outcome::kMatched:
        ++matched;
        std::printf("line %zu: %s %s\n", read, event.findString("eventType")->c_str(),
                    OneLine(plist::Describe(*event.find("eventDetails"))).c_str());
        break;
    }
  }
  // Unmatched is derived: 10 read, 3 matched and 1 refused gives 6. Cut lines are also counted in
  // one of those three.
  std::printf("%zu lines: %zu matched, %zu refused, %zu unmatched, %zu cut\n", read, matched,
              refused, read - matched - refused, cut);
  return 0;
}
