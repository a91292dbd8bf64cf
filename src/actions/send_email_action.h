// The "sendemail", "sendpage" and "sendsms" actions: a message to To and Cc recipients,
// grouped by language with one mail per language, handed to a mail program through a pipe:
// the relay helper (headers written here, SMTPHOST in its environment) when a relay host is
// set, else the local mail command (options on its command line). Runs on the processing
// queue and waits for each program, at most the command time limit when one is set; failures
// are logged and end only the action.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "actions/action.h"
#include "platform/clock.h"
#include "platform/process_launcher.h"

namespace tarvod {

struct MailPrograms {
  std::string local = "/usr/bin/mail";
  std::string relay = "/usr/libexec/tarvod/femail";
};

class SendEmailAction final : public Action {
 public:
  static constexpr std::array<std::string_view, 10> kKeys = {"type",
                                                             "recipientAddresses",
                                                             "ccAddresses",
                                                             "relayHost",
                                                             "adminEmail",
                                                             "subject",
                                                             "message",
                                                             "localizationBundlePath",
                                                             "localizationTable",
                                                             "mailInterval"};

  // shortMessage: the pager and text-message form, without subject and cut to 160 bytes.
  SendEmailAction(ProcessLauncher& launcher, bool shortMessage, Clock& clock = Clock::System())
      : mLauncher(launcher), mShortMessage(shortMessage), mClock(clock) {}
  ActionOutcome perform(const plist::Dictionary& action, const FiredRule& rule,
                        Context& context) override {
    return send(action, rule, context) == 0 ? ActionOutcome::kDone : ActionOutcome::kFailed;
  }
  // 0: nothing sent or every program exited with 0; 1: the action was aborted; otherwise the
  // last non-zero status of a mail program.
  int send(const plist::Dictionary& action, const FiredRule& rule, Context& context);
  // The recipients, sender, subject and message of each mail it would send.
  std::optional<std::string> describe(const plist::Dictionary& action, const FiredRule& rule,
                                      Context& context) override;

  // Any thread.
  void setPrograms(MailPrograms programs);
  // Seconds a mail program may take, its input included; 0: no limit.
  void setTimeout(double seconds) { mTimeout.store(seconds); }

  // What "mailInterval" holds back for one rule and recipient set: when its last mail went and
  // how many mails (with which subjects, the first few) were held back since.
  struct HeldMails {
    double lastSent = 0;  // on the clock's monotonic scale
    double interval = 0;
    size_t count = 0;
    std::vector<std::string> subjects;
  };

 private:
  struct Mail {
    std::vector<std::string> to;
    std::vector<std::string> cc;
    std::string sender;
    std::optional<std::string> subject;
    std::string message;
    std::string relayHost;
    // Whether a keychain value went into the field (any address of a list): messages then show
    // the field as a whole as the placeholder, since encoding and grouping reshape its text.
    bool secretTo = false;
    bool secretCc = false;
    bool secretSender = false;
    bool secretSubject = false;
    bool secretMessage = false;
    bool secretRelayHost = false;
  };
  // One mail per language; nullopt when the action is aborted (logged).
  std::optional<std::vector<Mail>> mails(const plist::Dictionary& action, const FiredRule& rule,
                                         Context& context) const;
  int submit(Mail mail);

  // Whether the mail goes now. When it does, the note on what was held back is added to its
  // message and handed to *held (to be put back if the mail fails); when it does not, it is
  // counted and logged.
  bool admit(const FiredRule& rule, double interval, Mail& mail, const Context& context,
             HeldMails* held);
  void putBack(const FiredRule& rule, const Mail& mail, HeldMails held);
  static std::string HeldKey(const FiredRule& rule, const Mail& mail);
  ProcessLauncher& mLauncher;
  const bool mShortMessage;
  std::mutex mProgramsLock;
  MailPrograms mPrograms;
  std::atomic<double> mTimeout{0};
  Clock& mClock;
  // By rules file, rule name and recipients; kept for the life of the process, so that a
  // reload keeps the limits and counts. Processing queue only.
  std::map<std::string, HeldMails> mHeld;
};

// The steps of the action, for its tests.

// Nested lists of comma-separated addresses as one flat list of trimmed addresses, with
// "\:" turned into ":" within the first six characters; lists nested five deep are skipped.
std::vector<std::string> FlattenRecipients(const plist::Array& list);
// At most 159 bytes of message, cut between whole UTF-8 characters, then a newline.
std::string ShortMessageBody(std::string_view message);
// The first occurrence of each address, in order.
std::vector<std::string> RemoveRepeatedAddresses(const std::vector<std::string>& addresses);
// Where a text stands in a header: a subject, where any printable ASCII word may stay as it
// is, or a display name, where only an atom may.
enum class HeaderText { kUnstructured, kPhrase };
// text as a reader reads it back from a header: plain words unchanged, each run of words that
// need it (non-ASCII, control characters, "=?") as RFC 2047 "Q" encoded words of at most 75
// characters split between whole UTF-8 characters. Pieces are joined by spaces; with a
// foldColumn (where the text starts on its line) by a folding "\n " where a line would pass
// 76 characters. A text with leading, trailing or repeated spaces is encoded whole.
std::string EncodedWords(std::string_view text, HeaderText kind, std::optional<size_t> foldColumn);
// The display name before the last "<" encoded as needed, one space, then the rest unchanged;
// an address without "<" unchanged.
std::string EncodedAddress(std::string_view address);

}  // namespace tarvod
