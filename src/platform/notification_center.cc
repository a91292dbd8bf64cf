/*
 * Carries notifications, each a name, an object and optional property-list user information, as
 * D-Bus signals on the system bus in both directions. Posts may come from any thread. They are
 * queued under mPostLock and counted against a bound until the bus has written them, and they are
 * sent on the main loop after an eventfd wakes it. Received signals pass a filter and are read
 * with limits on nesting and size. Each then waits until the bus reports the sending connection's
 * user and process, and is delivered in arrival order to the observers of its object. A lost
 * connection is dropped on a later loop turn and made again with doubling delays, and suspend and
 * resume keep every notification coming through a hold match while observations are replaced.
 */
#include "platform/notification_center.h"

#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/diagnostic_log.h"
#include "platform/main_loop.h"

namespace tarvod {
namespace {

// Used when DBUS_SYSTEM_BUS_ADDRESS is unset or empty.
constexpr const char* kDefaultSystemBus = "unix:path=/run/dbus/system_bus_socket";
// How long SendNotification waits for the bus to take its signal.
constexpr double kConnectSeconds = 5.0;

// sd-bus reports errors as negative errno values, and either sign gives the same text: -ENOENT and
// ENOENT both give the text of ENOENT.
std::string BusErrorText(int error) { return std::strerror(error < 0 ? -error : error); }

// A client connection to the system bus that accepts no descriptors: a sender cannot make
// the daemon hold open files.
Result<sd_bus*> OpenSystemBus(const char* description) {
  // An address from the environment takes precedence over the built-in one.
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') address = kDefaultSystemBus;
  sd_bus* bus = nullptr;
  // Each step runs only if all the steps before it succeeded, so r keeps the first error code.
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, address);
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_negotiate_fds(bus, 0);
  if (r >= 0) r = sd_bus_set_description(bus, description);
  if (r >= 0) r = sd_bus_start(bus);
  // A failure frees the half-built bus and returns the positive errno, with the address in the
  // text.
  if (r < 0) {
    sd_bus_unref(bus);
    return Status::Error(
        -r, std::string("connect to the system bus at ") + address + ": " + BusErrorText(r));
  }
  return bus;
}

// Processes the connection until everything queued is written, for at most seconds.
bool FlushBus(sd_bus* bus, double seconds) {
  // Alternates processing and waiting. Processing repeats while it does work, and the function
  // returns true once the connection is ready and nothing is queued for writing. Otherwise it
  // waits only for the time left, so a 5 s limit is never exceeded in total. A processing or wait
  // error returns false.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    const int processed = sd_bus_process(bus, nullptr);
    if (processed < 0) return false;
    if (processed > 0) continue;
    uint64_t queued = 0;
    if (sd_bus_is_ready(bus) > 0 && sd_bus_get_n_queued_write(bus, &queued) >= 0 && queued == 0) {
      return true;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    // The time left in microseconds, as sd_bus_wait expects: 1.5 s left is 1,500,000.
    if (sd_bus_wait(bus, static_cast<uint64_t>(
                             std::chrono::duration_cast<std::chrono::microseconds>(left).count())) <
        0) {
      return false;
    }
  }
}

// ---- Property-list values to D-Bus values ----

const char* SignatureOf(const plist::Value& value) {
  // The D-Bus type each value kind is sent as. A date is a struct of one double holding its
  // seconds since 2001, and arrays and dictionaries hold variants so that mixed values fit.
  switch (value.kind()) {
    case plist::Value::Kind::kString:
      return "s";
    case plist::Value::Kind::kInteger:
      return "x";
    case plist::Value::Kind::kReal:
      return "d";
    case plist::Value::Kind::kBoolean:
      return "b";
    case plist::Value::Kind::kDate:
      return "(d)";
    case plist::Value::Kind::kData:
      return "ay";
    case plist::Value::Kind::kArray:
      return "av";
    case plist::Value::Kind::kDictionary:
      return "a{sv}";
  }
  // Reached only for a kind outside the enumeration.
  return "s";
}

int AppendDictionary(sd_bus_message* m, const plist::Dictionary& dictionary);

// Wraps the value in a variant of its own signature, and containers recurse: an array of
// dictionaries becomes av, each variant holding an a{sv}. The first error is returned as its
// negative code and stops further appending.
int AppendVariant(sd_bus_message* m, const plist::Value& value) {
  const char* signature = SignatureOf(value);
  int r = sd_bus_message_open_container(m, 'v', signature);
  if (r < 0) return r;
  switch (value.kind()) {
    case plist::Value::Kind::kString:
      r = sd_bus_message_append_basic(m, 's', value.string().c_str());
      break;
    case plist::Value::Kind::kInteger: {
      const int64_t integer = value.integer();
      r = sd_bus_message_append_basic(m, 'x', &integer);
      break;
    }
    case plist::Value::Kind::kReal: {
      const double real = value.real();
      r = sd_bus_message_append_basic(m, 'd', &real);
      break;
    }
    case plist::Value::Kind::kBoolean: {
      // D-Bus booleans are 32-bit integers holding 0 or 1.
      const int boolean = value.boolean() ? 1 : 0;
      r = sd_bus_message_append_basic(m, 'b', &boolean);
      break;
    }
    case plist::Value::Kind::kDate:
      r = sd_bus_message_append(m, "(d)", value.date().secondsSince2001);
      break;
    case plist::Value::Kind::kData:
      r = sd_bus_message_append_array(m, 'y', value.data().data(), value.data().size());
      break;
    case plist::Value::Kind::kArray:
      r = sd_bus_message_open_container(m, 'a', "v");
      // After the first error the remaining elements are skipped, and that error is returned at
      // the end.
      for (const plist::Value& element : value.array()) {
        if (r >= 0) r = AppendVariant(m, element);
      }
      if (r >= 0) r = sd_bus_message_close_container(m);
      break;
    case plist::Value::Kind::kDictionary:
      r = AppendDictionary(m, value.dictionary());
      break;
  }
  if (r < 0) return r;
  return sd_bus_message_close_container(m);
}

// Each key and value becomes one {sv} entry; after a failing step the remaining entries are
// skipped and that step's error is returned.
int AppendDictionary(sd_bus_message* m, const plist::Dictionary& dictionary) {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  for (const auto& [key, value] : dictionary) {
    if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append_basic(m, 's', key.c_str());
    if (r >= 0) r = AppendVariant(m, value);
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r < 0) return r;
  return sd_bus_message_close_container(m);
}

// Builds the signal with the name and object as two strings, plus the user information as a third
// a{sv} argument only when it is present; ReadNotification tells the two forms apart by exactly
// this. The message is released either way, and the result says only whether sending succeeded.
Status SendOn(sd_bus* bus, const Notification& notification) {
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_signal(bus, &m, kNotificationPath, kNotificationInterface,
                                    kNotificationMember);
  if (r >= 0)
    r = sd_bus_message_append(m, "ss", notification.name.c_str(), notification.object.c_str());
  if (r >= 0 && notification.userInfo) r = AppendDictionary(m, *notification.userInfo);
  if (r >= 0) r = sd_bus_send(bus, m, nullptr);
  sd_bus_message_unref(m);
  if (r < 0) return Status::Error(-r, "post " + notification.name + ": " + BusErrorText(r));
  return Status::Ok();
}

// ---- D-Bus values to property-list values, bounded ----

class Reader {
 public:
  // Reads D-Bus values into property-list values while charging a byte budget and counting
  // container depth, so that a sender cannot make the daemon build an unbounded or deeply nested
  // value. The first failure sets error(), and later failures leave it unchanged.
  explicit Reader(sd_bus_message* m) : mMessage(m) {}
  const std::string& error() const { return mError; }

