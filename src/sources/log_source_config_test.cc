/*
 * Tests ReadLogSources and LogPatterns by parsing old-style text property lists. Each refusal case
 * sits beside a valid source, to show that exactly one problem is reported at the expected key
 * path and that only the faulty source is dropped. Other tests cover the bounds on sources,
 * patterns and pattern length, case-insensitive name clashes, how journal matches are flattened,
 * and how matching behaves: whole-line anchoring, typed captures, optional groups, and the
 * earliest matching pattern winning.
 */
#include "sources/log_source_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plist/codec.h"

namespace tarvod {
namespace {

using ::testing::HasSubstr;

// The logSources value of an old-style text property list.
plist::Value Sources(std::string_view text) {
  // A parse failure fails the test here and returns an empty Value, which ReadLogSources refuses
  // as not an array.
  std::optional<plist::Value> value = plist::ParseTextPropertyList(text);
  EXPECT_TRUE(value) << text;
  return value.value_or(plist::Value());
}

std::vector<LogSourceConfig> Read(std::string_view text, std::vector<LogSourceProblem>* problems) {
  const plist::Value value = Sources(text);
  return ReadLogSources(&value, problems);
}

// One file source with the given patterns array.
std::shared_ptr<const LogPatterns> Patterns(std::string_view patterns) {
  // Any problem becomes a test failure, and a null result means the source was refused.
  std::vector<LogSourceProblem> problems;
  std::vector<LogSourceConfig> sources =
      Read("({ name = web; path = \"/var/log/x.log\"; patterns = " + std::string(patterns) + "; })",
           &problems);
  for (const auto& problem : problems) ADD_FAILURE() << problem.keyPath << ": " << problem.message;
  return sources.empty() ? nullptr : sources[0].patterns;
}

TEST(LogSources, RefuseWhatTheyCannotFollowSafelyAndKeepTheRest) {
  // The entry's keys besides patterns, and the problem's key path and message.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"name = sudo; journalMatches = { SYSLOG_IDENTIFIER = sudo; };",
       "logSources[1].journalMatches.SYSLOG_IDENTIFIER", "any process can set"},
      {"name = sudo; journalMatches = { MESSAGE = x; };", "logSources[1].journalMatches.MESSAGE",
       "not a field"},
      {"name = sudo; journalMatches = { };", "logSources[1].journalMatches", "non-empty"},
      {"name = sudo; journalMatches = { _COMM = (); };", "logSources[1].journalMatches._COMM",
       "at least one"},
      {"name = sudo; journalMatches = { _COMM = sudo; }; path = \"/x\";", "logSources[1]",
       "either"},
      {"name = sudo;", "logSources[1]", "either"},
      {"name = \"a b\"; path = \"/x\";", "logSources[1].name", "letters"},
      {"name = journal; path = \"/x\";", "logSources[1].name", "built-in"},
      {"name = TARVOD; path = \"/x\";", "logSources[1].name", "built-in"},
      {"name = web; path = \"x.log\";", "logSources[1].path", "absolute"},
      {"name = web; path = \"/var/log/\";", "logSources[1].path", "absolute"},
      {"name = web; path = \"/x\"; allowedDirectories = (rel);", "logSources[1].allowedDirectories",
       "absolute"},
      {"name = web; path = \"/x\"; colour = red;", "logSources[1].colour", "unknown"},
  };
  // Each case's keys are joined to a valid patterns array and followed by a valid "kept" source,
  // so the single expected problem can come only from the case's own keys.
  for (const auto& [source, keyPath, message] : cases) {
    std::vector<LogSourceProblem> problems;
    const std::string text = std::string("({") + source +
                             " patterns = ({ pattern = \"x\"; eventType = t; }); }, "
                             "{ name = kept; path = \"/var/log/kept\"; "
                             "patterns = ({ pattern = \"y\"; eventType = t; }); })";
    const std::vector<LogSourceConfig> sources = Read(text, &problems);
    // Exactly one problem: for example "name = sudo;" is reported only for lacking both
    // journalMatches and path, and nothing else is reported.
    ASSERT_EQ(problems.size(), 1u) << source;
    EXPECT_EQ(problems[0].keyPath, keyPath) << source;
    EXPECT_THAT(problems[0].message, HasSubstr(message)) << source;
    // The faulty first source is dropped and the second is still returned.
    ASSERT_EQ(sources.size(), 1u) << source;
    EXPECT_EQ(sources[0].name, "kept");
  }
}

