/*
 * Formatting helpers for outgoing mail: they turn every line end into CRLF, pick 7bit or
 * quoted-printable for a body, encode quoted-printable, and build Date and Message-ID values. The
 * encoding functions treat only CRLF pairs as line ends, so text goes through CrlfLineEnds before
 * TransferEncoding, whose answer decides whether QuotedPrintable runs.
 */
#include "mail_format.h"

#include <cstdio>

namespace tarvod {
namespace {

// RFC 5322: a line holds at most 998 characters before its CRLF.
constexpr size_t kMaxLineBytes = 998;
// RFC 2045: an encoded line holds at most 76 characters, a soft line break's "=" included.
constexpr size_t kMaxEncodedLine = 76;
constexpr char kHex[] = "0123456789ABCDEF";

}  // namespace

std::string CrlfLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      out += "\r\n";
      // A CR directly followed by LF is one line end, so the LF is skipped; e.g. "a\rb\nc\r\n"
      // becomes "a\r\nb\r\nc\r\n".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view TransferEncoding(std::string_view body) {
  size_t lineLength = 0;
  for (const char c : body) {
    const auto byte = static_cast<unsigned char>(c);
    // NUL or any byte above ASCII cannot go out as 7bit text.
    if (byte == 0 || byte >= 0x80) return "quoted-printable";
    if (c == '\n' || c == '\r') {
      lineLength = 0;
    } else if (++lineLength > kMaxLineBytes) {
      return "quoted-printable";
    }
  }
  // A last line without CRLF is encoded, so QuotedPrintable can end it with a soft break and add
  // no line end.
  if (!body.empty() && !body.ends_with("\r\n")) return "quoted-printable";
  return "7bit";
}

std::string QuotedPrintable(std::string_view body) {
  std::string out;
  out.reserve(body.size() + body.size() / 2);
  size_t lineLength = 0;
  const auto put = [&](std::string_view token) {
    // Room stays for the "=" of a soft line break.
    if (lineLength + token.size() > kMaxEncodedLine - 1) {
      out += "=\r\n";
      lineLength = 0;
    }
    out += token;
    lineLength += token.size();
  };
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    // Only CRLF pairs stay hard line breaks; a lone CR or LF is escaped as =0D or =0A.
    if (c == '\r' && i + 1 < body.size() && body[i + 1] == '\n') {
      out += "\r\n";
      lineLength = 0;
      ++i;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    // Space or tab before a line end is escaped, so "a \r\n" becomes "a=20\r\n".
    const bool lineEnds = i + 1 == body.size() || body[i + 1] == '\r';
    const bool literal =
        (byte >= 33 && byte <= 126 && c != '=') || ((c == ' ' || c == '\t') && !lineEnds);
    if (literal) {
      put(std::string_view(&c, 1));
    } else {
      const char escaped[3] = {'=', kHex[byte >> 4], kHex[byte & 0x0F]};
      put(std::string_view(escaped, 3));
    }
  }
  // The soft break ends the output in CRLF without adding a line end to the decoded body.
  if (!body.empty() && !body.ends_with("\r\n")) out += "=\r\n";
  return out;
}

std::string MailDate(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[64];
  const size_t length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S %z", &local);
  return std::string(text, length);
}

std::string MessageId(std::string_view random, std::time_t when, std::string_view host) {
  std::string domain;
  for (const char c : host) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.') {
      domain += c;
    }
  }
  while (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
  while (!domain.empty() && domain.back() == '.') domain.pop_back();
  if (domain.empty()) domain = "localhost";
  return "<" + std::string(random) + "." + std::to_string(static_cast<long long>(when)) + "@" +
         domain + ">";
}

}  // namespace tarvod
