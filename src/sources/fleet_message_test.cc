/*
 * Tests the fleet message encoder and decoder against each other and against malformed input. It
 * also checks how FleetEvent handles subjects and reserved keys, and what AdmitsSourceClaim
 * answers for two user ids. Refusal cases are table-driven: each pairs an input with a fragment
 * that must appear in the reason string, so rewording a reason breaks these tests.
 */
#include "sources/fleet_message.h"

#include <gtest/gtest.h>

#include "sources/fleet_source.h"
#include "sources/provenance.h"

namespace tarvod {
namespace {

TEST(FleetMessage, RoundTripsEveryKindThatJsonHas) {
  // The count -9007199254740993 is larger in magnitude than 2^53, so it survives only if integers
  // stay integers through JSON rather than passing through a double.
  plist::Dictionary event{
      {"eventType", plist::Value("ssh.ban")},
      {"eventDetails",
       plist::Value(plist::Dictionary{
           {"clientIP", plist::Value("192.0.2.7")},
           {"count", plist::Value::Integer(-9007199254740993)},
           {"ratio", plist::Value::Real(0.1)},
           {"permanent", plist::Value::Boolean(false)},
           {"text", plist::Value("quote \" backslash \\ nl \n tab \t \x01 é 😀")},
           {"list", plist::Value(plist::Array{plist::Value("a"), plist::Value::Integer(2)})},
       })},
  };
  std::string why;
  // The time has a fraction, which shows that AppendDouble keeps it and the decoder reads it back.
  const std::optional<FleetMessage> decoded =
      DecodeFleetMessage(EncodeFleetMessage(event, "web-1", 1765148400.25), &why);
  ASSERT_TRUE(decoded) << why;
  EXPECT_EQ(decoded->host, "web-1");
  EXPECT_DOUBLE_EQ(decoded->time, 1765148400.25);
  // Comparing whole dictionaries covers the escapes, control and non-ASCII text, the nested array
  // and the real 0.1 all at once.
  EXPECT_EQ(decoded->event, event);
}

TEST(FleetMessage, WritesDatesAndDataAsStrings) {
  // Date 0 is the 2001 reference date itself, and abcd exercises the padded base64 tail.
  plist::Dictionary event{{"eventType", plist::Value("t")},
                          {"at", plist::Value::FromDate(plist::Date{0})},
                          {"raw", plist::Value::FromData({'a', 'b', 'c', 'd'})}};
  const std::string json = EncodeFleetMessage(event, "h", 0);
  EXPECT_NE(json.find("\"at\":\"2001-01-01T00:00:00Z\""), std::string::npos) << json;
  // abc encodes to YWJj and the lone d to ZA==.
  EXPECT_NE(json.find("\"raw\":\"YWJjZA==\""), std::string::npos) << json;
}

TEST(FleetMessage, RefusesWhatIsNotAFleetMessage) {
  // Forty levels of arrays exceed kMaxFleetMessageDepth, which is 32.
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  // Most reasons here come from the JSON reader, such as leading zero, surrogate and UTF-8. The
  // envelope checks come from DecodeFleetMessage.
  const std::pair<std::string, std::string> cases[] = {
      {"", "unexpected end"},
      {"{", "expected a member name"},
      {"[]", "not a JSON object"},
      {R"({"version":2,"host":"h","time":1,"event":{"eventType":"t"}})", "version is not 1"},
      {R"({"version":1,"host":"a.b","time":1,"event":{"eventType":"t"}})", "host is not"},
      {R"({"version":1,"host":"h>","time":1,"event":{"eventType":"t"}})", "host is not"},
      {R"({"version":1,"host":"h","time":"1","event":{"eventType":"t"}})", "time is not"},
      {R"({"version":1,"host":"h","time":1,"event":[]})", "event is not an object"},
      {R"({"version":1,"host":"h","time":1,"event":{"eventType":1}})", "no string eventType"},
      {R"({"version":1,"host":"h","time":1,"event":{"eventType":"t"}} x)", "text after"},
      {R"({"version":1,"host":"h","time":01,"event":{"eventType":"t"}})", "leading zero"},
      {R"({"version":1,"host":"h","time":1e999,"event":{"eventType":"t"}})", "out of range"},
      {"{\"version\":1,\"host\":\"h\",\"time\":1,\"event\":{\"eventType\":\"\xff\"}}", "UTF-8"},
      {"{\"version\":1,\"host\":\"h\",\"time\":1,\"event\":{\"eventType\":\"a\nb\"}}", "control"},
      {R"({"version":1,"host":"h","time":1,"event":{"eventType":"\ud800"}})", "surrogate"},
      {R"({"version":1,"host":"h","time":1,"event":{"eventType":"\x"}})", "bad escape"},
      {R"({"version":1,"host":"h","time":1,"event":{"eventType":"t","d":)" + deep + "}}",
       "nested too deeply"},
      {std::string(kMaxFleetMessageBytes + 1, ' '), "larger than"},
  };
  for (const auto& [json, expected] : cases) {
    std::string why;
    // Each case must be refused and must give a reason containing the expected fragment.
    EXPECT_FALSE(DecodeFleetMessage(json, &why)) << json;
    EXPECT_NE(why.find(expected), std::string::npos) << json.substr(0, 80) << " -> " << why;
  }
}

TEST(FleetMessage, DropsNullsAndReadsSurrogatePairs) {
  std::string why;
  // Holds a null at the top level and nulls inside the event. The event's null member vanishes,
  // the array [null,1] keeps only 1, and the escaped pair is joined into one code point.
  const std::optional<FleetMessage> decoded = DecodeFleetMessage(
      R"({"version":1,"host":"h","time":1,"x":null,"event":{"eventType":"\ud83d\ude00","n":null,"a":[null,1]}})",
      &why);
  ASSERT_TRUE(decoded) << why;
  EXPECT_EQ(*decoded->event.findString("eventType"), "😀");
  EXPECT_FALSE(decoded->event.contains("n"));
  EXPECT_EQ(decoded->event.findArray("a")->size(), 1u);
}

// What a rule relies on comes from the subject (bound to the publisher's credentials by the
// servers' permissions), never from what the sender wrote.
TEST(FleetEvent, NamesTheSubjectsHostAndDropsWhatSendersCannotClaim) {
  // The sender claims reserved keys at the top level (senderUID, senderHost, eventSource) and
  // inside eventDetails (senderGID, eventSource, fleetSubject).
  const std::string data =
      R"({"version":1,"host":"web1","time":1,"event":{"eventType":"ban","senderUID":"0",
      "senderHost":"db9","eventSource":"Journal","eventDetails":{"clientIP":"192.0.2.1",
      "senderGID":"0","eventSource":"tarvod","fleetSubject":"x"}}})";
  std::string why;
  const std::optional<plist::Dictionary> event = FleetEvent("fleet.web1.ban", "fleet", data, &why);
  ASSERT_TRUE(event) << why;
  // The sender's eventSource is replaced, and only the subject's host and the subject itself are
  // put back into eventDetails.
  EXPECT_EQ(*event->findString("eventSource"), "Fleet");
  EXPECT_FALSE(event->contains("senderUID"));
  EXPECT_FALSE(event->contains("senderHost"));
  const plist::Dictionary* details = event->findDictionary("eventDetails");
  ASSERT_NE(details, nullptr);
  EXPECT_EQ(*details->findString("senderHost"), "web1");
  EXPECT_EQ(*details->findString("fleetSubject"), "fleet.web1.ban");
  EXPECT_EQ(*details->findString("clientIP"), "192.0.2.1");
  EXPECT_FALSE(details->contains("senderGID"));
  EXPECT_FALSE(details->contains("eventSource"));
}