  // contents is the array's element signature, such as "{sv}". Only string-like keys (s, o, g) are
  // accepted, so that every key can be read as text.
  std::optional<plist::Dictionary> dictionary(const char* contents, int depth) {
    if (!enter(depth)) return std::nullopt;
    if (contents[1] != 's' && contents[1] != 'o' && contents[1] != 'g') {
      return fail(std::string("a dictionary with keys of type ") + contents[1]);
    }
    // Stripping the braces gives the entry signature: "{sv}" gives "sv", and "{sai}" gives "sai".
    const std::string entry(contents + 1, std::strlen(contents) - 2);  // "{sv}" -> "sv"
    if (sd_bus_message_enter_container(mMessage, 'a', contents) <= 0) return fail("bad array");
    std::vector<plist::Dictionary::Entry> entries;
    for (;;) {
      // 0 means the array has no more entries.
      const int r = sd_bus_message_enter_container(mMessage, 'e', entry.c_str());
      if (r < 0) return fail("bad dictionary entry");
      if (r == 0) break;
      const char* key = nullptr;
      // Each key costs 8 bytes plus its length, so "name" costs 12.
      if (sd_bus_message_read_basic(mMessage, contents[1], &key) <= 0 || !charge(key)) {
        return fail(mError.empty() ? "bad dictionary key" : mError);
      }
      std::optional<plist::Value> value = read(depth + 1);
      if (!value) return std::nullopt;
      entries.emplace_back(key, std::move(*value));
      if (sd_bus_message_exit_container(mMessage) < 0) return fail("bad dictionary entry");
    }
    if (sd_bus_message_exit_container(mMessage) < 0) return fail("bad array");
    return plist::Dictionary::FromEntries(std::move(entries));
  }

 private:
  std::optional<plist::Value> read(int depth) {
    char type = 0;
    const char* contents = nullptr;
    // Peeking does not consume the value; the reads below do. Every value costs 8 bytes before its
    // content is charged.
    if (sd_bus_message_peek_type(mMessage, &type, &contents) <= 0) return fail("missing value");
    if (!charge(nullptr)) return std::nullopt;
    switch (type) {
      case 'y':
        return integer<uint8_t>(type);
      case 'n':
        return integer<int16_t>(type);
      case 'q':
        return integer<uint16_t>(type);
      case 'i':
        return integer<int32_t>(type);
      case 'u':
        return integer<uint32_t>(type);
      case 'x':
        return integer<int64_t>(type);
      // Unsigned 64-bit values above the int64 range become reals, so 2^63 becomes
      // 9.223372036854775808e18 and may lose precision; smaller values stay integers.
      case 't': {
        uint64_t value = 0;
        if (sd_bus_message_read_basic(mMessage, type, &value) <= 0) return fail("bad number");
        if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          return plist::Value::Real(static_cast<double>(value));
        }
        return plist::Value::Integer(static_cast<int64_t>(value));
      }
      case 'd': {
        double value = 0;
        if (sd_bus_message_read_basic(mMessage, type, &value) <= 0) return fail("bad number");
        return plist::Value::Real(value);
      }
      case 'b': {
        int value = 0;
        if (sd_bus_message_read_basic(mMessage, type, &value) <= 0) return fail("bad boolean");
        return plist::Value::Boolean(value != 0);
      }
      case 's':
      case 'o':
      case 'g': {
        const char* text = nullptr;
        if (sd_bus_message_read_basic(mMessage, type, &text) <= 0) return fail("bad string");
        // A string costs 8 more plus its length on top of the 8 charged above, so "abc" costs 19
        // in all.
        if (!charge(text)) return std::nullopt;
        return plist::Value(std::string(text));
      }
      case 'v': {
        // A variant counts as one level of nesting, and its content is read one level deeper.
        if (!enter(depth) || sd_bus_message_enter_container(mMessage, 'v', contents) <= 0) {
          return fail(mError.empty() ? "bad variant" : mError);
        }
        std::optional<plist::Value> value = read(depth + 1);
        if (!value) return std::nullopt;
        if (sd_bus_message_exit_container(mMessage) < 0) return fail("bad variant");
        return value;
      }
      case 'a':
        // A byte array becomes data and is charged 8 more plus its size.
        if (contents[0] == 'y') {
          const void* bytes = nullptr;
          size_t size = 0;
          if (sd_bus_message_read_array(mMessage, 'y', &bytes, &size) < 0) return fail("bad data");
          if (!charge(nullptr, size)) return std::nullopt;
          const auto* begin = static_cast<const uint8_t*>(bytes);
          return plist::Value::FromData(plist::Data(begin, begin + size));
        }
        // An array of dictionary entries becomes a dictionary; the dictionary reader checks the
        // depth itself.
        if (contents[0] == '{') {
          std::optional<plist::Dictionary> dictionary = this->dictionary(contents, depth);
          if (!dictionary) return std::nullopt;
          return plist::Value(std::move(*dictionary));
        }
        return sequence('a', contents, depth);
      case 'r':
        // A struct of one double is read as a date, mirroring how dates are sent.
        if (std::strcmp(contents, "d") == 0) {
          double seconds = 0;
          if (sd_bus_message_read(mMessage, "(d)", &seconds) <= 0) return fail("bad date");
          return plist::Value::FromDate(plist::Date{seconds});
        }
        return sequence('r', contents, depth);
      default:
        // Any other type, such as a file descriptor, refuses the whole message.
        return fail(std::string("a value of type ") + type);
    }
  }

