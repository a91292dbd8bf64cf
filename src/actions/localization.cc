/*
 * Picks a language for a mail address and translates text through a bundle's strings tables.
 * AddressLanguage takes a prefix of up to three characters before a colon, else looks the last
 * dot-separated part up in a fixed domain table, else uses "en", and strips the prefix from the
 * address. LocalizeText gets the bundle's localization list, orders it against the language, and
 * looks the text up in the first localization's table, then the bundle's preferred one, falling
 * back to the text itself. Both the lists and the translations are kept in process-wide static
 * caches that nothing shown ever erases.
 */
#include "actions/localization.h"

#include <map>
#include <optional>
#include <vector>

#include "context/keychain.h"
#include "platform/bundle.h"
#include "platform/diagnostic_log.h"
#include "plist/codec.h"
#include "plist/value.h"

namespace tarvod {
namespace {

const std::map<std::string, std::string>& DomainLanguages() {
  static const std::map<std::string, std::string> table = {
      {"com", "en"}, {"net", "en"}, {"org", "en"}, {"uk", "en"}, {"nz", "en"},
      {"fr", "fr"},  {"gf", "fr"},  {"pf", "fr"},  {"tf", "fr"}, {"de", "de"},
      {"jp", "ja"},  {"cn", "zh"},  {"no", "no"},
  };
  return table;
}

using LocalizationLists = std::map<std::string, std::vector<std::string>>;
// bundle path -> table -> localization -> source text -> translation
using StringCache =
    std::map<std::string,
             std::map<std::string, std::map<std::string, std::map<std::string, std::string>>>>;

LocalizationLists& ListCache() {
  static LocalizationLists cache;
  return cache;
}

StringCache& Strings() {
  static StringCache cache;
  return cache;
}

// Renders a name list in property-list text, only for the debug log lines.
std::string ListText(const std::vector<std::string>& names) {
  plist::Array array;
  for (const std::string& name : names) array.emplace_back(name);
  return plist::Value(std::move(array)).textForm();
}

// Each failure (no path, a file that does not read, a top level that is not a dictionary, no such
// key) gives nullopt, so StringsLookup moves on; a non-string entry is returned in its text form.
std::optional<std::string> TableEntry(const std::string& path, const std::string& text) {
  if (path.empty()) return std::nullopt;
  const std::optional<plist::Value> table = plist::ReadPropertyListFile(path);
  if (!table || !table->isDictionary()) return std::nullopt;
  const plist::Value* entry = table->dictionary().find(text);
  if (entry == nullptr) return std::nullopt;
  return entry->textForm();
}

// The chosen localization's table first, then the bundle's own choice of localization.
std::string StringsLookup(const std::string& text, const Bundle& bundle, const std::string& table,
                          const std::string& localization) {
  if (auto found = TableEntry(StringsTablePath(bundle, table, localization), text)) {
    return *found;
  }
  // An empty translation from the preferred localization counts as missing, although an empty one
  // from the chosen table is accepted above.
  if (!bundle.preferred.empty()) {
    auto found = TableEntry(StringsTablePath(bundle, table, bundle.preferred.front()), text);
    if (found && !found->empty()) return *found;
  }
  return text;
}

}  // namespace

// With secret set, both log lines show the placeholder instead of the address and the language.
std::string AddressLanguage(std::string* address, bool secret) {
  LogMessage(4, "extracting localization info from %s",
             secret ? std::string(kSecretPlaceholder).c_str() : address->c_str());
  std::string language;
  const size_t colon = address->find(':');
  // The colon must be at index 3 or less: "de:x@y" gives "de" and leaves "x@y"; in "mailto:x" the
  // colon is at index 6, so no prefix is taken.
  if (colon != std::string::npos && colon <= 3) {
    language = address->substr(0, colon);
    address->erase(0, colon + 1);
  }
  if (language.empty()) {
    const size_t dot = address->rfind('.');
    const std::string domain = dot == std::string::npos ? *address : address->substr(dot + 1);
    const auto found = DomainLanguages().find(domain);
    if (found != DomainLanguages().end()) language = found->second;
  }
  if (language.empty()) language = "en";
  LogMessage(4, "found localization  %s",
             secret ? std::string(kSecretPlaceholder).c_str() : language.c_str());
  return language;
}

std::string LocalizeText(const std::string& text, const std::string& language,
                         const std::string& bundlePath, const std::string& table) {
  LogMessage(4, "\t\tlocalizing: %s", text.c_str());
  // Empty text, language or bundle path returns the text unchanged, without touching either cache.
  if (text.empty() || language.empty() || bundlePath.empty()) return text;

  std::optional<Bundle> bundle;
  std::vector<std::string> localizations;
  // A cache hit leaves the bundle unopened; it is opened further on only if the translation is not
  // cached.
  if (const auto cached = ListCache().find(bundlePath); cached != ListCache().end()) {
    LogMessage(6, "\t\tGetting localization array from the cache");
    LogMessage(6, "\t\t\tarray is %s", ListText(cached->second).c_str());
    localizations = cached->second;
  } else {
    bundle = OpenBundle(bundlePath);
    if (!bundle) {
      LogMessage(0, "The bundle at %s could not be resolved", bundlePath.c_str());
      return text;
    }
    localizations = bundle->preferred;
    LogMessage(6, "\t\tLocalization Array (preferred) = %s", ListText(localizations).c_str());
    // A preferred list of one is replaced by all of the bundle's localizations, so the ordering
    // can choose among them.
    if (localizations.size() == 1) {
      localizations = bundle->localizations;
      LogMessage(6, "\t\tLocalization Array (all) = %s", ListText(localizations).c_str());
    }
    // An empty list is cached too, so later calls return the text at the next check without
    // reopening the bundle.
    ListCache()[bundlePath] = localizations;
  }
  if (localizations.empty()) return text;

  const std::vector<std::string> ordered = OrderLocalizations(localizations, {language});
  LogMessage(6, "\t\tfor id = :%s: the ordered localizations = %s", language.c_str(),
             ListText(ordered).c_str());
  if (ordered.empty()) return text;
  const std::string& localization = ordered.front();
  LogMessage(5, "\t\tlanguageIdentifier = %s localization = %s", language.c_str(),
             localization.c_str());

  const std::string tableName = table.empty() ? "Localizable" : table;
  // operator[] creates the nested maps on first use, so a miss still leaves an entry map to fill.
  auto& entries = Strings()[bundlePath][tableName][localization];
  std::string result;
  if (const auto found = entries.find(text); found != entries.end()) {
    LogMessage(5, "getting localized string ouf of the cache");
    result = found->second;
  } else {
    if (!bundle) bundle = OpenBundle(bundlePath);
    if (!bundle) {
      LogMessage(0, "The bundle at %s could not be loaded", bundlePath.c_str());
      return text;
    }
    result = StringsLookup(text, *bundle, tableName, localization);
    // The result is cached even when it is the text itself, so a text without a translation is not
    // looked up again.
    entries[text] = result;
  }
  LogMessage(4, "\t\t       To: %s", result.c_str());
  return result;
}

}  // namespace tarvod
