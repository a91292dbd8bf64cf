// Keychain variables: the store's cache, the generic-password lookup, ResolveKeychain and the
// secret texts.

#include "context/keychain.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "platform/diagnostic_log.h"
#include "plist/codec.h"

namespace tarvod {
namespace {

// An item matches only if it is a dictionary whose service and account entries are both strings
// equal to the given ones.
bool ItemIs(const plist::Value& item, std::string_view service, std::string_view account) {
  const plist::Dictionary* dictionary = item.asDictionary();
  if (dictionary == nullptr) return false;
  const std::string* itemService = dictionary->findString("service");
  const std::string* itemAccount = dictionary->findString("account");
  return itemService && itemAccount && *itemService == service && *itemAccount == account;
}

}  // namespace

// The scan is linear, so with duplicate service and account pairs the lowest index is returned.
std::optional<size_t> FindKeychainItem(const plist::Array& items, std::string_view service,
                                       std::string_view account) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (ItemIs(items[i], service, account)) return i;
  }
  return std::nullopt;
}

// A size of 0 gives no spans, since add ignores empty ranges.
SecretSpans SecretSpans::Whole(size_t size) {
  SecretSpans spans;
  spans.add(0, size);
  return spans;
}

// Spans are half-open and kept in ascending order. Only the last span is compared, so callers add
// in ascending order. For example, [2,5) then [5,8) join into [2,8).
void SecretSpans::add(size_t begin, size_t end) {
  if (begin >= end) return;
  // Adjacent ranges join: the placeholder stands once for a run of secret bytes.
  if (!mSpans.empty() && mSpans.back().second >= begin) {
    mSpans.back().second = std::max(mSpans.back().second, end);
    return;
  }
  mSpans.emplace_back(begin, end);
}

// Shifts each span by offset for text placed after offset bytes: [0,3) appended at 10 becomes
// [10,13).
void SecretSpans::append(const SecretSpans& other, size_t offset) {
  for (const auto& [begin, end] : other.mSpans) add(begin + offset, end + offset);
}

// lower_bound finds the first span ending after position, relying on sorted, disjoint spans. That
// span and every later one go to the tail rebased to position, a span that begins earlier starting
// at 0, and are erased here. With [6,9) and position 5 the tail is [1,4).
SecretSpans SecretSpans::splitOff(size_t position) {
  SecretSpans tail;
  if (mSpans.empty()) return tail;
  const auto first = std::lower_bound(
      mSpans.begin(), mSpans.end(), position,
      [](const std::pair<size_t, size_t>& span, size_t at) { return span.second <= at; });
  for (auto span = first; span != mSpans.end(); ++span) {
    tail.add(std::max(span->first, position) - position, span->second - position);
  }
  mSpans.erase(first, mSpans.end());
  return tail;
}

// Clips spans to [begin, begin+size) and rebases them to begin. If begin+size would overflow
// size_t, end is size itself.
SecretSpans SecretSpans::slice(size_t begin, size_t size) const {
  SecretSpans part;
  const size_t end = size > std::numeric_limits<size_t>::max() - begin ? size : begin + size;
  for (const auto& [from, to] : mSpans) {
    if (to <= begin || from >= end) continue;
    part.add(std::max(from, begin) - begin, std::min(to, end) - begin);
  }
  return part;
}

// removed holds the positions of deleted bytes in ascending order, as lower_bound requires. With
// removed {1,4}, span [3,6) becomes [2,4): 3 has one removed byte before it and 6 has two.
SecretSpans SecretSpans::without(const std::vector<size_t>& removed) const {
  if (removed.empty() || mSpans.empty()) return *this;
  // A position moves back by the number of removed bytes before it.
  const auto moved = [&](size_t position) {
    return position -
           static_cast<size_t>(std::lower_bound(removed.begin(), removed.end(), position) -
                               removed.begin());
  };
  SecretSpans result;
  for (const auto& [begin, end] : mSpans) result.add(moved(begin), moved(end));
  return result;
}