TEST(LogSources, RefusePatternsThatCannotBeUsed) {
  // Each case is the patterns value of one file source. The doubled backslashes survive the C++
  // literal as an escape in the property-list text, which the parser reads as one backslash before
  // \d.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"()", "logSources[1].patterns", "non-empty"},
      {"({ pattern = \"(\"; eventType = t; })", "logSources[1].patterns[1].pattern",
       "not a valid pattern"},
      {"({ pattern = \"x\"; })", "logSources[1].patterns[1].eventType", "non-empty"},
      {"({ pattern = \"(?P<ip>x)\"; eventType = t; captureTypes = { ip = mac; }; })",
       "logSources[1].patterns[1].pattern", "\"string\", \"address\" or \"integer\""},
      {"({ pattern = \"(?P<ip>x)\"; eventType = t; captureTypes = { host = address; }; })",
       "logSources[1].patterns[1].pattern", "does not capture"},
      {"({ pattern = \"(?P<message>x)\"; eventType = t; })", "logSources[1].patterns[1].pattern",
       "the daemon's to set"},
      {"({ pattern = \"(?P<senderUID>\\\\d+)\"; eventType = t; })",
       "logSources[1].patterns[1].pattern", "the daemon's to set"},
      {"({ pattern = x; eventType = t; eventDetails = { eventSource = Journal; }; })",
       "logSources[1].patterns[1].pattern", "eventDetails.eventSource is the daemon's"},
      {"({ pattern = \"x\"; eventType = t; eventDetails = x; })",
       "logSources[1].patterns[1].eventDetails", "dictionary"},
      {"({ pattern = \"x\"; eventType = t; }, { pattern = \"x\"; eventType = t; flags = i; })",
       "logSources[1].patterns[2].flags", "unknown"},
  };
  // Only the problem is checked; the returned sources are ignored.
  for (const auto& [patterns, keyPath, message] : cases) {
    std::vector<LogSourceProblem> problems;
    Read("({ name = web; path = \"/x\"; patterns = " + std::string(patterns) + "; })", &problems);
    ASSERT_EQ(problems.size(), 1u) << patterns;
    EXPECT_EQ(problems[0].keyPath, keyPath) << patterns;
    EXPECT_THAT(problems[0].message, HasSubstr(message)) << patterns;
  }
}

TEST(LogSources, BoundTheSourcesAndPatternsAConfigurationMayAskFor) {
  std::string many = "(";
  // The loops run to i <= bound, making 33 sources and 65 patterns, one over each limit; the long
  // pattern is one byte over kMaxLogPatternBytes.
  for (size_t i = 0; i <= kMaxLogSources; ++i) {
    many += "{ name = s" + std::to_string(i) +
            "; path = \"/x\"; patterns = ({ pattern = x; eventType = t; }); },";
  }
  std::string patterns = "(";
  for (size_t i = 0; i <= kMaxLogPatterns; ++i) patterns += "{ pattern = x; eventType = t; },";
  const std::string longPattern(kMaxLogPatternBytes + 1, 'x');
  for (const auto& [text, message] :
       {std::pair{many + ")", "more than 32 sources"},
        std::pair{"({ name = a; path = \"/x\"; patterns = " + patterns + "); })",
                  "more than 64 patterns"},
        std::pair{"({ name = a; path = \"/x\"; patterns = ({ pattern = " + longPattern +
                      "; eventType = t; }); })",
                  "longer than 4096"}}) {
    std::vector<LogSourceProblem> problems;
    // Each case holds a single offending source or value, so nothing is returned.
    EXPECT_TRUE(Read(text, &problems).empty());
    ASSERT_EQ(problems.size(), 1u) << message;
    EXPECT_THAT(problems[0].message, HasSubstr(message));
  }

  std::vector<LogSourceProblem> problems;
  // "A" differs from "a" only in case, so the second source is refused at its own name.
  std::vector<LogSourceConfig> duplicate = Read(
      "({ name = a; path = \"/x\"; patterns = ({ pattern = x; eventType = t; }); },"
      " { name = A; path = \"/y\"; patterns = ({ pattern = x; eventType = t; }); })",
      &problems);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].keyPath, "logSources[2].name");
  EXPECT_EQ(duplicate.size(), 1u);
}

TEST(LogSources, JournalMatchesSelectTrustedFieldsAndSyslogIdentifierOnlyWhenAllowed) {
  std::vector<LogSourceProblem> problems;
  const std::vector<LogSourceConfig> sources = Read(
      "({ name = mail; allowSyslogIdentifier = true;"
      "   journalMatches = { _SYSTEMD_UNIT = (\"postfix@-.service\", \"dovecot.service\");"
      "                      _UID = (0, 101); SYSLOG_IDENTIFIER = postfix/smtpd; };"
      "   patterns = ({ pattern = x; eventType = t; }); })",
      &problems);
  EXPECT_TRUE(problems.empty());
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_TRUE(sources[0].isJournal());
  // The array values, the integer UIDs and the single SYSLOG_IDENTIFIER value (allowed by
  // allowSyslogIdentifier) are all flattened into FIELD=value strings.
  EXPECT_THAT(sources[0].journalMatches,
              ::testing::UnorderedElementsAre("_SYSTEMD_UNIT=postfix@-.service",
                                              "_SYSTEMD_UNIT=dovecot.service", "_UID=0", "_UID=101",
                                              "SYSLOG_IDENTIFIER=postfix/smtpd"));
}