  // An array, or a struct other than a date: an array of its members.
  std::optional<plist::Value> sequence(char type, const char* contents, int depth) {
    // Reads members until the container ends, each one level deeper than the container.
    if (!enter(depth) || sd_bus_message_enter_container(mMessage, type, contents) <= 0) {
      return fail(mError.empty() ? "bad container" : mError);
    }
    plist::Array array;
    while (sd_bus_message_at_end(mMessage, 0) == 0) {
      std::optional<plist::Value> value = read(depth + 1);
      if (!value) return std::nullopt;
      array.push_back(std::move(*value));
    }
    if (sd_bus_message_exit_container(mMessage) < 0) return fail("bad container");
    return plist::Value(std::move(array));
  }

  template <typename T>
  std::optional<plist::Value> integer(char type) {
    T value{};
    // Narrower integer types are read at their own width and then widened, so a uint32 of
    // 4,000,000,000 stays exact in int64.
    if (sd_bus_message_read_basic(mMessage, type, &value) <= 0) return fail("bad number");
    return plist::Value::Integer(static_cast<int64_t>(value));
  }

  // Containers may be entered at depths 0 to kMaxNotificationDepth - 1; the top-level user
  // information dictionary is at depth 0.
  bool enter(int depth) {
    if (depth < kMaxNotificationDepth) return true;
    fail("nested deeper than " + std::to_string(kMaxNotificationDepth) + " containers");
    return false;
  }

  // Adds 8 bytes per item plus any text length or byte count. The total accumulates over the whole
  // message and fails once it exceeds kMaxNotificationBytes.
  bool charge(const char* text, size_t bytes = 0) {
    mBytes += 8 + bytes + (text ? std::strlen(text) : 0);
    if (mBytes <= kMaxNotificationBytes) return true;
    fail("larger than " + std::to_string(kMaxNotificationBytes) + " bytes");
    return false;
  }

  // Returns nullopt_t so that each reading method can return it as its own optional type.
  std::nullopt_t fail(std::string why) {
    if (mError.empty()) mError = std::move(why);
    return std::nullopt;
  }

  sd_bus_message* mMessage;
  size_t mBytes = 0;
  std::string mError;
};

}  // namespace

// Accepts only the two argument forms SendOn produces, (ss) and (ssa{sv}); anything else is
// refused with EBADMSG before any value is read.
Result<Notification> ReadNotification(sd_bus_message* m) {
  const char* signature = sd_bus_message_get_signature(m, 1);
  const bool withUserInfo = signature && std::strcmp(signature, "ssa{sv}") == 0;
  if (!withUserInfo && !(signature && std::strcmp(signature, "ss") == 0)) {
    return Status::Error(
        EBADMSG, std::string("arguments (") + (signature ? signature : "") + ") are not (ssa{sv})");
  }
  const char* name = nullptr;
  const char* object = nullptr;
  if (sd_bus_message_read(m, "ss", &name, &object) <= 0) {
    return Status::Error(EBADMSG, "unreadable name and object");
  }
  Notification notification{name, object, std::nullopt};
  if (withUserInfo) {
    Reader reader(m);
    // Each message gets a fresh Reader, so the byte budget starts at zero and the depth at 0.
    notification.userInfo = reader.dictionary("{sv}", 0);
    if (!notification.userInfo) return Status::Error(EBADMSG, "user information " + reader.error());
  }
  return notification;
}

namespace {

constexpr const char* kBusService = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kNameHasNoOwner = "org.freedesktop.DBus.Error.NameHasNoOwner";
constexpr const char* kSenderLeft = "the sender left the bus before its credentials were read";

// Selects the notification signals by path, interface and member. With an object it also requires
// the second argument (arg1) to equal that object; without one it matches every notification, as
// the hold match needs.
std::string MatchRule(const std::string* object) {
  std::string rule = std::string("type='signal',path='") + kNotificationPath + "',interface='" +
                     kNotificationInterface + "',member='" + kNotificationMember + "'";
  if (object) rule += ",arg1='" + *object + "'";
  return rule;
}

// Match rules only tell the bus what to send; the center's filter handles every message, so
// that what arrives is judged by the observations in place when it is processed, never by
// when a rule was confirmed.
int IgnoreMatched(sd_bus_message*, void*, sd_bus_error*) { return 0; }

// Match rules added while suspended (a reload) do not wait for the bus: a synchronous call
// would read everything the bus sends meanwhile into the connection's own queue, unbounded,
// and block the main thread. The bus applies a connection's requests in the order sent, so a
// rule added before another is removed is in place before the removal takes effect.
int MatchInstalled(sd_bus_message* reply, void*, sd_bus_error*) {
  // Only an error reply is logged; the observation stays in the map either way.
  if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
    LogMessage(0, "NotificationCenter: the bus refused a match rule: %s",
               error->message ? error->message : error->name);
  }
  return 0;
}

// Adds the rule without waiting for the bus's reply; MatchInstalled reports a refusal later.
int AddMatch(sd_bus* bus, sd_bus_slot** slot, const std::string& rule) {
  return sd_bus_add_match_async(bus, slot, rule.c_str(), IgnoreMatched, MatchInstalled, nullptr);
}