// Each span becomes one kSecretPlaceholder. Spans starting at or past the end of text are ignored,
// and a span running past the end is cut there.
std::string SecretSpans::mask(std::string_view text) const {
  if (mSpans.empty()) return std::string(text);
  std::string shown;
  shown.reserve(text.size());
  size_t copied = 0;
  for (const auto& [begin, end] : mSpans) {
    if (begin >= text.size()) break;
    shown.append(text.substr(copied, begin - copied));
    shown += kSecretPlaceholder;
    copied = std::min(end, text.size());
  }
  shown.append(text.substr(std::min(copied, text.size())));
  return shown;
}

bool SecretMarks::empty() const { return text.empty() && members.empty(); }

const SecretMarks* SecretMarks::element(size_t index) const {
  for (const Member& member : members) {
    if (member.index == index) return &member.value;
  }
  return nullptr;
}

const SecretMarks::Member* SecretMarks::entry(std::string_view key) const {
  for (const Member& member : members) {
    if (member.key == key) return &member;
  }
  return nullptr;
}

// Strings are masked directly; any other value with text spans is masked in its text form and
// comes back as a string. Arrays and dictionaries are rebuilt with marked members masked
// recursively, skipping out-of-range indexes. Marked dictionary keys are masked by their keySpans.
plist::Value MaskedValue(const plist::Value& value, const SecretMarks& marks) {
  if (marks.empty()) return value;
  if (const std::string* text = value.asString()) return plist::Value(marks.text.mask(*text));
  if (!marks.text.empty()) return plist::Value(marks.text.mask(value.textForm()));
  if (const plist::Array* array = value.asArray()) {
    plist::Array masked = *array;
    for (const SecretMarks::Member& member : marks.members) {
      if (member.index < masked.size()) {
        masked[member.index] = MaskedValue(masked[member.index], member.value);
      }
    }
    return plist::Value(std::move(masked));
  }
  if (const plist::Dictionary* dictionary = value.asDictionary()) {
    std::vector<plist::Dictionary::Entry> entries;
    entries.reserve(dictionary->size());
    for (const auto& [key, member] : *dictionary) {
      if (const SecretMarks::Member* marked = marks.entry(key)) {
        entries.emplace_back(marked->keySpans.mask(key), MaskedValue(member, marked->value));
      } else {
        entries.emplace_back(key, member);
      }
    }
    return plist::Value(plist::Dictionary::FromEntries(std::move(entries)));
  }
  return value;
}

std::string ShownValue(const plist::Value& value, const SecretMarks& marks) {
  if (marks.empty()) return value.textForm();
  return MaskedValue(value, marks).textForm();
}

Keychain::Keychain(std::string path) : mPath(std::move(path)) {}

// Drops the cached items, stamp, failure and reported reason so that the next lookup reads the
// file again.
void Keychain::forget() {
  mItems.reset();
  mStamp = FileStamp();
  mFailure = 0;
  mReported.reset();
}

// Returns 0 with mItems set, or a kKeychain status. A missing file maps to kKeychainNotFound,
// other stat or read errors to kKeychainRefused, and content that is not a property-list array to
// kKeychainInvalid.
int Keychain::openStore() {
  // One lstat per lookup: an unchanged store, usable or not, is not read again.
  Result<FileStamp> stamp = StampSecretFile(mPath);
  // An unchanged stamp with a cached result, success or failure, means the file is not read again.
  if (stamp.ok() && stamp.value() == mStamp && (mItems || mFailure != 0)) {
    return mItems ? 0 : mFailure;
  }
  int status = 0;
  std::string reason;
  if (!stamp.ok()) {
    status = stamp.status().error() == ENOENT ? kKeychainNotFound : kKeychainRefused;
    reason = stamp.status().what();
  } else if (Result<SecretFile> file = ReadSecretFile(mPath); !file.ok()) {
    status = file.status().error() == ENOENT ? kKeychainNotFound : kKeychainRefused;
    reason = file.status().what();
  } else {
    mStamp = file.value().stamp;
    std::optional<plist::Value> store = plist::ReadPropertyList(file.value().bytes);
    if (store && store->isArray()) {
      mItems = std::move(store->array());
      mFailure = 0;
      // Clearing the reported reason lets a later failure be logged even if its reason matches an
      // earlier one.
      mReported.reset();
      return 0;
    }
    status = kKeychainInvalid;
    reason = mPath + " is not a property-list array";
  }
  mItems.reset();
  mFailure = status;
  if (!stamp.ok()) mStamp = FileStamp();
  // A store that stays unusable for one reason is reported once, however many lookups meet it.
  if (mReported != reason) {
    LogMessage(0, "ResolveKeychain: Can't open system keychain result = %d", status);
    LogMessage(0, "ResolveKeychain: %s", reason.c_str());
    mReported = reason;
  }
  return status;
}