// "key=text form;" for each entry, in key order; integers marked with '#'.
std::string SortedText(const plist::Dictionary& details) {
  std::string text;
  // Sorting the keys makes the text independent of dictionary order, and the '#' tells the integer
  // 443 apart from the string "443".
  for (const std::string& key : details.sortedKeys()) {
    const plist::Value& value = *details.find(key);
    text += key + "=" + (value.isInteger() ? "#" : "") + value.textForm() + ";";
  }
  return text;
}

TEST(LogPatterns, MatchWholeLinesAndFillOnlyTypedCaptures) {
  const auto patterns = Patterns(
      "({ pattern = \"auth failed user=(?P<user>\\\\S+) from (?P<clientIP>[0-9a-fA-F:.]+) "
      "port (?P<port>\\\\d+)\"; eventType = web.auth.failure;"
      "   eventDetails = { protocolName = HTTP; };"
      "   captureTypes = { clientIP = address; port = integer; }; },"
      " { pattern = \"(?P<user>\\\\w+) logged in( via (?P<via>\\\\w+))?\"; eventType = web.login; "
      "})");
  // Null here means the configuration was refused, and the problems are already reported by
  // Patterns.
  ASSERT_TRUE(patterns);
  using Outcome = LogPatterns::Outcome;
  // A line, the outcome, and the text form of eventDetails when matched.
  const std::tuple<const char*, Outcome, const char*> cases[] = {
      {"auth failed user=bob from 192.0.2.7 port 443", Outcome::kMatched,
       "clientIP=192.0.2.7;message=auth failed user=bob from 192.0.2.7 port 443;"
       "port=#443;protocolName=HTTP;user=bob;"},
      {"auth failed user=bob from 2001:db8::1 port 8080", Outcome::kMatched, nullptr},
      // Anchored at both ends: text before or after the form is no match.
      {"x auth failed user=bob from 192.0.2.7 port 443", Outcome::kUnmatched, nullptr},
      {"auth failed user=bob from 192.0.2.7 port 443 ", Outcome::kUnmatched, nullptr},
      // A client's text that carries a whole line is still one user name: no match.
      {"auth failed user=auth failed user=x from 10.0.0.1 port 1 from 192.0.2.7 port 443",
       Outcome::kUnmatched, nullptr},
      // Captured text that is not of its type refuses the line.
      {"auth failed user=bob from 999.1.1.1 port 443", Outcome::kRefused, nullptr},
      {"auth failed user=bob from ::: port 443", Outcome::kRefused, nullptr},
      {"auth failed user=bob from 192.0.2.7 port 99999999999999999999", Outcome::kRefused, nullptr},
      // An optional group that took no part fills nothing.
      {"bob logged in", Outcome::kMatched, "message=bob logged in;user=bob;"},
      {"bob logged in via sso", Outcome::kMatched,
       "message=bob logged in via sso;user=bob;via=sso;"},
      {"", Outcome::kUnmatched, nullptr},
      {"\xff\xfe logged in", Outcome::kUnmatched, nullptr},
  };
  for (const auto& [line, outcome, details] : cases) {
    plist::Dictionary event;
    // The source name and timestamp passed here must reappear as eventSource and eventTimestamp.
    EXPECT_EQ(patterns->apply(line, "web", 12.5, &event), outcome) << line;
    if (outcome != Outcome::kMatched) continue;
    EXPECT_EQ(*event.findString("eventSource"), "web");
    EXPECT_EQ(event.find("eventTimestamp")->numberValue(), 12.5);
    // A null expectation means only the outcome and the top-level fields are checked.
    if (details) {
      EXPECT_EQ(SortedText(*event.findDictionary("eventDetails")), details) << line;
    }
  }
}

TEST(LogPatterns, TheFirstMatchingPatternInOrderMakesTheEvent) {
  const auto patterns = Patterns(
      "({ pattern = \"a(?P<n>\\\\d+)\"; eventType = first; captureTypes = { n = integer; }; },"
      " { pattern = \"a.*\"; eventType = second; })");
  ASSERT_TRUE(patterns);
  plist::Dictionary event;
  // "a12" matches both patterns; the first wins, and its integer capture gives n = 12.
  ASSERT_EQ(patterns->apply("a12", "s", 0, &event), LogPatterns::Outcome::kMatched);
  EXPECT_EQ(*event.findString("eventType"), "first");
  EXPECT_EQ(event.findDictionary("eventDetails")->find("n")->integer(), 12);
  // "ab" has no digits after the 'a', so only the second pattern matches.
  ASSERT_EQ(patterns->apply("ab", "s", 0, &event), LogPatterns::Outcome::kMatched);
  EXPECT_EQ(*event.findString("eventType"), "second");
}

}  // namespace
}  // namespace tarvod
