// Distributed notifications: any process posts a notification (a name, an object and
// optional user information) and every observer of that object receives it. On Linux a
// notification is the D-Bus signal Notification(s name, s object, a{sv} userInfo) on the
// system bus (DBUS_SYSTEM_BUS_ADDRESS when set), path /com/quenta/DistributedNotifications,
// interface com.quenta.DistributedNotifications; observing an object is a match rule on the
// signal's second argument.
//
// Property-list values travel as D-Bus values: string s, integer x, real d, boolean b, data
// ay, array av, dictionary a{sv}, and a date as the struct (d) holding its seconds since
// 2001-01-01 00:00:00 UTC. Received, the other integer types read as integers (t above the
// 64-bit signed range as a real), o and g as strings, other structs as arrays; a dictionary
// needs string keys and unix descriptors are refused. A received notification whose user
// information nests deeper than kMaxNotificationDepth containers or holds more than
// kMaxNotificationBytes is refused with a message and never delivered; so is a signal whose
// arguments are not (ss) or (ssa{sv}). (ss) is a notification without user information.
//
// Every notification delivered carries its sender's credentials, which the center asks the
// bus for (GetConnectionCredentials) when the notification arrives; the daemon's own posts
// carry the daemon's. A sender that has left the bus before the center asked is unknown, and
// its notification is refused with a message: a sender stays connected until the receivers
// have had time to ask (SendNotification waits kSenderLingerSeconds).
//
// When the bus connection is lost, the center says so at level 0, reconnects with back-off,
// observes again what it observed, says so, and sends the posts that waited meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/status.h"
#include "plist/value.h"

typedef struct sd_bus_message sd_bus_message;

namespace tarvod {

class MainLoop;

inline constexpr const char* kNotificationPath = "/com/quenta/DistributedNotifications";
inline constexpr const char* kNotificationInterface = "com.quenta.DistributedNotifications";
inline constexpr const char* kNotificationMember = "Notification";
// Counted as the bytes of every string, key and data value plus 8 per value.
inline constexpr size_t kMaxNotificationBytes = 1024 * 1024;
// Nested D-Bus containers (arrays, dictionaries, variants, structs) inside the user
// information: a dictionary in a dictionary takes two, one for the variant.
inline constexpr int kMaxNotificationDepth = 32;
// What the center holds in memory, each bounded by a count and by bytes (counted as for
// kMaxNotificationBytes, with the name and the object): notifications received and not yet
// delivered (while suspended, or while the sender's credentials are read), and posts not yet
// written to the bus. Beyond either bound the newest is dropped with a level-0 message.
inline constexpr size_t kMaxHeldNotifications = 4096;
inline constexpr size_t kMaxHeldNotificationBytes = 16 * 1024 * 1024;
inline constexpr size_t kMaxPendingPosts = 4096;
inline constexpr size_t kMaxPendingPostBytes = 16 * 1024 * 1024;
// After the bus connection is lost the center reconnects, waiting this long before the first
// attempt and twice as long after each failure, up to the maximum.
inline constexpr double kFirstReconnectSeconds = 1.0;
inline constexpr double kMaxReconnectSeconds = 30.0;

struct NotificationLimits {
  size_t heldCount = kMaxHeldNotifications;
  size_t heldBytes = kMaxHeldNotificationBytes;
  size_t postCount = kMaxPendingPosts;
  size_t postBytes = kMaxPendingPostBytes;
  double firstReconnectSeconds = kFirstReconnectSeconds;
  double maxReconnectSeconds = kMaxReconnectSeconds;
};

// Who sent a notification, as the bus knows the sending connection: its effective user ID
// (the bus took it from the kernel when the sender connected) and the effective group ID of
// its process.
struct SenderCredentials {
  uint32_t uid = 0;
  uint32_t gid = 0;
  bool operator==(const SenderCredentials&) const = default;
};

struct Notification {
  Notification() = default;
  Notification(std::string notificationName, std::string notificationObject,
               std::optional<plist::Dictionary> notificationUserInfo = std::nullopt)
      : name(std::move(notificationName)),
        object(std::move(notificationObject)),
        userInfo(std::move(notificationUserInfo)) {}

  std::string name;
  std::string object;
  std::optional<plist::Dictionary> userInfo;  // nullopt: the notification carries none
  // Set by the center on every notification it delivers; not sent with a post.
  std::optional<SenderCredentials> sender;
  // The name and object as messages show them, when a keychain value went into them; nullopt:
  // they are shown as they are.
  std::optional<std::pair<std::string, std::string>> shown = std::nullopt;
};

// The bytes a notification counts for against the bounds above.
size_t NotificationBytes(const Notification& notification);

// "name = N; object = O; userInfo = { ... }", the notification's text form in messages.
std::string DescribeNotification(const Notification& notification);

class NotificationCenter {
 public:
  using Observer = std::function<void(const Notification&)>;
  virtual ~NotificationCenter() = default;

  // Main thread. Connects to the bus and delivers on loop from now on. On failure the Status
  // says why, and the center goes on trying to connect as after a lost connection.
  virtual Status attach(MainLoop& loop) = 0;
  // Main thread. Delivers the notifications whose object is `object` to observer, on the main
  // thread; replaces an earlier observation of the same owner and object. Without a bus
  // connection the observation takes effect once connected.
  virtual Status addObserver(const void* owner, const std::string& object, Observer observer) = 0;
  // Main thread. Harmless when there is no such observation.
  virtual void removeObserver(const void* owner, const std::string& object) = 0;
  // Any thread. Hands the notification to the main loop for posting and returns at once; it
  // never waits for the bus or for receivers. An error when the posts waiting are at their
  // bound; the posts wait while the bus is not connected.
  virtual Status post(Notification notification) = 0;
  // Main thread. While suspended, received notifications are held in order, including those
  // for objects whose observation is removed and added again meanwhile; resume delivers them
  // to the observations then in place.
  virtual void suspend() = 0;
  virtual void resume() = 0;
  // Main thread. Sends what was posted and waits up to seconds for the bus to take it.
  virtual void flush(double seconds) = 0;

  // The process's center on the system bus; lives as long as the process.
  static NotificationCenter& Default();
  // A center of its own on the system bus (tests).
  static std::unique_ptr<NotificationCenter> Create(NotificationLimits limits = {});
};

// The arguments of a received Notification signal, bounded as above; an error says why the
// message is refused.
Result<Notification> ReadNotification(sd_bus_message* m);

// Seconds SendNotification stays connected after the bus took the notification.
inline constexpr double kSenderLingerSeconds = 0.5;

// Sends one notification on a connection of its own to the system bus, waits until the bus has
// taken it, and stays connected kSenderLingerSeconds longer so that receivers can ask the bus
// who sent it (for tools; the daemon posts through its center).
Status SendNotification(const Notification& notification);

}  // namespace tarvod