Keychain::Lookup Keychain::findGenericPassword(std::string_view service, std::string_view account) {
  // The store's status is returned before any item is searched.
  if (const int status = openStore(); status != 0) return Lookup{.status = status, .password = {}};
  const std::optional<size_t> index = FindKeychainItem(*mItems, service, account);
  if (!index) return Lookup{.status = kKeychainItemNotFound, .password = {}};
  // asDictionary is non-null here because FindKeychainItem matches only dictionaries.
  const plist::Value* password = (*mItems)[*index].asDictionary()->find("password");
  if (password != nullptr && password->isString()) return Lookup{.password = password->string()};
  // Data passwords are copied byte for byte; ResolveKeychain checks UTF-8 validity afterwards.
  if (password != nullptr && password->isData()) {
    const plist::Data& bytes = password->data();
    return Lookup{.password = std::string(bytes.begin(), bytes.end())};
  }
  return Lookup{.status = kKeychainPasswordInvalid, .password = {}};
}

void Keychain::markVariable(std::string_view scope, std::string_view name,
                            const plist::Value& value, const SecretSpans& spans,
                            const SecretSpans& nameSpans) {
  // With no spans at all, the variable is unmarked instead of stored.
  if (spans.empty() && nameSpans.empty()) {
    unmarkVariable(scope, name);
    return;
  }
  mMarked.insert_or_assign(std::make_pair(std::string(scope), std::string(name)),
                           MarkedValue{value, spans, nameSpans});
}

void Keychain::unmarkVariable(std::string_view scope, std::string_view name) {
  if (mMarked.empty()) return;
  mMarked.erase(std::make_pair(std::string(scope), std::string(name)));
}

// Spans are returned only while the stored value still equals the given one, so a variable
// reassigned since marking gets no stale spans.
const SecretSpans* Keychain::variableSpans(std::string_view scope, std::string_view name,
                                           const plist::Value& value) const {
  if (mMarked.empty()) return nullptr;
  const auto found = mMarked.find(std::make_pair(std::string(scope), std::string(name)));
  if (found == mMarked.end() || !(found->second.value == value)) return nullptr;
  return &found->second.spans;
}

std::optional<std::string> ResolveKeychain(Keychain& keychain, std::string_view address,
                                           const SecretSpans* addressSpans) {
  // Without address spans, this empty set masks nothing.
  static const SecretSpans kNone;
  const SecretSpans& spans = addressSpans ? *addressSpans : kNone;
  // Exactly one "@": the account before it, the service after it; either may be empty.
  const size_t at = address.find('@');
  // An address with no @ or with more than one is rejected and logged with its secret spans
  // masked.
  if (at == std::string_view::npos || address.find('@', at + 1) != std::string_view::npos) {
    const std::string shown = spans.mask(address);
    LogMessage(0, "ResolveKeychain: Expected keychain address to be user@server not %s",
               shown.c_str());
    return std::nullopt;
  }
  const std::string account(address.substr(0, at));
  const std::string service(address.substr(at + 1));
  Keychain::Lookup found = keychain.findGenericPassword(service, account);
  if (found.status == kKeychainItemNotFound) return std::nullopt;
  if (found.status == kKeychainPasswordInvalid) {
    LogMessage(0,
               "ResolveKeychain: SecKeychainFindGenericPassword fails for user = %s server = %s  "
               "result = %d",
               spans.slice(0, at).mask(account).c_str(), spans.slice(at + 1).mask(service).c_str(),
               found.status);
    return std::nullopt;
  }
  // A store that cannot be opened has been reported by the lookup.
  if (found.status != 0) return std::nullopt;
  // A password that is not valid UTF-8 yields no value and no log message.
  if (!plist::IsValidUtf8(found.password)) return std::nullopt;
  return std::move(found.password);
}

}  // namespace tarvod
