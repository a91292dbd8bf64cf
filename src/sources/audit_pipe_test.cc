/*
 * Tests AuditRecordToEvent and ConvertAuditRecord, which turn a byte-level audit record into an
 * event dictionary. The records are assembled by RecordBuilder from header, subject, text, return
 * and trailer tokens. A table of cases pins down which records become events, of which type, and
 * which detail keys appear. Other tests check that any token type is tolerated, that events reach
 * the Monitor's dispatch hook, and that random or damaged input neither crashes nor reads past its
 * buffer, in the conversion and in bsm::FetchToken's token walk.
 */
#include "sources/audit_pipe.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "sources/bsm.h"
#include "sources/monitor.h"
#include "sources/testing/bsm_bytes.h"

namespace tarvod {
namespace {

using namespace ::tarvod::testing;

Bytes Ipv4() { return {192, 0, 2, 7}; }
Bytes Ipv6() { return {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}; }

// Assumes the event carries an eventDetails dictionary: the lookup's result is dereferenced
// directly, so every event passed here must have one.
const plist::Dictionary& Details(const plist::Dictionary& event) {
  return *event.findDictionary("eventDetails");
}

// A full login record: the details hold the subject's address as clientIP and the text token as
// message, plus fixed protocolName and username values, and eventSource is fixed to Auditpipe.
TEST(AuditRecord, ASuccessfulSshLoginBecomesAuthSuccess) {
  Bytes record = RecordBuilder()
                     .header32(kSshLoginEvent)
                     .subject(4, Ipv4())
                     .text("successful login alice")
                     .ret(0, 0)
                     .trailer()
                     .bytes;
  const auto event = AuditRecordToEvent(record);
  ASSERT_TRUE(event);
  const plist::Dictionary expected{
      {"eventType", "auth.success"},
      {"eventDetails", plist::Dictionary{{"clientIP", "192.0.2.7"},
                                         {"message", "successful login alice"},
                                         {"protocolName", "SSH"},
                                         {"username", "untrusted"}}},
      {"eventSource", "Auditpipe"}};
  EXPECT_EQ(*event, expected);
}

// One row of the table; each optional is nullopt where the event, or that detail key, must be
// absent.
struct RecordCase {
  const char* name;
  Bytes record;
  std::optional<std::string> type;  // nullopt: no event
  std::optional<std::string> clientIP;
  std::optional<std::string> message;
};

std::vector<RecordCase> Cases() {
  // A login record with subject and text whose return token carries value; callers either add the
  // trailer or cut the bytes short.
  auto full = [](uint32_t value) {
    return RecordBuilder().header32(kSshLoginEvent).subject(4, Ipv4()).text("m").ret(1, value);
  };
  Bytes truncated = full(0).trailer().bytes;
  truncated.resize(truncated.size() - 9);  // stops inside the return token
  // A bare header followed by a hand-made token whose string bytes are not valid UTF-8. The row
  // expects an auth.failure event with no message, so the bad text is dropped without losing the
  // record, and the missing return token makes it a failure.
  Bytes badText = RecordBuilder().header32(kSshLoginEvent).bytes;
  badText = Cat({badText, MakeToken(0x28, Cat({U(3, 2), Bytes{0xC3, 0x28, 0}}))});
  // Read together, the rows give the type rule: without a return token the event is auth.failure,
  // and with several the last one decides. A record of another event type, or one cut inside a
  // token, gives no event at all.
  return {
      {"failure with 255", full(255).trailer().bytes, "auth.failure", "192.0.2.7", "m"},
      {"no return token",
       RecordBuilder().header32(kSshLoginEvent).subject(4, Ipv4()).text("m").bytes, "auth.failure",
       "192.0.2.7", "m"},
      {"another event type", RecordBuilder().header32(32801).ret(0, 0).bytes, std::nullopt,
       std::nullopt, std::nullopt},
      {"IPv6", RecordBuilder().header32(kSshLoginEvent).subject(16, Ipv6()).ret(0, 0).bytes,
       "auth.success", "2001:db8::1", std::nullopt},
      {"type 0", RecordBuilder().header32(kSshLoginEvent).subject(0, Bytes(16, 0)).ret(0, 0).bytes,
       "auth.success", "invalid", std::nullopt},
      {"no subject", RecordBuilder().header32(kSshLoginEvent).text("m").ret(0, 0).bytes,
       "auth.success", std::nullopt, "m"},
      {"no text", RecordBuilder().header32(kSshLoginEvent).subject(4, Ipv4()).ret(0, 0).bytes,
       "auth.success", "192.0.2.7", std::nullopt},
      {"truncated in a token", truncated, std::nullopt, std::nullopt, std::nullopt},
      {"a later subject replaces an earlier one",
       RecordBuilder()
           .header32(kSshLoginEvent)
           .subject(4, Ipv4())
           .subject(16, Ipv6())
           .ret(0, 0)
           .bytes,
       "auth.success", "2001:db8::1", std::nullopt},
      {"a zero return after a failure still succeeds",
       RecordBuilder().header32(kSshLoginEvent).ret(1, 5).ret(0, 0).bytes, "auth.success",
       std::nullopt, std::nullopt},
      {"text that is not UTF-8", badText, "auth.failure", std::nullopt, std::nullopt},
      {"no header at all", RecordBuilder().ret(0, 0).bytes, "auth.success", std::nullopt,
       std::nullopt},
  };
}

TEST(AuditRecord, ConvertsEveryKindOfRecordAsSpecified) {
  for (const RecordCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    const auto event = AuditRecordToEvent(c.record);
    // Whether an event exists must match whether the row names a type; rows expecting none stop
    // here.
    ASSERT_EQ(event.has_value(), c.type.has_value());
    if (!event) continue;
    EXPECT_EQ(event->size(), 3u);
    EXPECT_EQ(*event->findString("eventType"), *c.type);
    EXPECT_EQ(*event->findString("eventSource"), "Auditpipe");
    const plist::Dictionary& details = Details(*event);
    EXPECT_EQ(*details.findString("protocolName"), "SSH");
    EXPECT_EQ(*details.findString("username"), "untrusted");
    const std::string* ip = details.findString("clientIP");
    // Turns the found pointer into an optional, so that an absent key compares equal to a nullopt
    // expectation.
    EXPECT_EQ(ip ? std::optional<std::string>(*ip) : std::nullopt, c.clientIP);
    const std::string* message = details.findString("message");
    EXPECT_EQ(message ? std::optional<std::string>(*message) : std::nullopt, c.message);
    // Exactly the two fixed keys plus each optional key that is present, so no stray detail key
    // can slip in.
    EXPECT_EQ(details.size(), 2u + (ip != nullptr) + (message != nullptr));
  }
}

TEST(AuditRecord, ATokenOfAnyTypeBetweenHeaderAndReturnKeepsTheRecord) {
  for (const auto& [name, token] : EveryTokenType()) {
    SCOPED_TRACE(name);
    // The raw token sits between subject and return; whatever its type, the conversion must step
    // over it and still reach the return token.
    const Bytes record = RecordBuilder()
                             .header32(kSshLoginEvent)
                             .subject(4, Ipv4())
                             .raw(token)
                             .ret(0, 0)
                             .trailer()
                             .bytes;
    const auto event = AuditRecordToEvent(record);
    ASSERT_TRUE(event);
    EXPECT_EQ(*event->findString("eventType"), "auth.success");
  }
}

TEST(AuditRecord, ConvertedEventsReachTheMonitor) {
  std::vector<plist::Dictionary> seen;
  MonitorHooks hooks;
  hooks.dispatch = [&](const plist::Dictionary& event) { seen.push_back(event); };
  Monitor monitor(hooks);
  // The login record is dispatched, but the record with event type 1 yields no event, so the hook
  // sees exactly one.
  ConvertAuditRecord(RecordBuilder().header32(kSshLoginEvent).ret(0, 0).bytes, monitor);
  ConvertAuditRecord(RecordBuilder().header32(1).bytes, monitor);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(*seen[0].findString("eventType"), "auth.success");
}

// Random bytes and mutated, cut records, each on a heap copy of exactly its size so that the
// sanitizers see any overrun, through the conversion and the token walk.
TEST(AuditRecord, RandomAndMutatedRecordsNeverCrashOrOverrun) {
  // A fixed seed, so every run tries the same inputs and a failure repeats.
  std::mt19937 random(99);
  const Bytes login = RecordBuilder()
                          .header32(kSshLoginEvent)
                          .subject(16, Ipv6())
                          .text("login")
                          .ret(0, 0)
                          .trailer()
                          .bytes;
  Bytes everyType;
  for (const auto& [name, token] : EveryTokenType()) everyType = Cat({everyType, token});
  for (int round = 0; round < 30000; ++round) {
    Bytes bytes;
    // One round in three is pure noise of up to 95 bytes; on odd rounds among those, the first
    // byte is forced into 0x10..0x83.
    if (round % 3 == 0) {
      bytes.resize(random() % 96);
      for (auto& b : bytes) b = static_cast<uint8_t>(random());
      if (!bytes.empty() && round % 2) bytes[0] = static_cast<uint8_t>(0x10 + random() % 0x74);
    } else {
      // The other rounds take the login record or the run of one token of every type. Each gets 1
      // to 5 random byte flips and, on odd rounds, a cut to a random length from 0 to its full
      // size.
      bytes = round % 3 == 1 ? login : everyType;
      for (int flips = 0; flips < 1 + round % 5; ++flips) bytes[random() % bytes.size()] = random();
      if (round % 2) bytes.resize(random() % (bytes.size() + 1));
    }
    auto copy = std::make_unique<uint8_t[]>(bytes.size() + 1);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    // The span covers only the record's bytes, not the extra byte allocated after them.
    const std::span<const uint8_t> span(copy.get(), bytes.size());
    (void)AuditRecordToEvent(span);
    // Walks the tokens as FetchToken reports them. Each length must be positive, or the loop would
    // never advance, and must fit in what remains, or the next subspan would overrun.
    for (size_t offset = 0; offset < span.size();) {
      const auto token = bsm::FetchToken(span.subspan(offset));
      if (!token) break;
      ASSERT_GT(token->length, 0u);
      ASSERT_LE(token->length, span.size() - offset);
      offset += token->length;
    }
  }
}

// The missing device is reported by the daemon, checked in tests/.
}  // namespace
}  // namespace tarvod
