/*
 * Tests the fleet configuration check on its own: each case is parsed from text and checked under
 * the path "f". The problems it reports are flattened into one string that is compared whole, so
 * their order, count and wording all matter.
 */
#include <gtest/gtest.h>

#include "daemon/fleet.h"
#include "plist/codec.h"

namespace tarvod {
namespace {

// Each fleet dictionary (old-style text) with the problems the check finds, joined by "|".
TEST(FleetConfiguration, CheckFindsWhatWouldKeepTheFleetOff) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({servers = (nats://a:4222); hostName = web1;})", ""},
      {R"({servers = "nats://a:4222, nats://b:4222"; hostName = web1; stream = S;
           subscribe = (ssh.ban, "ssh.*", "audit.>");})",
       ""},
      {R"({hostName = web1;})", "config.fleet.servers: missing; the fleet is off"},
      {R"({servers = (x); hostName = "web1.example.net";})",
       "config.fleet.hostName: \"web1.example.net\" cannot name a host in subjects (letters, "
       "digits, '-' and '_'); the fleet is off"},
      {R"({servers = (x); hostName = web1; subjectPrefix = "a..b";})",
       "config.fleet.subjectPrefix: is not dot-separated words; the fleet is off"},
      {R"({servers = (x); hostName = web1; user = u; credentialsFile = /c;})",
       "config.fleet: give one of credentialsFile, nkeySeedFile or user; the fleet is off"},
      {R"({servers = (x); hostName = web1; nkeySeedFile = /s;})",
       "config.fleet.nkey: nkey and nkeySeedFile go together; the fleet is off"},
      {R"({servers = (x); hostName = web1; subscribe = (ban);})",
       "config.fleet.subscribe: needs a stream; nothing is received"},
      {R"({servers = (x); hostName = web1; stream = S; subscribe = ("a.>.b", "");})",
       "config.fleet.subscribe: \"a.>.b\" is not a subject; not received"},
      {R"({servers = (x); hostName = web1; strem = S; streamReplicas = three;})",
       "config.fleet.streamReplicas: must be a number|config.fleet.strem: unknown key, ignored"},
      {R"(notADictionary)", "config.fleet: must be a dictionary; the fleet is off"},
  };
  for (const auto& [text, expected] : cases) {
    std::optional<plist::Value> fleet = plist::ReadPropertyList(text);
    // ASSERT ends the whole test at the first case whose text does not parse, since nothing could
    // be checked for it.
    ASSERT_TRUE(fleet) << text;
    std::vector<Problem> problems;
    CheckFleetConfiguration(*fleet, "f", problems);
    std::string found;
    for (const Problem& problem : problems) {
      // The separator goes only between problems, so two problems give "a: m|b: n" and none gives
      // the empty string the clean cases expect.
      found += (found.empty() ? "" : "|") + problem.keyPath + ": " + problem.message;
    }
    // The streamReplicas case also fixes the order: the bad value is reported before the unknown
    // key.
    EXPECT_EQ(found, expected) << text;
  }
}

}  // namespace
}  // namespace tarvod
