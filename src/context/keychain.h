// Keychain variables: the passwords of the system keychain store, and the marks that follow
// them through substitution so that diagnostic messages and log lines show them as
// kSecretPlaceholder.
//
// A text is masked by where it came from, never by what it says: only the bytes that a
// keychain lookup produced (directly, through a format suffix or arithmetic, or through a
// variable assigned one) are marked. Event text that happens to equal a password is shown as
// it is, so that masking can never tell a sender whether a guess was right.
//
// The store is a root-only property-list file (src/platform/secret_file.h) holding an array of
// items { service = ...; account = ...; password = string or data; }. It is read at the first
// lookup and read again only when its inode or modification time changes, or after forget().
//
// Threads: the Engine hands one Keychain to every Context it makes, and contexts run only on
// the processing queue (rules loading included), so a Keychain is confined to that queue and
// takes no lock. A unit test may use one from its own thread instead.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/secret_file.h"
#include "plist/value.h"

namespace tarvod {

inline constexpr const char* kDefaultKeychainPath = "/etc/tarvod.d/system.keychain";
// What a log line shows in place of a secret text.
inline constexpr std::string_view kSecretPlaceholder = "<keychain value>";

// Lookup statuses. A missing item is the host's own status; the others are ours.
inline constexpr int kKeychainItemNotFound = -25300;
inline constexpr int kKeychainNotFound = -25294;         // nothing at the store's path
inline constexpr int kKeychainRefused = -25293;          // not a root-only regular file
inline constexpr int kKeychainInvalid = -25295;          // not a property-list array
inline constexpr int kKeychainPasswordInvalid = -26275;  // the item's password is no string or data

// Which bytes of a text came from a keychain lookup: sorted, disjoint ranges [begin, end).
// Empty, and without allocation, for every text no keychain value went into.
class SecretSpans {
 public:
  static SecretSpans Whole(size_t size);
  bool empty() const { return mSpans.empty(); }
  bool operator==(const SecretSpans&) const = default;
  // Marks [begin, end); begin is at or after the end of every range marked so far.
  void add(size_t begin, size_t end);
  // Marks other's ranges moved by offset, which is at or after every range marked so far.
  void append(const SecretSpans& other, size_t offset);
  // Removes the ranges from position on and returns them, moved to start at 0. No range
  // crosses position.
  SecretSpans splitOff(size_t position);
  // The ranges within [begin, begin + size), moved to start at 0.
  SecretSpans slice(size_t begin, size_t size = std::string_view::npos) const;
  // The ranges once the bytes at the ascending positions removed are taken out of the text.
  SecretSpans without(const std::vector<size_t>& removed) const;
  // text with every marked range shown as kSecretPlaceholder.
  std::string mask(std::string_view text) const;

 private:
  std::vector<std::pair<size_t, size_t>> mSpans;
};

// Which parts of a resolved value came from a keychain lookup: a string or scalar by the
// spans of its text form; an array or dictionary by those of its members that hold one (and,
// when the whole value is one, by spans over its text form).
struct SecretMarks {
  struct Member;
  SecretSpans text;
  std::vector<Member> members;

  bool empty() const;
  // The marks of an array's element, or of the value under a dictionary's key; nullptr when
  // that member holds no keychain value.
  const SecretMarks* element(size_t index) const;
  const Member* entry(std::string_view key) const;
};

struct SecretMarks::Member {
  size_t index = 0;  // of an array element
  std::string key;   // of a dictionary entry, as resolved
  SecretSpans keySpans;
  SecretMarks value;
};

// value as diagnostic messages show it: every marked part of a string replaced by
// kSecretPlaceholder, a marked scalar by the masked text of its text form, members likewise.
plist::Value MaskedValue(const plist::Value& value, const SecretMarks& marks);
// The text form of MaskedValue; the text form itself when nothing is marked.
std::string ShownValue(const plist::Value& value, const SecretMarks& marks);

// The store's format, shared with tarvodctl: the index of the first item of items whose
// service and account are these; nullopt when none is.
std::optional<size_t> FindKeychainItem(const plist::Array& items, std::string_view service,
                                       std::string_view account);

class Keychain {
 public:
  explicit Keychain(std::string path);
  Keychain(const Keychain&) = delete;
  Keychain& operator=(const Keychain&) = delete;

  const std::string& path() const { return mPath; }

  // The generic-password lookup: status 0 with the password's bytes, kKeychainItemNotFound, or
  // the status of a store that cannot be opened. A store that cannot be opened is logged once
  // (at level 0, with its reason), not at every lookup.
  struct Lookup {
    int status = 0;
    std::string password;
  };
  Lookup findGenericPassword(std::string_view service, std::string_view account);
  // The next lookup reads the store again, and logs again why it cannot be opened.
  void forget();

  // Variables assigned a value that holds a keychain value (or named with one), by scope (the
  // globals' key or a rules file) and name: lookups hand the value's spans on, and dumps show
  // both masked. An entry counts only while the variable still holds the value it was marked
  // with, so a variable changed some other way (saved state, a reload) is shown as it is.
  // Unmarks the variable when both spans are empty.
  void markVariable(std::string_view scope, std::string_view name, const plist::Value& value,
                    const SecretSpans& spans, const SecretSpans& nameSpans);
  void unmarkVariable(std::string_view scope, std::string_view name);
  // The spans of value, held by that variable; nullptr when it is not marked.
  const SecretSpans* variableSpans(std::string_view scope, std::string_view name,
                                   const plist::Value& value) const;
  bool hasMarkedVariables() const { return !mMarked.empty(); }
  // Calls visit(scope, name, value, spans, nameSpans) for every marked variable.
  template <typename Visit>
  void forEachMarkedVariable(Visit visit) const {
    for (const auto& [key, marked] : mMarked) {
      visit(key.first, key.second, marked.value, marked.spans, marked.nameSpans);
    }
  }

 private:
  // 0 when mItems holds the store as it is now; otherwise the store's failure status.
  int openStore();

  const std::string mPath;
  std::optional<plist::Array> mItems;    // the items last read; nullopt when not usable
  FileStamp mStamp;                      // of the version in mItems, or of the refused one
  int mFailure = 0;                      // status of the version at mStamp when refused
  std::optional<std::string> mReported;  // reason last logged; logged again when it changes

  struct MarkedValue {
    plist::Value value;
    SecretSpans spans;
    SecretSpans nameSpans;
  };
  std::map<std::pair<std::string, std::string>, MarkedValue> mMarked;
};

// ResolveKeychain: the password stored for address "account@server", decoded as UTF-8, or
// nullopt (the item is missing, the store cannot be opened, the address is malformed, or the
// password is not UTF-8). Logs its own failures.
// addressSpans marks the parts of the address that are themselves keychain values, for its
// messages.
std::optional<std::string> ResolveKeychain(Keychain& keychain, std::string_view address,
                                           const SecretSpans* addressSpans = nullptr);

}  // namespace tarvod