// The effective group ID of a process, from /proc; nullopt when it is gone.
std::optional<uint32_t> EffectiveGroupOf(uint32_t pid) {
  // Reads the Gid line of /proc/<pid>/status, whose second field is the effective group ID:
  // "Gid:\t100\t200\t200\t200" gives 200. Returns nullopt when the file cannot be opened or has no
  // such line.
  FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "re");
  if (status == nullptr) return std::nullopt;
  std::optional<uint32_t> gid;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    unsigned real = 0;
    unsigned effective = 0;
    if (std::sscanf(line, "Gid:\t%u\t%u", &real, &effective) == 2) {
      gid = effective;
      break;
    }
  }
  std::fclose(status);
  return gid;
}

// UnixUserID and ProcessID of a GetConnectionCredentials reply.
bool ReadCredentials(sd_bus_message* m, uint32_t* uid, uint32_t* pid) {
  // Walks the dictionary, reading the two wanted keys as variants of uint32 and skipping every
  // other key; the result is true only when both were read.
  bool haveUid = false;
  bool havePid = false;
  if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return false;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read_basic(m, 's', &key) <= 0) return false;
    if (std::strcmp(key, "UnixUserID") == 0) {
      haveUid = sd_bus_message_read(m, "v", "u", uid) > 0;
    } else if (std::strcmp(key, "ProcessID") == 0) {
      havePid = sd_bus_message_read(m, "v", "u", pid) > 0;
    } else if (sd_bus_message_skip(m, "v") < 0) {
      return false;
    }
    if (sd_bus_message_exit_container(m) < 0) return false;
  }
  return haveUid && havePid;
}

// Outside post and its lock, the members are used from the main loop's callbacks. mPostLock guards
// only the post queue and its counters, which post shares with the loop.
class BusNotificationCenter final : public NotificationCenter {
 public:
  // The descriptor exists before any thread can post.
  explicit BusNotificationCenter(NotificationLimits limits)
      : mLimits(limits), mPostFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  // Drops the bus before the event sources and the loop reference it was attached to.
  ~BusNotificationCenter() override {
    dropBus();
    sd_event_source_disable_unref(mRetrySource);
    sd_event_source_disable_unref(mDropSource);
    sd_event_source_disable_unref(mWrittenSource);
    sd_event_source_disable_unref(mPostSource);
    if (mPostFd >= 0) close(mPostFd);
    sd_event_unref(mEvent);
  }
  BusNotificationCenter(const BusNotificationCenter&) = delete;
  BusNotificationCenter& operator=(const BusNotificationCenter&) = delete;

  // Can be called again: each source is added once and a connected bus is kept. When connecting
  // fails a retry is scheduled, yet the failure is still returned to the caller.
  Status attach(MainLoop& loop) override {
    if (!loop.event()) return Status::Error(ENXIO, "no main loop");
    // Keeps its own reference to the loop's event, released in the destructor.
    if (!mEvent) mEvent = sd_event_ref(loop.event());
    if (!mPostSource &&
        (mPostFd < 0 || sd_event_add_io(mEvent, &mPostSource, mPostFd, EPOLLIN,
                                        &BusNotificationCenter::OnPosts, this) < 0)) {
      return Status::Error(EBADF, "no descriptor for posts");
    }
    if (!mWrittenSource) {
      // After every turn of the loop that did something (the bus writing, among others):
      // posts that the bus has written no longer count against the bound.
      if (sd_event_add_post(mEvent, &mWrittenSource, &BusNotificationCenter::OnTurn, this) < 0) {
        return Status::Error(ENOMEM, "no event source for posts");
      }
      // Starts off; written() turns it on only while posts sit in the bus's write queue.
      sd_event_source_set_enabled(mWrittenSource, SD_EVENT_OFF);
    }
    if (mBus) return Status::Ok();
    const Status connected = connect();
    if (!connected.ok() && !mRetrySource) scheduleReconnect(mLimits.firstReconnectSeconds);
    return connected;
  }

  // The first observer of an object creates its match rule, at once when connected or with the
  // next connection otherwise. A later call by the same owner replaces its callback instead of
  // adding a second one.
  Status addObserver(const void* owner, const std::string& object, Observer observer) override {
    auto found = mObservations.find(object);
    if (found == mObservations.end()) {
      // A match rule quotes its values with apostrophes and cannot carry one or a backslash.
      if (object.find_first_of("'\\") != std::string::npos) {
        return Status::Error(EINVAL, "an object with an apostrophe or backslash");
      }
      Observation observation;
      if (mBus) {
        // A refused rule leaves no observation behind, so a retry by the caller starts afresh.
        const int r = observe(&observation.slot, MatchRule(&object));
        if (r < 0) return Status::Error(-r, "add match: " + BusErrorText(r));
      }
      found = mObservations.emplace(object, std::move(observation)).first;
    }
    for (auto& [existing, callback] : found->second.observers) {
      if (existing == owner) {
        callback = std::move(observer);
        return Status::Ok();
      }
    }
    found->second.observers.emplace_back(owner, std::move(observer));
    return Status::Ok();
  }

  // Removes every callback of owner for object; the match rule goes only with the last observer.
  void removeObserver(const void* owner, const std::string& object) override {
    auto found = mObservations.find(object);
    if (found == mObservations.end()) return;
    std::erase_if(found->second.observers, [owner](const auto& o) { return o.first == owner; });
    if (!found->second.observers.empty()) return;
    // Releasing the slot removes the match rule from the bus.
    sd_bus_slot_unref(found->second.slot);
    mObservations.erase(found);
  }

  // May be called from any thread. The bound counts both the posts queued here and those the bus
  // has not yet written, and a post that would exceed either limit is refused with ENOBUFS.
  Status post(Notification notification) override {
    const size_t bytes = NotificationBytes(notification);
    {
      std::lock_guard<std::mutex> lock(mPostLock);
      // With a count bound of 100, for example, a post arriving while 100 are outstanding is
      // refused, however small it is.
      if (mPostCount >= mLimits.postCount || mPostBytes + bytes > mLimits.postBytes) {
        // One text whatever the sizes, so that the error log counts the repeats of a flood.
        return Status::Error(ENOBUFS, "the posts waiting for the bus are at their bound of " +
                                          std::to_string(mLimits.postCount) + " or " +
                                          std::to_string(mLimits.postBytes) + " bytes");
      }
      ++mPostCount;
      mPostBytes += bytes;
      mPosts.push_back({std::move(notification), bytes});
    }
    // Each post adds one to the eventfd, and OnPosts reads them all at once. Before attach nothing
    // watches the descriptor, and the posts wait in the queue.
    if (mPostFd >= 0) {
      const uint64_t one = 1;
      (void)!write(mPostFd, &one, sizeof one);
    }
    return Status::Ok();
  }

