// The wire form of a plain-text mail for femail: line ends, the body's transfer encoding and
// the Date and Message-ID headers a relay expects. Pure functions; any thread.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace tarvod {

// The text with every line end (CR, LF or CRLF) written as CRLF, in one pass.
std::string CrlfLineEnds(std::string_view text);

// "7bit" when body (CRLF line ends) can travel as it is: ASCII without NUL, no line longer
// than 998 bytes, and empty or ending with a line end; else "quoted-printable".
std::string_view TransferEncoding(std::string_view body);

// body (CRLF line ends) in the quoted-printable encoding of RFC 2045: lines of at most 76
// characters with soft line breaks, "=" and bytes outside printable ASCII as "=XX", white
// space before a line end as "=XX". A body that does not end with a line end ends with a soft
// line break, so that the reader gets back exactly its bytes.
std::string QuotedPrintable(std::string_view body);

// The RFC 5322 date of when in the local time zone: "Mon, 07 Dec 2026 21:04:05 +0100".
std::string MailDate(std::time_t when);

// "<random.when@host>"; random is any text of letters and digits, host is cut to the
// characters a domain may hold ("localhost" when nothing is left).
std::string MessageId(std::string_view random, std::time_t when, std::string_view host);

}  // namespace tarvod