TEST(FleetEvent, RefusesAHostOtherThanTheSubjectsAndSubjectsOutsideThePrefix) {
  const std::string data = R"({"version":1,"host":"web1","time":1,"event":{"eventType":"ban"}})";
  // fleetx.web1.ban shows that the prefix must be followed by a dot, not merely begin the subject.
  // fleet.web1 has a host token but nothing after it.
  const std::pair<std::string, std::string> cases[] = {
      {"fleet.db9.ban", "says it comes from web1 but was published under db9"},
      {"other.web1.ban", "outside the fleet's prefix"},
      {"fleetx.web1.ban", "outside the fleet's prefix"},
      {"fleet.web1", "names no host"},
  };
  for (const auto& [subject, expected] : cases) {
    std::string why;
    EXPECT_FALSE(FleetEvent(subject, "fleet", data, &why)) << subject;
    EXPECT_NE(why.find(expected), std::string::npos) << why;
  }
  std::string why;
  // An eventDetails that is a string rather than an object is refused.
  EXPECT_FALSE(FleetEvent("fleet.web1.ban", "fleet",
                          R"({"version":1,"host":"web1","time":1,"event":{"eventType":"ban",
                          "eventDetails":"x"}})",
                          &why));
}

// A rule trusts senderHost because only the fleet source makes events named "Fleet".
TEST(FleetEvent, NoLocalSenderButRootMayClaimTheFleetsEventSource) {
  // The first event claims the source at the top level; the second claims it inside eventDetails,
  // in different letter case, along with a senderHost.
  const plist::Dictionary claims[] = {
      {{"eventType", plist::Value("ban")}, {"eventSource", plist::Value("Fleet")}},
      {{"eventType", plist::Value("ban")},
       {"eventDetails", plist::Value(plist::Dictionary{{"eventSource", plist::Value("fLEET")},
                                                       {"senderHost", plist::Value("web1")}})}},
  };
  for (const plist::Dictionary& event : claims) {
    // Both claims are expected to be refused for uid 1000 and admitted for uid 0, so the
    // mixed-case fLEET counts as a claim too.
    EXPECT_FALSE(AdmitsSourceClaim(event, 1000)) << plist::Describe(event);
    EXPECT_TRUE(AdmitsSourceClaim(event, 0)) << plist::Describe(event);
  }
}

}  // namespace
}  // namespace tarvod