  // Stops delivery and, when connected, adds the hold match so that the bus keeps sending every
  // notification while observations change. A repeated call does nothing.
  void suspend() override {
    if (mSuspended) return;
    mSuspended = true;
    addHoldMatch();
  }

  // Delivers what was received meanwhile to the observations now in place, then drops the hold
  // match.
  void resume() override {
    if (!mSuspended) return;
    mSuspended = false;
    deliverReady();
    // What the bus sent for the hold match and is still unread finds the observations now in
    // place, or nothing.
    mHoldSlot = sd_bus_slot_unref(mHoldSlot);
  }

  // Sends what is queued, processes the bus until everything is written or seconds have passed,
  // then releases the written posts from the bound.
  void flush(double seconds) override {
    sendPosts();
    if (mBus) FlushBus(mBus, seconds);
    written();
  }

 private:
  // The match slot for one object, null while there is no connection, and its observers in the
  // order they were added.
  struct Observation {
    sd_bus_slot* slot = nullptr;
    std::vector<std::pair<const void*, Observer>> observers;
  };
  // A sending connection: its credentials once the bus told them, and how many received
  // notifications wait for or use them.
  struct Sender {
    // kAsking until the credentials reply arrives; for kUnknown, why is logged when the sender's
    // notifications are refused.
    enum class State { kAsking, kKnown, kUnknown } state = State::kAsking;
    SenderCredentials credentials;
    std::string why;  // kUnknown
    // How many entries of mReceived come from this sender; the sender is forgotten when this
    // reaches zero.
    size_t waiting = 0;
  };
  // A notification waiting for its sender's credentials, with the size charged to the held bound.
  struct Received {
    Notification notification;
    std::string sender;
    size_t bytes = 0;
  };
  struct Post {
    Notification notification;
    size_t bytes = 0;
  };
  // The reply of one credentials request; a reply for an earlier connection is ignored.
  struct Request {
    BusNotificationCenter* center;
    std::string sender;
    // The value of mConnection when the request was sent.
    uint64_t connection;
  };

  // Opens the bus, attaches it to the loop and installs the filter that sees every message, and
  // only then adds the observations' match rules again. If attaching or the filter fails, the bus
  // is dropped and an error returned.
  Status connect() {
    Result<sd_bus*> bus = OpenSystemBus("tarvod-notifications");
    if (!bus.ok()) return bus.status();
    mBus = bus.value();
    // A new generation, so replies addressed to an older connection are ignored.
    ++mConnection;
    int r = sd_bus_attach_event(mBus, mEvent, SD_EVENT_PRIORITY_NORMAL);
    if (r >= 0) r = sd_bus_add_filter(mBus, &mFilterSlot, &BusNotificationCenter::OnMessage, this);
    if (r < 0) {
      dropBus();
      return Status::Error(-r, "attach the bus to the main loop: " + BusErrorText(r));
    }
    const char* unique = nullptr;
    // The daemon's own name on the bus, used to recognise its own posts when they come back.
    if (sd_bus_get_unique_name(mBus, &unique) >= 0 && unique) mUniqueName = unique;
    // From now on reconnect logs each failed attempt.
    mWasConnected = true;
    // A suspension that began while disconnected gets its hold match now.
    if (mSuspended) addHoldMatch();
    for (auto& [object, observation] : mObservations) {
      r = observe(&observation.slot, MatchRule(&object));
      // A rule that cannot be added is logged, and the observation is kept without a slot.
      if (r < 0) {
        LogMessage(0, "NotificationCenter: cannot observe %s: %s", object.c_str(),
                   BusErrorText(r).c_str());
      }
    }
    // Posts that waited for the connection go out with the next turn of the loop.
    const uint64_t one = 1;
    (void)!write(mPostFd, &one, sizeof one);
    return Status::Ok();
  }

  // Forgets the connection and everything bound to it. Notifications still waiting for their
  // sender's credentials cannot get them any more; posts the bus had not written are lost.
  void dropBus() {
    // Every slot is released and set to null before the bus itself is closed.
    for (auto& [object, observation] : mObservations) {
      observation.slot = sd_bus_slot_unref(observation.slot);
    }
    mHoldSlot = sd_bus_slot_unref(mHoldSlot);
    mFilterSlot = sd_bus_slot_unref(mFilterSlot);
    if (mBus) {
      sd_bus_detach_event(mBus);
      mBus = sd_bus_close_unref(mBus);
    }
    // Bumping the generation makes credential replies still on their way be ignored.
    ++mConnection;
    mUniqueName.clear();
    for (auto& [name, sender] : mSenders) {
      // Their notifications are then refused at the next deliverReady instead of waiting forever.
      if (sender.state == Sender::State::kAsking) {
        sender.state = Sender::State::kUnknown;
        sender.why = "the connection to the system bus was lost before its credentials were read";
      }
    }
    if (!mInFlight.empty()) {
      LogMessage(0, "NotificationCenter: %zu posted notifications were lost with the connection",
                 mInFlight.size());
    }
    // With no bus, written() counts nothing as queued, so every in-flight post is released from
    // the bound.
    written();
  }

  // Outside a suspension an observation is in place at the bus when this returns; within one
  // the hold match stands in for it meanwhile.
  int observe(sd_bus_slot** slot, const std::string& rule) {
    // The asynchronous add returns without waiting for the bus; the synchronous one blocks until
    // the bus has confirmed the rule.
    if (mSuspended) return AddMatch(mBus, slot, rule);
    return sd_bus_add_match(mBus, slot, rule.c_str(), IgnoreMatched, nullptr);
  }

