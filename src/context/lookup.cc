// Variable lookup, existence tests and assignment: the namespaces of a reference, its format
// suffix, and the arithmetic assignment rule.

#include <cstring>

#include "context/arithmetic.h"
#include "context/context.h"
#include "context/format_suffix.h"
#include "context/keychain.h"
#include "context/reference_scan.h"
#include "platform/diagnostic_log.h"

namespace tarvod {
namespace {

constexpr std::string_view kBuiltinPrefix = "builtin:";
constexpr std::string_view kEventPrefix = "event:";
constexpr std::string_view kKeychainPrefix = "keychain:";
constexpr std::string_view kGlobalPrefix = "global:";

// The variables dictionary of a scope (the globals or one rules file), created empty on first
// use; a non-dictionary left under the key (a damaged state file) is replaced.
plist::Dictionary* ScopeIn(VariableStore* store, std::string_view key) {
  if (store == nullptr) return nullptr;
  if (plist::Dictionary* scope = store->findDictionary(key)) return scope;
  store->set(key, plist::Dictionary());
  return store->findDictionary(key);
}

}  // namespace

std::optional<plist::Value> Context::variableValueForKey(std::string_view reference,
                                                         std::string_view rulesFile,
                                                         SecretSpans* spans,
                                                         const SecretSpans* referenceSpans) {
  if (spans != nullptr && !spans->empty()) *spans = SecretSpans();
  if (reference.empty()) return std::nullopt;

  // The format suffix runs from the last "%" to the end; without one, the name is taken as
  // written, blanks included.
  std::string_view name = reference;
  std::string_view suffix;
  if (const size_t percent = reference.rfind('%'); percent != std::string_view::npos) {
    name = plist::TrimSpace(reference.substr(0, percent));
    suffix = plist::TrimSpace(reference.substr(percent));
  }

  // The first matching namespace decides; there is no fallback between them, so a plain name
  // never reaches the globals.
  std::optional<plist::Value> value;
  // Whether the value came from the keychain, or which of its parts did.
  bool secret = false;
  const SecretSpans* held = nullptr;
  if (name.starts_with(kBuiltinPrefix)) {
    value = valueForBuiltinVariableKey(name.substr(kBuiltinPrefix.size()));
  } else if (name.starts_with(kKeychainPrefix)) {
    if (!mKeychain) return std::nullopt;
    const std::string_view address = name.substr(kKeychainPrefix.size());
    SecretSpans addressSpans;
    if (referenceSpans != nullptr && !referenceSpans->empty()) {
      addressSpans = referenceSpans->slice(address.data() - reference.data(), address.size());
    }
    if (auto password = ResolveKeychain(*mKeychain, address, &addressSpans)) {
      value = plist::Value(std::move(*password));
      secret = true;
    }
  } else {
    const Held found = heldValue(name, rulesFile);
    if (found.value != nullptr) value = *found.value;
    held = found.spans;
  }
  // A value read under a name that holds a keychain value is shown as a whole, like one.
  if (referenceSpans != nullptr && !referenceSpans->empty()) secret = true;
  // The everyday case, kept as cheap as a plain lookup: nothing from the keychain, no suffix.
  if (suffix.empty() && !secret && held == nullptr) return value;

  if (!suffix.empty()) {
    // What a format suffix makes of a keychain value ("%d", "%x") is one too, as a whole.
    if (held != nullptr) secret = true;
    held = nullptr;
    value = ApplyFormatSuffix(value, suffix);
  }
  if (spans != nullptr && value) {
    if (secret) {
      const std::string* text = value->asString();
      *spans = SecretSpans::Whole(text ? text->size() : value->textForm().size());
    } else if (held != nullptr) {
      *spans = *held;
    }
  }
  return value;
}

Context::Held Context::heldValue(std::string_view name, std::string_view rulesFile) const {
  Held held;
  std::string_view scope;
  std::string_view key = name;
  if (name.starts_with(kEventPrefix)) {
    held.value = event() ? event()->find(name.substr(kEventPrefix.size())) : nullptr;
    return held;
  }
  if (name.starts_with(kGlobalPrefix)) {
    scope = kGlobalsKey;
    key = name.substr(kGlobalPrefix.size());
  } else if (UnescapedColonsInString(name)) {
    held.metadata = true;
    for (size_t i = mMatchGroupCount; i-- > 0;) {
      if (mMatchGroups[i].first == name) {
        held.value = &mMatchGroups[i].second;
        return held;
      }
    }
    held.value = mEventMetadata.find(name);
    return held;
  } else {
    scope = rulesFile;
  }
  if (scope.empty() || !mVariables) return held;
  const plist::Dictionary* variables = mVariables->findDictionary(scope);
  held.value = variables ? variables->find(key) : nullptr;
  if (held.value != nullptr && mKeychain) {
    held.spans = mKeychain->variableSpans(scope, key, *held.value);
  }
  return held;
}

void Context::addMatchGroup(std::string_view key, std::string_view text) {
  if (mMatchGroupCount == mMatchGroups.size()) {
    if (mMatchGroups.empty()) mMatchGroups.reserve(8);
    mMatchGroups.emplace_back(std::string(key), plist::Value(std::string(text)));
  } else {
    // The same pattern mostly sets the same keys again, and texts fit the buffers.
    plist::Dictionary::Entry& slot = mMatchGroups[mMatchGroupCount];
    if (slot.first != key) slot.first.assign(key);
    if (std::string* held = slot.second.asString()) {
      if (text.size() <= held->capacity()) {
        held->resize(text.size());
        std::memmove(held->data(), text.data(), text.size());
      } else {
        held->assign(text);
      }
    } else {
      slot.second = plist::Value(std::string(text));
    }
  }
  ++mMatchGroupCount;
}

const plist::Value* Context::referencedValue(const std::string& text, std::string_view rulesFile) {
  // resolveVariablesInString traces the name at level 4.
  if (DebugLevel() >= 4 || !IsOnePlainReference(text)) return nullptr;
  const std::string_view name = std::string_view(text).substr(2, text.size() - 3);
  if (name.empty() || name.find('%') != std::string_view::npos) return nullptr;
  // Made values are left to resolveVariablesInString, and so is the metadata, which criteria
  // change while they read their operands.
  if (name.starts_with(kBuiltinPrefix) || name.starts_with(kKeychainPrefix)) return nullptr;
  const Held held = heldValue(name, rulesFile);
  return held.metadata || held.spans != nullptr ? nullptr : held.value;
}

const plist::Value* Context::resolveVariablesInPlace(const std::string& text,
                                                     std::string_view rulesFile,
                                                     std::optional<plist::Value>* made,
                                                     ErrorSlot* error, SecretSpans* spans) {
  if (const plist::Value* held = referencedValue(text, rulesFile)) return held;
  *made = resolveVariablesInString(text, rulesFile, error, spans);
  return *made && !*error ? &**made : nullptr;
}

bool Context::keyExists(std::string_view reference, std::string_view rulesFile,
                        const SecretSpans* referenceSpans) {
  const bool exists =
      variableValueForKey(reference, rulesFile, nullptr, referenceSpans).has_value();
  if (DebugLevel() >= 6) {
    const std::string shown =
        referenceSpans ? referenceSpans->mask(reference) : std::string(reference);
    LogMessage(6, "KeyExists: %s %s in the datastore", shown.c_str(),
               exists ? "exists" : "does not exist");
  }
  return exists;
}

void Context::setVariableValue(const std::optional<plist::Value>& value, std::string_view name,
                               std::string_view rulesFile) {
  ErrorSlot error;
  SecretSpans nameSpans;
  const std::optional<plist::Value> resolvedName =
      resolveVariablesInString(std::string(name), rulesFile, &error, &nameSpans);
  if (error) {
    LogMessage(0, "Error: %s", error->description.c_str());
    return;
  }
  if (!resolvedName || !resolvedName->isString()) {
    LogMessage(
        0, "The variable name %s is not a string. Skipping.",
        resolvedName
            ? ShownValue(*resolvedName, SecretMarks{.text = nameSpans, .members = {}}).c_str()
            : "(null)");
    return;
  }
  std::string_view variable = resolvedName->string();
  const bool global = variable.starts_with(kGlobalPrefix);
  if (global) {
    variable.remove_prefix(kGlobalPrefix.size());
    if (!nameSpans.empty()) nameSpans = nameSpans.slice(kGlobalPrefix.size());
  }
  if (UnescapedColonsInString(variable)) {
    const std::string shown = nameSpans.mask(variable);
    LogMessage(0, "Variable names cannot contain \":\" - skipping %s", shown.c_str());
    return;
  }

  std::optional<plist::Value> stored = value;
  SecretSpans storedSpans;
  if (value && value->isString()) {
    // The rule's own text: it names keychain values but holds none.
    LogMessage(4, "initial value = %s", value->string().c_str());
    stored = resolveVariablesInString(value->string(), rulesFile, &error, &storedSpans);
    if (error) {
      LogMessage(0, "Error: %s", error->description.c_str());
      return;
    }
    if (DebugLevel() >= 4) {
      LogMessage(4, "after resolveVarsInString value = %s",
                 stored
                     ? ShownValue(*stored, SecretMarks{.text = storedSpans, .members = {}}).c_str()
                     : "(null)");
    }
    // Purely arithmetic text becomes its number; the character test keeps ordinary text away
    // from the evaluator.
    if (stored && stored->isString() && IsArithmeticCandidate(stored->string())) {
      ArithmeticResult result = EvaluateArithmetic(stored->string());
      if (result.value) {
        // The number computed from a keychain value is one too, as a whole.
        if (!storedSpans.empty()) {
          storedSpans = SecretSpans::Whole(result.value->textForm().size());
        }
        stored = std::move(result.value);
      } else {
        // The evaluator's reason names offsets, never the expression's text.
        LogMessage(4, "Exception thrown while evaluating expression: %s\n%s\n",
                   storedSpans.mask(stored->string()).c_str(), result.failure.c_str());
      }
    }
  }

  const std::string key(variable);
  plist::Dictionary* scope = nullptr;
  std::string_view scopeKey;
  if (global) {
    scope = ScopeIn(mVariables.get(), kGlobalsKey);
    scopeKey = kGlobalsKey;
  } else if (rulesFile.empty()) {
    LogMessage(1, "Cannot set file local variable %s because the file path is nil",
               nameSpans.mask(key).c_str());
  } else {
    scope = ScopeIn(mVariables.get(), rulesFile);
    scopeKey = rulesFile;
  }
  // The text form is taken before the value moves into the store, and only when it is shown.
  const std::string shown =
      DebugLevel() < 3 ? std::string()
      : stored         ? ShownValue(*stored, SecretMarks{.text = storedSpans, .members = {}})
                       : std::string("(null)");
  if (scope != nullptr) {
    if (mKeychain) {
      if (stored && (!storedSpans.empty() || !nameSpans.empty())) {
        mKeychain->markVariable(scopeKey, key, *stored, storedSpans, nameSpans);
      } else {
        mKeychain->unmarkVariable(scopeKey, key);
      }
    }
    if (stored) {
      scope->set(key, std::move(*stored));
    } else {
      scope->erase(key);
    }
  }
  if (DebugLevel() >= 3) {
    LogMessage(3, "  Set variable: %s = %s", nameSpans.mask(key).c_str(), shown.c_str());
  }
}

}  // namespace tarvod
