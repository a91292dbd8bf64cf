#include "actions/send_email_action.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "actions/localization.h"
#include "platform/diagnostic_log.h"
#include "platform/output_pipe.h"
#include "platform/serial_queue.h"

namespace tarvod {
namespace {

constexpr int kMaxNestingLevel = 5;
constexpr size_t kShortMessageBytes = 159;
// Only the first six characters of an entry can hold a language prefix and its colon.
constexpr size_t kPrefixColonRange = 6;
// RFC 2047: an encoded word is at most 75 characters, of which "=?UTF-8?Q?" and "?=" take
// 12; a header line that holds one should stay within 76.
constexpr size_t kMaxEncodedWord = 75;
constexpr size_t kEncodedWordFrame = 12;
constexpr size_t kMaxHeaderLine = 76;
// A plain word longer than this is encoded, so that it can be split: a header line may not
// pass 998 characters.
constexpr size_t kMaxPlainWord = 900;
// What the relay helper writes on its standard error is kept up to this for the error log.
constexpr size_t kMaxReasonBytes = 1024;
// What "mailInterval" keeps: recipient sets remembered, subjects listed per set, and the
// length of a listed subject.
constexpr size_t kMaxHeldSets = 1024;
constexpr size_t kMaxHeldSubjects = 20;
constexpr size_t kMaxListedSubjectBytes = 200;
// Where a subject starts on its header line, after "Subject: ".
constexpr size_t kSubjectColumn = 9;
// The characters an atom of a display name may hold besides letters and digits (RFC 5322).
constexpr std::string_view kAtomSpecials = "!#$%&'*+-/=?^_`{|}~";

bool IsTrimmed(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string Trimmed(std::string_view text) {
  while (!text.empty() && IsTrimmed(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsTrimmed(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// "\:" becomes ":" where both characters lie within the first six.
std::string UnescapePrefixColon(const std::string& text) {
  const size_t range = std::min(text.size(), kPrefixColonRange);
  std::string out;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    if (i + 1 < range && text[i] == '\\' && text[i + 1] == ':') {
      out += ':';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

void Flatten(const plist::Array& list, int level, std::vector<std::string>* out) {
  if (level == kMaxNestingLevel) {
    LogMessage(1,
               "Ignoring additional email addresses because there are too many levels of nesting");
    return;
  }
  for (const plist::Value& element : list) {
    if (element.isArray()) {
      Flatten(element.array(), level + 1, out);
    } else if (element.isString()) {
      const std::string& text = element.string();
      size_t start = 0;
      for (;;) {
        const size_t comma = text.find(',', start);
        const std::string_view piece = std::string_view(text).substr(
            start, comma == std::string::npos ? std::string::npos : comma - start);
        out->push_back(UnescapePrefixColon(Trimmed(piece)));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
  }
}

std::string Joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += separator;
    out += items[i];
  }
  return out;
}

// The text with its line breaks shown as \r and \n, for a log line that names it.
std::string Shown(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// text as messages show it: the placeholder when a keychain value went into it.
std::string ShownField(const std::string& text, bool secret) {
  return secret ? std::string(kSecretPlaceholder) : text;
}

// The part of an address that reaches a header or a command line unencoded: from the last
// "<" on, or all of it.
std::string_view RawPart(std::string_view address) {
  const size_t angle = address.rfind('<');
  return angle == std::string_view::npos ? address : address.substr(angle);
}

// An address whose unencoded part holds a line break would end its header line and start
// another (a forged Bcc, a second message); in local mode one that begins with "-" would be
// read as an option of the mail command. Such addresses are dropped and named.
std::vector<std::string> SafeAddresses(const std::vector<std::string>& addresses, bool local,
                                       bool secret) {
  std::vector<std::string> safe;
  for (const std::string& address : addresses) {
    if (RawPart(address).find_first_of("\r\n") != std::string_view::npos) {
      LogMessage(0, "SendMail: Dropping the address '%s': it holds a line break",
                 ShownField(Shown(address), secret).c_str());
    } else if (local && !address.empty() && address.front() == '-') {
      LogMessage(0,
                 "SendMail: Dropping the address '%s': the mail command would read it as an "
                 "option",
                 ShownField(address, secret).c_str());
    } else {
      safe.push_back(address);
    }
  }
  return safe;
}

bool IsLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A word a reader shows as written: printable ASCII in a subject, an atom in a display name;
// never one that could be read as the start of an encoded word.
bool IsPlainWord(std::string_view word, HeaderText kind) {
  if (word.empty() || word.size() > kMaxPlainWord) return false;
  if (word.find("=?") != std::string_view::npos) return false;
  for (const char c : word) {
    if (kind == HeaderText::kPhrase) {
      if (!IsLetterOrDigit(c) && kAtomSpecials.find(c) == std::string_view::npos) return false;
    } else if (c < 0x21 || c > 0x7E) {
      return false;
    }
  }
  return true;
}

// A display name already written as an RFC 5322 quoted string of printable ASCII.
bool IsQuotedString(std::string_view name) {
  if (name.size() < 2 || name.front() != '"' || name.back() != '"') return false;
  for (size_t i = 1; i + 1 < name.size(); ++i) {
    const char c = name[i];
    if (c < 0x20 || c > 0x7E) return false;
    if (c == '\\') {
      if (++i + 1 >= name.size()) return false;
    } else if (c == '"') {
      return false;
    }
  }
  return true;
}

// The Q encoding of each UTF-8 character of text, so that encoded words split only between
// whole characters. Letters, digits and "!*+-/" stand as they are, a space as "_", every other
// byte as "=XX"; in a display name a line break shows as a space, since no reader keeps one
// there.
std::vector<std::string> QEncodedCharacters(std::string_view text, HeaderText kind) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::vector<std::string> characters;
  for (size_t i = 0; i < text.size();) {
    std::string encoded;
    size_t end = i + 1;
    while (end < text.size() && end - i < 4 &&
           (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
      ++end;
    }
    if (static_cast<unsigned char>(text[i]) < 0xC0) end = i + 1;
    for (; i < end; ++i) {
      const char c = text[i];
      const auto byte = static_cast<unsigned char>(c);
      if (IsLetterOrDigit(c) || c == '!' || c == '*' || c == '+' || c == '-' || c == '/') {
        encoded += c;
      } else if (c == ' ' || (kind == HeaderText::kPhrase && (c == '\r' || c == '\n'))) {
        encoded += '_';
      } else {
        encoded += '=';
        encoded += kHex[byte >> 4];
        encoded += kHex[byte & 0x0F];
      }
    }
    characters.push_back(std::move(encoded));
  }
  return characters;
}

std::vector<std::string> Encoded(const std::vector<std::string>& addresses) {
  std::vector<std::string> out;
  out.reserve(addresses.size());
  for (const std::string& address : addresses) out.push_back(EncodedAddress(address));
  return out;
}

std::string Quoted(const std::vector<std::string>& arguments) {
  std::string out;
  for (const std::string& argument : arguments) {
    if (!out.empty()) out += ' ';
    out += '"' + argument + '"';
  }
  return out;
}

// The text of a key resolved through the rule file's and then the global variable of the
// same name, as the relay host and the sender are; errors count as no value. secret tells
// whether a keychain value went into it.
std::string ResolvedSetting(const plist::Dictionary& action, const std::string& key,
                            const FiredRule& rule, Context& context, bool* secret) {
  const auto resolve = [&](const std::string& text) -> std::optional<std::string> {
    ErrorSlot error;
    SecretSpans spans;
    const std::optional<plist::Value> value =
        context.resolveVariablesInString(text, rule.filePath, &error, &spans);
    if (error || !value) return std::nullopt;
    *secret = !spans.empty();
    return value->textForm();
  };
  *secret = false;
  const plist::Value* value = action.find(key);
  std::optional<std::string> text = resolve(value ? value->textForm() : "${" + key + "}");
  if (!text) text = resolve("${global:" + key + "}");
  return text.value_or("");
}

// A recipient list: a string wrapped in an array, then resolved. The outer nullopt aborts
// the action after its message. secret tells whether a keychain value went into any address.
std::optional<plist::Array> RecipientList(const plist::Dictionary& action, const char* key,
                                          const FiredRule& rule, Context& context, bool* secret) {
  *secret = false;
  const plist::Value* value = action.find(key);
  if (value == nullptr) return plist::Array();
  plist::Array list;
  if (value->isString()) {
    list.push_back(*value);
  } else if (value->isArray()) {
    list = value->array();
  } else {
    LogMessage(0, "The %s key is not an array in the action:\n%s", key,
               plist::Describe(action).c_str());
    return std::nullopt;
  }
  ErrorSlot error;
  SecretMarks marks;
  std::optional<plist::Value> resolved =
      context.resolveVariablesInArray(list, rule.filePath, &error, &marks);
  *secret = !marks.empty();
  if (error) {
    LogMessage(0, "Error: %s", error->description.c_str());
    return std::nullopt;
  }
  if (!resolved || !resolved->isArray()) return plist::Array();
  return resolved->array();
}

using LanguageGroups = std::map<std::string, std::vector<std::string>>;

LanguageGroups GroupByLanguage(const std::vector<std::string>& addresses, bool secret) {
  LanguageGroups groups;
  for (std::string address : addresses) {
    const std::string language = AddressLanguage(&address, secret);
    groups[language].push_back(std::move(address));
  }
  return groups;
}

// The text of message or subject for one language: localized when it is a string and a
// bundle is named, resolved and colon-unescaped. The outer nullopt aborts the action; an
// absent key gives an absent text. secret tells whether a keychain value went into it.
std::optional<std::optional<std::string>> LocalizedText(
    const plist::Dictionary& action, const char* key, const std::string& language,
    const std::string& bundle, const std::string& table, const FiredRule& rule, Context& context,
    bool* secret) {
  *secret = false;
  const plist::Value* value = action.find(key);
  if (value == nullptr) return std::optional<std::string>();
  std::string text = value->textForm();
  if (value->isString() && !bundle.empty()) text = LocalizeText(text, language, bundle, table);
  ErrorSlot error;
  SecretSpans spans;
  const std::optional<plist::Value> resolved =
      context.resolveVariablesInString(text, rule.filePath, &error, &spans);
  if (error) {
    LogMessage(0, "Error: %s", error->description.c_str());
    return std::nullopt;
  }
  *secret = !spans.empty();
  if (!resolved) return std::optional<std::string>();
  return std::optional<std::string>(UnescapeColonsInString(resolved->textForm()));
}

std::string StringKey(const plist::Dictionary& action, const char* key) {
  const plist::Value* value = action.find(key);
  return value ? value->textForm() : std::string();
}

std::string FormatSeconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

// "mailInterval": seconds between two mails of a rule to one recipient set; absent, 0 or
// not a number of seconds (reported): no limit.
double MailInterval(const std::optional<std::string>& text, const SecretSpans& spans) {
  if (!text) return 0;
  char* end = nullptr;
  const double seconds = std::strtod(text->c_str(), &end);
  if (text->empty() || *end != '\0' || !(seconds >= 0) || seconds > 1e9) {
    LogMessage(0, "SendMail: The value for mailInterval is not a number of seconds: %s",
               spans.mask(*text).c_str());
    return 0;
  }
  return seconds;
}

// A held-back subject as one line of the list: control characters as spaces, cut between
// whole characters.
std::string ListedSubject(std::string subject) {
  if (subject.empty()) return "(no subject)";
  for (char& c : subject) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  if (subject.size() > kMaxListedSubjectBytes) {
    size_t length = kMaxListedSubjectBytes;
    while (length > 0 && (static_cast<unsigned char>(subject[length]) & 0xC0) == 0x80) --length;
    subject.resize(length);
    subject += "...";
  }
  return subject;
}

// The message with the note on the mails held back since the last one: a list of their
// subjects after the message, or for a short message a count before it.
std::string WithHeldNote(const std::string& message, const SendEmailAction::HeldMails& held,
                         bool shortMessage) {
  if (shortMessage) {
    std::string text = message;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return ShortMessageBody("[" + std::to_string(held.count) + " held back] " + text);
  }
  std::string note = message;
  if (!note.empty() && note.back() != '\n') note += '\n';
  note += "\n" + std::to_string(held.count) + (held.count == 1 ? " mail" : " mails") +
          " held back since the previous one (mailInterval " + FormatSeconds(held.interval) +
          " seconds):\n";
  for (const std::string& subject : held.subjects) note += "  " + subject + "\n";
  if (held.count > held.subjects.size()) {
    note += "  and " + std::to_string(held.count - held.subjects.size()) + " more\n";
  }
  return note;
}

// Makes room for one more recipient set: forgets those whose interval has passed with nothing
// held back, else the one whose last mail is oldest.
void ForgetOldest(std::map<std::string, SendEmailAction::HeldMails>& held, double now) {
  std::erase_if(held, [now](const auto& entry) {
    return entry.second.count == 0 && now - entry.second.lastSent >= entry.second.interval;
  });
  if (held.size() < kMaxHeldSets) return;
  auto oldest = held.begin();
  for (auto at = held.begin(); at != held.end(); ++at) {
    if (at->second.lastSent < oldest->second.lastSent) oldest = at;
  }
  held.erase(oldest);
}

}  // namespace

std::vector<std::string> FlattenRecipients(const plist::Array& list) {
  std::vector<std::string> out;
  Flatten(list, 0, &out);
  return out;
}

std::string ShortMessageBody(std::string_view message) {
  size_t length = std::min(message.size(), kShortMessageBytes);
  // Back to the start of a character: continuation bytes are 10xxxxxx.
  if (length < message.size()) {
    while (length > 0 && (static_cast<unsigned char>(message[length]) & 0xC0) == 0x80) --length;
  }
  return std::string(message.substr(0, length)) + "\n";
}

std::vector<std::string> RemoveRepeatedAddresses(const std::vector<std::string>& addresses) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& address : addresses) {
    if (seen.insert(address).second) out.push_back(address);
  }
  return out;
}

std::string EncodedWords(std::string_view text, HeaderText kind, std::optional<size_t> foldColumn) {
  if (text.empty()) return std::string();
  std::vector<std::string_view> words;
  bool spacedOddly = false;
  for (size_t start = 0;;) {
    const size_t space = text.find(' ', start);
    words.push_back(text.substr(start, space == std::string_view::npos ? space : space - start));
    if (words.back().empty()) spacedOddly = true;
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  // Leading, trailing or repeated spaces would not survive a reader's unfolding between
  // plain words and encoded words: such a text is encoded whole.
  if (spacedOddly) words = {text};

  std::string out;
  size_t column = foldColumn.value_or(0);
  bool first = true;
  // A space between pieces, or a folding line break where the next piece would not fit.
  const auto separate = [&](size_t width) {
    if (first) {
      first = false;
      return;
    }
    if (foldColumn && column + 1 + width > kMaxHeaderLine) {
      out += "\n ";
      column = 1;
    } else {
      out += ' ';
      ++column;
    }
  };
  for (size_t i = 0; i < words.size();) {
    if (!spacedOddly && IsPlainWord(words[i], kind)) {
      separate(words[i].size());
      out += words[i];
      column += words[i].size();
      ++i;
      continue;
    }
    // A run of words that need encoding becomes one text, its spaces encoded with it.
    size_t end = i + 1;
    while (end < words.size() && !IsPlainWord(words[end], kind)) ++end;
    const std::string_view run =
        spacedOddly ? text
                    : text.substr(words[i].data() - text.data(),
                                  words[end - 1].data() + words[end - 1].size() - words[i].data());
    const std::vector<std::string> characters = QEncodedCharacters(run, kind);
    for (size_t c = 0; c < characters.size();) {
      separate(kEncodedWordFrame + characters[c].size());
      size_t room = kMaxEncodedWord - kEncodedWordFrame;
      if (foldColumn && column + kMaxEncodedWord > kMaxHeaderLine) {
        room = std::max(characters[c].size(), kMaxHeaderLine - column - kEncodedWordFrame);
      }
      std::string word;
      while (c < characters.size() &&
             (word.empty() || word.size() + characters[c].size() <= room)) {
        word += characters[c++];
      }
      out += "=?UTF-8?Q?" + word + "?=";
      column += kEncodedWordFrame + word.size();
    }
    i = end;
  }
  return out;
}

std::string EncodedAddress(std::string_view address) {
  const size_t angle = address.rfind('<');
  if (angle == std::string_view::npos) return std::string(address);
  std::string_view name = address.substr(0, angle);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  const std::string rest(address.substr(angle));
  if (name.empty()) return rest;
  if (IsQuotedString(name)) return std::string(name) + " " + rest;
  return EncodedWords(name, HeaderText::kPhrase, std::nullopt) + " " + rest;
}

void SendEmailAction::setPrograms(MailPrograms programs) {
  std::lock_guard<std::mutex> lock(mProgramsLock);
  mPrograms = std::move(programs);
}

std::optional<std::vector<SendEmailAction::Mail>> SendEmailAction::mails(
    const plist::Dictionary& action, const FiredRule& rule, Context& context) const {
  bool secretTo = false;
  const std::optional<plist::Array> to =
      RecipientList(action, "recipientAddresses", rule, context, &secretTo);
  if (!to) return std::nullopt;
  bool secretCc = false;
  const std::optional<plist::Array> cc =
      RecipientList(action, "ccAddresses", rule, context, &secretCc);
  if (!cc) return std::nullopt;
  std::vector<Mail> mails;
  if (to->empty() && cc->empty()) {
    LogMessage(3, "Skipping sending mail message because there are no recipients\n%s",
               plist::Describe(action).c_str());
    return mails;
  }
  bool secretRelayHost = false;
  const std::string relayHost =
      ResolvedSetting(action, "relayHost", rule, context, &secretRelayHost);
  bool secretSender = false;
  const std::string sender = ResolvedSetting(action, "adminEmail", rule, context, &secretSender);

  const LanguageGroups toGroups = GroupByLanguage(FlattenRecipients(*to), secretTo);
  const LanguageGroups ccGroups = GroupByLanguage(FlattenRecipients(*cc), secretCc);
  std::set<std::string> languages;
  for (const auto& [language, addresses] : toGroups) languages.insert(language);
  for (const auto& [language, addresses] : ccGroups) languages.insert(language);

  const std::string bundle = StringKey(action, "localizationBundlePath");
  const std::string table = StringKey(action, "localizationTable");
  for (const std::string& language : languages) {
    // A language prefix is part of its address, and may be part of a keychain value.
    const bool secretLanguage =
        (secretTo && toGroups.contains(language)) || (secretCc && ccGroups.contains(language));
    LogMessage(3, "\tProcessing language %s using bundle %s and table %s",
               ShownField(language, secretLanguage).c_str(), bundle.c_str(), table.c_str());
    Mail mail;
    const auto message = LocalizedText(action, "message", language, bundle, table, rule, context,
                                       &mail.secretMessage);
    if (!message) return std::nullopt;
    mail.message = message->value_or("");
    if (mShortMessage) {
      mail.message = ShortMessageBody(mail.message);
    } else {
      const auto subject = LocalizedText(action, "subject", language, bundle, table, rule, context,
                                         &mail.secretSubject);
      if (!subject) return std::nullopt;
      mail.subject = *subject;
    }
    if (const auto found = toGroups.find(language); found != toGroups.end())
      mail.to = found->second;
    if (const auto found = ccGroups.find(language); found != ccGroups.end())
      mail.cc = found->second;
    mail.sender = sender;
    mail.relayHost = relayHost;
    mail.secretTo = secretTo;
    mail.secretCc = secretCc;
    mail.secretSender = secretSender;
    mail.secretRelayHost = secretRelayHost;
    mails.push_back(std::move(mail));
  }
  return mails;
}

int SendEmailAction::send(const plist::Dictionary& action, const FiredRule& rule,
                          Context& context) {
  std::optional<std::vector<Mail>> mails = this->mails(action, rule, context);
  if (!mails) return 1;
  SecretSpans intervalSpans;
  const auto intervalText =
      ResolveActionText(action, "mailInterval", rule, context, &intervalSpans);
  if (!intervalText.ok()) return 1;
  const double interval = MailInterval(intervalText.value(), intervalSpans);
  int result = 0;
  for (Mail& mail : *mails) {
    HeldMails held;
    if (interval > 0 && !admit(rule, interval, mail, context, &held)) continue;
    const Mail sent = interval > 0 ? mail : Mail();
    const int status = submit(std::move(mail));
    if (status != 0) result = status;
    // A mail that did not go still owes its readers the count.
    if (status != 0 && held.count > 0) putBack(rule, sent, std::move(held));
  }
  return result;
}

std::string SendEmailAction::HeldKey(const FiredRule& rule, const Mail& mail) {
  std::vector<std::string> to = mail.to;
  std::vector<std::string> cc = mail.cc;
  std::sort(to.begin(), to.end());
  std::sort(cc.begin(), cc.end());
  to.erase(std::unique(to.begin(), to.end()), to.end());
  cc.erase(std::unique(cc.begin(), cc.end()), cc.end());
  std::string key(rule.filePath);
  key += '\0';
  key += rule.name;
  key += '\0';
  key += Joined(to, "\n");
  key += '\0';
  key += Joined(cc, "\n");
  return key;
}

bool SendEmailAction::admit(const FiredRule& rule, double interval, Mail& mail,
                            const Context& context, HeldMails* held) {
  const double now = mClock.monotonic();
  const std::string key = HeldKey(rule, mail);
  auto found = mHeld.find(key);
  if (found != mHeld.end() && now - found->second.lastSent < interval) {
    HeldMails& entry = found->second;
    ++entry.count;
    if (entry.subjects.size() < kMaxHeldSubjects) {
      entry.subjects.push_back(ListedSubject(mail.subject.value_or("")));
    }
    LogMessage(3,
               "SendMail: Holding back the mail to %s: the last one went %.0f seconds ago "
               "(mailInterval %g); %zu held back",
               ShownField(Joined(mail.to, ", ") +
                              (mail.cc.empty() ? "" : " (Cc " + Joined(mail.cc, ", ") + ")"),
                          mail.secretTo || mail.secretCc)
                   .c_str(),
               now - entry.lastSent, interval, entry.count);
    return false;
  }
  if (found == mHeld.end()) {
    if (mHeld.size() >= kMaxHeldSets) ForgetOldest(mHeld, now);
    found = mHeld.emplace(key, HeldMails()).first;
  }
  HeldMails& entry = found->second;
  if (entry.count > 0) {
    mail.message = WithHeldNote(mail.message, entry, mShortMessage);
    held->count = entry.count;
    held->subjects = std::move(entry.subjects);
  }
  entry.count = 0;
  entry.subjects.clear();
  entry.lastSent = now;
  entry.interval = interval;
  return true;
}

void SendEmailAction::putBack(const FiredRule& rule, const Mail& mail, HeldMails held) {
  const auto found = mHeld.find(HeldKey(rule, mail));
  if (found == mHeld.end()) return;
  HeldMails& entry = found->second;
  entry.count += held.count;
  held.subjects.insert(held.subjects.end(), entry.subjects.begin(), entry.subjects.end());
  if (held.subjects.size() > kMaxHeldSubjects) held.subjects.resize(kMaxHeldSubjects);
  entry.subjects = std::move(held.subjects);
}

std::optional<std::string> SendEmailAction::describe(const plist::Dictionary& action,
                                                     const FiredRule& rule, Context& context) {
  const std::optional<std::vector<Mail>> mails = this->mails(action, rule, context);
  if (!mails) return std::nullopt;
  if (mails->empty()) return std::string("would send nothing: there are no recipients");
  std::string out;
  for (const Mail& mail : *mails) {
    if (!out.empty()) out += "\n    ";
    out +=
        "would mail " + ShownField(Joined(RemoveRepeatedAddresses(mail.to), ", "), mail.secretTo);
    if (!mail.cc.empty()) {
      out +=
          " (Cc " + ShownField(Joined(RemoveRepeatedAddresses(mail.cc), ", "), mail.secretCc) + ")";
    }
    out += mail.relayHost.empty()
               ? " with the local mail program"
               : " through the relay host " + ShownField(mail.relayHost, mail.secretRelayHost);
    if (!mail.relayHost.empty() && !mail.sender.empty()) {
      out += " from " + ShownField(mail.sender, mail.secretSender);
    }
    if (mail.subject) out += ", subject \"" + ShownField(*mail.subject, mail.secretSubject) + "\"";
    out += ": " + ShownField(mail.message, mail.secretMessage);
  }
  return out;
}

int SendEmailAction::submit(Mail mail) {
  const bool relay = !mail.relayHost.empty();
  mail.to = SafeAddresses(RemoveRepeatedAddresses(mail.to), !relay, mail.secretTo);
  mail.cc = SafeAddresses(RemoveRepeatedAddresses(mail.cc), !relay, mail.secretCc);
  if (mail.sender.find_first_of("\r\n") != std::string::npos) {
    LogMessage(0, "SendMail: Dropping the sender '%s': it holds a line break",
               ShownField(Shown(mail.sender), mail.secretSender).c_str());
    mail.sender.clear();
  }
  if (mail.to.empty() && mail.cc.empty()) {
    LogMessage(3, "    Skipping sending message because there are no recipients.");
    return 0;
  }
  const std::vector<std::string> to = Encoded(mail.to);
  const std::vector<std::string> cc = Encoded(mail.cc);

  LaunchRequest request;
  std::string headers;
  {
    std::lock_guard<std::mutex> lock(mProgramsLock);
    request.program = relay ? mPrograms.relay : mPrograms.local;
  }
  std::vector<std::string> arguments;
  // The same as the traces show them, each field with a keychain value in it masked.
  std::string shownHeaders;
  std::vector<std::string> shownArguments;
  const auto header = [&](const std::string& name, const std::string& value, bool secret) {
    headers += name + value + "\n";
    shownHeaders += name + ShownField(value, secret) + "\n";
  };
  const auto argument = [&](const std::string& value, bool secret) {
    arguments.push_back(value);
    shownArguments.push_back(ShownField(value, secret));
  };
  if (relay) {
    argument("-t", false);
    if (!to.empty()) header("To: ", Joined(to, ","), mail.secretTo);
    if (!cc.empty()) header("Cc: ", Joined(cc, ","), mail.secretCc);
    if (mail.subject && !mail.subject->empty()) {
      header("Subject: ", EncodedWords(*mail.subject, HeaderText::kUnstructured, kSubjectColumn),
             mail.secretSubject);
    }
    if (!mail.sender.empty()) header("From: ", EncodedAddress(mail.sender), mail.secretSender);
    request.environment = std::vector<std::string>{"SMTPHOST=" + mail.relayHost};
  } else {
    argument("-E", false);
    argument("-n", false);
    if (mail.subject) {
      argument("-s", false);
      argument(EncodedWords(*mail.subject, HeaderText::kUnstructured, std::nullopt),
               mail.secretSubject);
    }
    if (!cc.empty()) {
      // "-c": the mail command would read "-cc" as "-c" with the value "c".
      argument("-c", false);
      argument(Joined(cc, ","), mail.secretCc);
    }
    argument(Joined(to, ","), mail.secretTo);
  }

  // A value from the keychain may be in any of these: the traces show it masked.
  if (DebugLevel() > 3) {
    LogMessage(4, "    Recipients: %s", ShownField(Joined(to, ", "), mail.secretTo).c_str());
    LogMessage(4, "    CC'd Recipients: %s", ShownField(Joined(cc, ", "), mail.secretCc).c_str());
    LogMessage(4, "    Relay Host: %s", ShownField(mail.relayHost, mail.secretRelayHost).c_str());
    LogMessage(4, "    Admin EMail: %s", ShownField(mail.sender, mail.secretSender).c_str());
    LogMessage(4, "    Headers: %s", shownHeaders.c_str());
  }
  if (DebugLevel() >= 5) {
    LogMessage(5, "    Mail command:\n      %s %s", request.program.c_str(),
               Quoted(shownArguments).c_str());
  }

  request.arguments.push_back(request.program);
  request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
  // The empty line ends the header block, so that a message whose first line looks like a
  // header stays message text.
  request.input = headers.empty() ? mail.message : headers + "\n" + mail.message;
  request.redirections[0].failure =
      ChildMessage{"SendMail (child): Redirect of stdin failed errno = ", true};
  request.redirections[1].descriptor = 1;
  request.redirections[2].descriptor = 2;
  request.execFailure =
      ChildMessage{"SendMail (child): Can't execute " + request.program + " errno = ", true};
  const double limit = mTimeout.load();
  request.inputSeconds = limit;

  // The relay helper says on its standard error why the relay did not take the mail; it is
  // read here so that the reason reaches the error log with the failure.
  OutputPipe reason(kMaxReasonBytes);
  if (relay && reason.ok()) request.redirections[2].descriptor = reason.writeEnd();

  // A program that hangs must not keep shutdown from saving state.
  SerialQueue::BlockingSection blocking;
  const auto started = std::chrono::steady_clock::now();
  Result<ChildProcess> child = mLauncher.launch(request);
  reason.closeWriteEnd();
  if (!child.ok()) {
    LogMessage(0, "SendMail: Can't start %s: %s failed errno = %d", request.program.c_str(),
               child.status().what().c_str(), child.status().error());
    return 1;
  }
  if (!child.value().input.ok()) {
    LogMessage(0, "SendMail: %s took %zu of %zu bytes of the mail (%s errno = %d)",
               request.program.c_str(), child.value().inputWritten, request.input->size(),
               child.value().input.what().c_str(), child.value().input.error());
  }
  const auto left = [&]() -> std::optional<double> {
    if (limit <= 0) return std::nullopt;
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - started;
    return std::max(0.0, limit - spent.count());
  };
  reason.readWhileRunning(child.value().pidfd, left());
  const ExitStatus status =
      WaitOrEnd(mLauncher, child.value(), left(), "SendMail", request.program, limit);
  LogMessage(3, "SendMail: %s exited with status %d", request.program.c_str(), status);
  if (relay && status != 0) {
    reason.readRest();
    std::string text = reason.text();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) text = "it exited with status " + std::to_string(status);
    // The helper's reply may quote any of the mail's fields.
    const bool secret = mail.secretTo || mail.secretCc || mail.secretSender || mail.secretSubject ||
                        mail.secretMessage || mail.secretRelayHost;
    LogMessage(0, "SendMail: %s could not send the mail: %s", request.program.c_str(),
               ShownField(Shown(text), secret).c_str());
  }
  return status;
}

}  // namespace tarvod