  void addHoldMatch() {
    // While observations are removed and added again, one match for every notification keeps
    // the bus sending them, so that none posted meanwhile is lost.
    if (!mBus || mHoldSlot) return;
    // One rule without an object matches every notification.
    const int r = AddMatch(mBus, &mHoldSlot, MatchRule(nullptr));
    if (r < 0) {
      LogMessage(0, "NotificationCenter: cannot hold notifications: %s", BusErrorText(r).c_str());
    }
  }

  // Remembers the delay for the next doubling and arms a one-shot timer that many seconds after
  // the loop's current time; an existing timer is moved instead of adding a second one. For
  // example, 2.5 s becomes now plus 2,500,000 µs.
  void scheduleReconnect(double seconds) {
    mRetrySeconds = seconds;
    uint64_t now = 0;
    sd_event_now(mEvent, CLOCK_MONOTONIC, &now);
    const uint64_t at = now + static_cast<uint64_t>(seconds * 1e6);
    if (mRetrySource) {
      sd_event_source_set_time(mRetrySource, at);
      sd_event_source_set_enabled(mRetrySource, SD_EVENT_ONESHOT);
    } else if (sd_event_add_time(mEvent, &mRetrySource, CLOCK_MONOTONIC, at, 0,
                                 &BusNotificationCenter::OnRetry, this) < 0) {
      LogMessage(0, "NotificationCenter: cannot schedule a reconnection to the system bus");
    }
  }

  // The one-shot timer is off once it has fired; reconnect arms it again when connecting fails.
  static int OnRetry(sd_event_source*, uint64_t, void* self) {
    static_cast<BusNotificationCenter*>(self)->reconnect();
    return 0;
  }

  // wasConnected is read before connect() sets it. Each failure doubles the delay up to
  // maxReconnectSeconds: with a first delay of 1 s and a maximum of 30 s, the attempts come 1, 2,
  // 4, 8, 16, 30, 30 s apart.
  void reconnect() {
    const bool wasConnected = mWasConnected;
    const Status connected = connect();
    if (!connected.ok()) {
      const double next = std::min(mRetrySeconds * 2, mLimits.maxReconnectSeconds);
      // A bus that was never there (attach said so once) is looked for without a line each time.
      if (wasConnected) {
        LogMessage(1, "NotificationCenter: cannot reconnect: %s; next attempt in %g seconds",
                   connected.what().c_str(), next);
      }
      scheduleReconnect(next);
      return;
    }
    LogMessage(0, "NotificationCenter: %s to the system bus; %zu objects observed again",
               wasConnected ? "reconnected" : "connected", mObservations.size());
  }

  // The bus connection closed under us (the bus daemon stopped, or dropped us). Not torn down
  // here: this runs inside the connection's own processing.
  void lost() {
    // Only one drop is scheduled, however many disconnection signals arrive before it runs.
    if (mDropSource) return;
    LogMessage(0,
               "NotificationCenter: lost the connection to the system bus; notifications are "
               "neither observed nor posted until it is back (next attempt in %g seconds)",
               mLimits.firstReconnectSeconds);
    // A deferred source runs on the loop outside the bus's processing, where the bus can be torn
    // down.
    if (sd_event_add_defer(mEvent, &mDropSource, &BusNotificationCenter::OnLost, this) < 0) {
      LogMessage(0, "NotificationCenter: cannot schedule a reconnection to the system bus");
    }
  }

  static int OnLost(sd_event_source*, void* self) {
    auto* center = static_cast<BusNotificationCenter*>(self);
    // Released first, so that a later loss can schedule a new drop.
    center->mDropSource = sd_event_source_disable_unref(center->mDropSource);
    center->dropBus();
    // Notifications whose sender was still being asked about are now refused and logged, which
    // unblocks the queue.
    center->deliverReady();
    center->scheduleReconnect(center->mLimits.firstReconnectSeconds);
    return 0;
  }

  // The filter sees every message the connection receives.
  static int OnMessage(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* center = static_cast<BusNotificationCenter*>(self);
    // The connection's own signal when the bus goes away.
    if (sd_bus_message_is_signal(m, "org.freedesktop.DBus.Local", "Disconnected") > 0) {
      center->lost();
      return 0;
    }
    const char* path = sd_bus_message_get_path(m);
    if (sd_bus_message_is_signal(m, kNotificationInterface, kNotificationMember) <= 0 ||
        path == nullptr || std::strcmp(path, kNotificationPath) != 0) {
      // Anything else, such as replies and other signals, is left unhandled so the connection's
      // other handlers still see it.
      return 0;
    }
    center->receive(m);
    return 1;  // handled: a notification that several matches fit is delivered once
  }

  // One read clears the counter however many posts were added, and one pass sends them all.
  static int OnPosts(sd_event_source*, int fd, uint32_t, void* self) {
    uint64_t count = 0;
    (void)!read(fd, &count, sizeof count);
    static_cast<BusNotificationCenter*>(self)->sendPosts();
    return 0;
  }

  // Runs after a loop turn only while enabled, that is, while posts are in flight.
  static int OnTurn(sd_event_source*, void* self) {
    static_cast<BusNotificationCenter*>(self)->written();
    return 0;
  }

  // Hands the reply to the center together with the request's sender and generation; the slot's
  // destroy callback frees the request.
  static int OnCredentials(sd_bus_message* m, void* data, sd_bus_error*) {
    const auto* request = static_cast<const Request*>(data);
    request->center->credentials(*request, m);
    return 0;
  }

