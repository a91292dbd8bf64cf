// The relay helper's rewriting of a mail: line ends to CRLF and the quoted-printable encoding,
// over bodies of 0.25, 0.5 and 1 MiB made only of line ends (the worst case for the line-end
// pass) and of long non-ASCII lines (the worst case for the encoding). Both must stay linear.
#include <benchmark/benchmark.h>

#include <string>

#include "mail_format.h"

namespace {

std::string Repeated(std::string_view piece, size_t bytes) {
  std::string text;
  text.reserve(bytes + piece.size());
  while (text.size() < bytes) text += piece;
  return text;
}

void BM_CrlfLineEnds(benchmark::State& state, std::string_view piece) {
  const std::string text = Repeated(piece, static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tarvod::CrlfLineEnds(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK_CAPTURE(BM_CrlfLineEnds, crlf, "\r\n")->Arg(256 << 10)->Arg(512 << 10)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_CrlfLineEnds, bare_cr, "\r")->Arg(256 << 10)->Arg(512 << 10)->Arg(1 << 20);

void BM_QuotedPrintable(benchmark::State& state) {
  // Three-byte characters, no line end: every byte escaped, a soft break every 75 characters.
  const std::string text = Repeated("\xE6\x9D\xB1", static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tarvod::QuotedPrintable(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_QuotedPrintable)->Arg(256 << 10)->Arg(512 << 10)->Arg(1 << 20);

}  // namespace
