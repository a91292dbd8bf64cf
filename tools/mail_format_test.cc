/*
 * Checks the mail wire-form helpers against fixed expected strings. The quoted-printable cases
 * also decode each output with a small local reader and compare the result with the input. The
 * date and Message-ID case sets TZ to UTC first, so the expected offset is +0000 whatever zone the
 * machine is in.
 */
#include "mail_format.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvod {
namespace {

// Decodes quoted-printable as a reader does, for the round trips below.
std::string Decoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') {
      out += text[i];
    } else if (text.substr(i + 1, 2) == "\r\n") {
      i += 2;
    } else {
      // Any other "=" takes the next two characters as a hexadecimal byte, e.g. "=C3" appends
      // 0xC3; std::stoi throws if they are not hex digits.
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    }
  }
  return out;
}

TEST(MailFormat, WritesEveryLineEndAsCrlf) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\nb\rc\r\nd", "a\r\nb\r\nc\r\nd"},
      {"\r\r\n\n\r", "\r\n\r\n\r\n\r\n"},
      {"x\r.\r\n", "x\r\n.\r\n"},
      {"", ""},
      {"plain", "plain"},
  };
  for (const auto& [text, crlf] : cases) EXPECT_EQ(CrlfLineEnds(text), crlf) << text;
}

TEST(MailFormat, SendsOnlyShortLinedAsciiEndingInALineEndAsItIs) {
  const std::pair<std::string, std::string_view> cases[] = {
      {"", "7bit"},
      {"Disk full.\r\n", "7bit"},
      {std::string(998, 'x') + "\r\n", "7bit"},
      {std::string(999, 'x') + "\r\n", "quoted-printable"},
      {"no line end", "quoted-printable"},
      {"caf\xC3\xA9\r\n", "quoted-printable"},
      {std::string("nul\0\r\n", 6), "quoted-printable"},
  };
  for (const auto& [body, encoding] : cases) EXPECT_EQ(TransferEncoding(body), encoding) << body;
}

TEST(MailFormat, QuotedPrintableKeepsLinesShortAndDecodesToTheSameBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"a=b\r\n", "a=3Db\r\n"},
      {"caf\xC3\xA9\r\n", "caf=C3=A9\r\n"},
      {"end \r\ntab\t\r\n", "end=20\r\ntab=09\r\n"},
      {"x", "x=\r\n"},
      {"trailing ", "trailing=20=\r\n"},
      {".\r\n", ".\r\n"},
      {"", ""},
      {std::string(80, 'x'), std::string(75, 'x') + "=\r\n" + std::string(5, 'x') + "=\r\n"},
      // An escape is never split by a soft line break.
      {std::string(74, 'x') + "\xC3\xA9\r\n", std::string(74, 'x') + "=\r\n=C3=A9\r\n"},
  };
  for (const auto& [body, encoded] : cases) {
    EXPECT_EQ(QuotedPrintable(body), encoded) << body;
    EXPECT_EQ(Decoded(encoded), body);
  }
  std::string mixed;
  // Every seventh word is a three-byte non-ASCII character followed by a space, "=" and a tab.
  // This puts escapes, trailing white space and soft breaks at many different columns.
  for (int i = 0; i < 300; ++i) mixed += (i % 7 == 0) ? "\xE6\x9D\xB1 =\t" : "word ";
  mixed += "\r\n.\r\n" + std::string(3000, 'y');
  const std::string encoded = QuotedPrintable(mixed);
  EXPECT_EQ(Decoded(encoded), mixed);
  size_t start = 0;
  // Each span between CRLFs is measured without its line end and must hold at most 76 characters.
  for (size_t end; (end = encoded.find("\r\n", start)) != std::string::npos; start = end + 2) {
    EXPECT_LE(end - start, 76u);
  }
}

TEST(MailFormat, DatesAndMessageIdsHaveTheirRfc5322Forms) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(MailDate(1796677445), "Mon, 07 Dec 2026 21:04:05 +0000");
  EXPECT_EQ(MessageId("ab12", 5, "web1.example.com"), "<ab12.5@web1.example.com>");
  EXPECT_EQ(MessageId("ab12", 5, ".we<b>1@x."), "<ab12.5@web1x>");
  EXPECT_EQ(MessageId("ab12", 5, ""), "<ab12.5@localhost>");
}

}  // namespace
}  // namespace tarvod