  // Reads and checks the notification, applies the held bound, and queues it behind its sender's
  // credentials; deliverReady then does the delivering.
  void receive(sd_bus_message* m) {
    const char* senderName = sd_bus_message_get_sender(m);
    Result<Notification> read = ReadNotification(m);
    if (!read.ok()) {
      LogMessage(2, "NotificationCenter: refused a notification from %s: %s",
                 senderName ? senderName : "(unknown)", read.status().what().c_str());
      return;
    }
    Notification& notification = read.value();
    // Left over from the hold match: nobody observes it.
    if (!mSuspended && !mObservations.contains(notification.object)) return;
    const size_t bytes = NotificationBytes(notification);
    // The held bound covers notifications waiting for credentials, and it is checked before the
    // sender is looked at.
    if (mReceived.size() >= mLimits.heldCount || mReceivedBytes + bytes > mLimits.heldBytes) {
      // One text whatever the sizes, so that the error log counts the repeats of a flood.
      LogMessage(0,
                 "NotificationCenter: dropped a notification: the notifications held are at "
                 "their bound of %zu or %zu bytes",
                 mLimits.heldCount, mLimits.heldBytes);
      return;
    }
    if (senderName == nullptr) {
      LogMessage(1, "NotificationCenter: refused %s for %s: the bus did not name its sender",
                 notification.name.c_str(), notification.object.c_str());
      return;
    }
    // Creates the sender entry, and its credentials request, for the first notification of a
    // sender.
    Sender& sender = senderNamed(senderName);
    // Each queued notification holds one count on its sender, so mSenders keeps the sender until
    // the last of them is delivered or refused.
    ++sender.waiting;
    mReceivedBytes += bytes;
    mReceived.push_back({std::move(notification), senderName, bytes});
    deliverReady();
  }

  // A sender already known or still being asked about is reused, so a burst from one connection
  // makes only one request.
  Sender& senderNamed(const std::string& name) {
    auto [found, added] = mSenders.try_emplace(name);
    Sender& sender = found->second;
    if (!added) return sender;
    if (name == mUniqueName) {
      // The daemon's own posts coming back.
      sender.state = Sender::State::kKnown;
      // The daemon's own effective user and group.
      sender.credentials = {static_cast<uint32_t>(geteuid()), static_cast<uint32_t>(getegid())};
      return sender;
    }
    // Allocated for the reply callback and carries the current generation.
    auto* request = new Request{this, name, mConnection};
    sd_bus_slot* slot = nullptr;
    const int r = sd_bus_call_method_async(mBus, &slot, kBusService, kBusPath, kBusService,
                                           "GetConnectionCredentials", &OnCredentials, request, "s",
                                           name.c_str());
    // When the call cannot be sent at all, the sender is unknown at once and its notifications are
    // refused.
    if (r < 0) {
      delete request;
      sender.state = Sender::State::kUnknown;
      sender.why = "cannot ask the bus for its credentials: " + BusErrorText(r);
      return sender;
    }
    // The bus owns the request from now on, and frees it with the reply or with itself.
    sd_bus_slot_set_destroy_callback(slot, [](void* data) { delete static_cast<Request*>(data); });
    sd_bus_slot_set_floating(slot, 1);
    sd_bus_slot_unref(slot);
    return sender;
  }

  void credentials(const Request& request, sd_bus_message* reply) {
    // A reply from before the latest drop or connection is ignored; dropBus already marked its
    // sender unknown.
    if (request.connection != mConnection) return;
    auto found = mSenders.find(request.sender);
    // Only a sender still being asked about takes the reply.
    if (found == mSenders.end() || found->second.state != Sender::State::kAsking) return;
    Sender& sender = found->second;
    // Unknown unless every step below succeeds.
    sender.state = Sender::State::kUnknown;
    if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
      // NameHasNoOwner means the sender disconnected before the bus answered.
      sender.why = error->name && std::strcmp(error->name, kNameHasNoOwner) == 0
                       ? kSenderLeft
                       : std::string("the bus did not give its credentials: ") +
                             (error->message ? error->message : "");
    } else {
      uint32_t uid = 0;
      uint32_t pid = 0;
      if (!ReadCredentials(reply, &uid, &pid)) {
        sender.why = "the bus gave no user and process for it";
      } else if (std::optional<uint32_t> gid = EffectiveGroupOf(pid)) {
        sender.state = Sender::State::kKnown;
        sender.credentials = {uid, *gid};
      } else {
        sender.why = kSenderLeft;
      }
    }
    deliverReady();
  }

  // Delivers, in the order received, the notifications whose sender is known, up to the
  // first that still waits for its sender; nothing while suspended.
  void deliverReady() {
    // Stops at the first notification whose sender is still being asked about, so a later
    // notification from a known sender never overtakes it.
    while (!mSuspended && !mReceived.empty()) {
      // The sender is always found: its waiting count includes this notification, and a sender is
      // erased only when that count reaches zero.
      auto sender = mSenders.find(mReceived.front().sender);
      if (sender->second.state == Sender::State::kAsking) return;
      Received received = std::move(mReceived.front());
      mReceived.pop_front();
      mReceivedBytes -= received.bytes;
      const bool known = sender->second.state == Sender::State::kKnown;
      if (known) {
        received.notification.sender = sender->second.credentials;
      } else {
        LogMessage(1, "NotificationCenter: refused %s for %s from %s: %s",
                   received.notification.name.c_str(), received.notification.object.c_str(),
                   received.sender.c_str(), sender->second.why.c_str());
      }
      // Unique names are never reused: what is known of one sender stays true, but is kept
      // only while a notification of it waits.
      if (--sender->second.waiting == 0) mSenders.erase(sender);
      // Delivered only after the queue and sender bookkeeping are complete, since an observer may
      // itself post, observe or remove observers.
      if (known) deliver(received.notification);
    }
  }

  // Calls each observer of the notification's object in the order added; an object no longer
  // observed gets nothing.
  void deliver(const Notification& notification) {
    auto found = mObservations.find(notification.object);
    if (found == mObservations.end()) return;
    // An observer may change the observations; it works on a copy of the list.
    const auto observers = found->second.observers;
    for (const auto& [owner, observer] : observers) observer(notification);
  }

  // Takes every queued post in one swap under the lock and sends them outside it, so posting
  // threads are not held up by the bus.
  void sendPosts() {
    // Without a connection the posts wait for the next one.
    if (!mBus) return;
    std::deque<Post> posts;
    {
      std::lock_guard<std::mutex> lock(mPostLock);
      posts.swap(mPosts);
    }
    for (Post& post : posts) {
      const Status sent = SendOn(mBus, post.notification);
      // Each post sent is tracked by its size until it has left the bus's write queue.
      mInFlight.push_back(post.bytes);
      if (!sent.ok()) {
        // shown, when set, gives the name and object to log in place of the real ones.
        const auto& [name, object] = post.notification.shown.value_or(
            std::make_pair(post.notification.name, post.notification.object));
        LogMessage(0, "NotificationCenter: %s for %s not posted: %s", name.c_str(), object.c_str(),
                   sent.what().c_str());
        // Counted as written: it is not queued.
        mInFlight.pop_back();
        release(1, post.bytes);
      }
    }
    written();
  }

  // The posts handed to the bus count against the bound until the bus has written them: they
  // leave its write queue in the order they were sent.
  void written() {
    // sd_bus_get_n_queued_write gives how many messages still wait to be written, and the oldest
    // in-flight posts beyond that number count as written. With 5 in flight and 2 queued, the
    // first 3 are released.
    uint64_t queued = 0;
    if (!mBus || sd_bus_get_n_queued_write(mBus, &queued) < 0) queued = 0;
    size_t count = 0;
    size_t bytes = 0;
    while (mInFlight.size() > queued) {
      bytes += mInFlight.front();
      mInFlight.pop_front();
      ++count;
    }
    if (count > 0) release(count, bytes);
    if (mWrittenSource) {
      sd_event_source_set_enabled(mWrittenSource, mInFlight.empty() ? SD_EVENT_OFF : SD_EVENT_ON);
    }
  }

  // Gives room back to post under the same lock the bound is checked with.
  void release(size_t count, size_t bytes) {
    std::lock_guard<std::mutex> lock(mPostLock);
    mPostCount -= count;
    mPostBytes -= bytes;
  }

  const NotificationLimits mLimits;
  sd_event* mEvent = nullptr;
  sd_bus* mBus = nullptr;
  sd_bus_slot* mFilterSlot = nullptr;
  std::string mUniqueName;
  uint64_t mConnection = 0;  // changes with every connection made or dropped
  sd_event_source* mDropSource = nullptr;
  sd_event_source* mRetrySource = nullptr;
  // The last delay used; a failed attempt doubles it for the next one.
  double mRetrySeconds = 0;
  // Set by the first successful connection. It decides whether failed attempts are logged and
  // whether success is worded as connected or reconnected.
  bool mWasConnected = false;

  // Keyed by object; an entry exists only while it has observers.
  std::map<std::string, Observation> mObservations;
  bool mSuspended = false;
  sd_bus_slot* mHoldSlot = nullptr;
  std::map<std::string, Sender> mSenders;
  // Received notifications in arrival order, waiting for delivery.
  std::deque<Received> mReceived;
  size_t mReceivedBytes = 0;

  // The eventfd that posting threads write to and the loop reads. It is negative when it could not
  // be created, and then attach fails.
  const int mPostFd;
  sd_event_source* mPostSource = nullptr;
  sd_event_source* mWrittenSource = nullptr;
  std::deque<size_t> mInFlight;  // bytes of each post in the bus's write queue
  std::mutex mPostLock;
  std::deque<Post> mPosts;  // guarded by mPostLock
  size_t mPostCount = 0;    // guarded by mPostLock: waiting here or in the bus's write queue
  size_t mPostBytes = 0;    // guarded by mPostLock
};

}  // namespace

// Renders the notification through plist::Describe as a dictionary of name, object and, when
// present, userInfo.
std::string DescribeNotification(const Notification& notification) {
  plist::Dictionary description{{"name", plist::Value(notification.name)},
                                {"object", plist::Value(notification.object)}};
  if (notification.userInfo) description.set("userInfo", plist::Value(*notification.userInfo));
  return plist::Describe(description);
}

NotificationCenter& NotificationCenter::Default() {
  // Never destroyed: jobs still running at exit may post into it.
  static auto* center = new BusNotificationCenter(NotificationLimits{});
  return *center;
}

// A separate center with limits of its own; Default uses the default limits.
std::unique_ptr<NotificationCenter> NotificationCenter::Create(NotificationLimits limits) {
  return std::make_unique<BusNotificationCenter>(limits);
}

namespace {

size_t ValueBytes(const plist::Value& value);

// Each entry costs 8 plus its key's length and its value: {"a": "xyz"} costs 8 + 1 + 11 = 20.
size_t DictionaryBytes(const plist::Dictionary& dictionary) {
  size_t bytes = 0;
  for (const auto& [key, element] : dictionary) bytes += 8 + key.size() + ValueBytes(element);
  return bytes;
}

// Every value costs 8, plus its text or data length, plus its elements for containers; other kinds
// cost only the 8.
size_t ValueBytes(const plist::Value& value) {
  size_t bytes = 8;
  switch (value.kind()) {
    case plist::Value::Kind::kString:
      bytes += value.string().size();
      break;
    case plist::Value::Kind::kData:
      bytes += value.data().size();
      break;
    case plist::Value::Kind::kArray:
      for (const plist::Value& element : value.array()) bytes += ValueBytes(element);
      break;
    case plist::Value::Kind::kDictionary:
      bytes += DictionaryBytes(value.dictionary());
      break;
    default:
      break;
  }
  return bytes;
}

}  // namespace

// The size charged against both the post bound and the held bound: 16 plus the name and object
// lengths, plus 8 and the user information when present. Name "n" and object "obj" alone cost 20.
size_t NotificationBytes(const Notification& notification) {
  size_t bytes = 16 + notification.name.size() + notification.object.size();
  if (notification.userInfo) bytes += 8 + DictionaryBytes(*notification.userInfo);
  return bytes;
}

// Sends one notification on a connection of its own and closes it; a signal the bus did not take
// within kConnectSeconds is reported as ETIMEDOUT.
Status SendNotification(const Notification& notification) {
  Result<sd_bus*> bus = OpenSystemBus("tarvodctl");
  if (!bus.ok()) return bus.status();
  Status sent = SendOn(bus.value(), notification);
  if (sent.ok() && !FlushBus(bus.value(), kConnectSeconds)) {
    sent = Status::Error(ETIMEDOUT, "the bus did not take the notification");
  }
  // Receivers ask the bus who sent it, which it can tell only while this connection is open.
  if (sent.ok()) {
    std::this_thread::sleep_for(std::chrono::duration<double>(kSenderLingerSeconds));
  }
  // Flushes anything left, then closes and releases the connection, on success or failure alike.
  sd_bus_flush_close_unref(bus.value());
  return sent;
}

}  // namespace tarvod
