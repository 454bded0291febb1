// UTF-8 <-> UTF-16 conversion beside Boost.Locale's utf_to_utf.
#include <benchmark/benchmark.h>

#include <boost/locale/encoding_utf.hpp>
#include <string>

#include "BenchSupport.hpp"
#include "alm/platform/Unicode.hpp"

namespace {

// Repeats one sample sentence until the text has at least the wanted length, cuts it to exactly
// that length, then trims the tail so that it stays valid UTF-8. The trim also drops a multi-byte
// character that happens to end exactly at the cut, so the result can be up to four bytes shorter
// than asked.
std::string makeText(std::size_t bytes, bool mixed) {
    // Mixed text: ASCII words with accented Latin letters, a euro sign and an emoji now and then.
    std::string const ascii = "Opened the model file for review and checked every element. ";
    // The literal is split after \xBC because a hex escape takes every hex digit that follows, and
    // the "f" of "fte" would be read as part of it.
    std::string const other =
        "Gepr\xC3\xBC"
        "fte Modell\xC3\xA9 \xE2\x82\xAC 12 \xF0\x9F\x98\x80 ok. ";
    std::string text;
    while (text.size() < bytes) {
        text += mixed ? other : ascii;
    }
    text.resize(bytes);
    // Do not cut a multi-byte sequence in half at the end.
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) {
        text.pop_back();
    }
    // The loop has removed the continuation bytes, so a lead byte may now stand alone. A euro sign
    // cut to E2 82 loses 82 in the loop and E2 here.
    if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) {
        text.pop_back();
    }
    return text;
}

// Mixed picks the text and Ours the converter. The choice is made at compile time, so no branch is
// timed.
template <bool Mixed, bool Ours>
void utf8To16(benchmark::State& state) {
    std::string const text = makeText(static_cast<std::size_t>(state.range(0)), Mixed);
    for (auto _ : state) {
        std::u16string out;
        if constexpr (Ours) {
            out = platform::utf8ToUtf16(text);
        } else {
            out = boost::locale::conv::utf_to_utf<char16_t>(text);
        }
        benchmark::DoNotOptimize(out);
    }
    // Counts the real input length, which can be below the requested argument after the trim.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

template <bool Mixed, bool Ours>
void utf16To8(benchmark::State& state) {
    // Both variants read input made by the same converter before timing starts, so they differ
    // only in the conversion under test.
    std::u16string const text =
        platform::utf8ToUtf16(makeText(static_cast<std::size_t>(state.range(0)), Mixed));
    for (auto _ : state) {
        std::string out;
        if constexpr (Ours) {
            out = platform::utf16ToUtf8(text);
        } else {
            out = boost::locale::conv::utf_to_utf<char>(text);
        }
        benchmark::DoNotOptimize(out);
    }
    // Throughput is in input bytes, two per UTF-16 unit. The benchmark's argument is the UTF-8
    // size before conversion, so 1024 ASCII bytes count as 2048 here.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size() * 2));
}

constexpr std::int64_t KIB = 1024;
constexpr std::int64_t MIB = 1024 * 1024;

ALM_BENCH_TARGET("utf8->utf16 ascii", 1.0);
ALM_BENCH_TARGET("utf8->utf16 mixed", 1.0);
ALM_BENCH_TARGET("utf16->utf8 ascii", 1.0);
ALM_BENCH_TARGET("utf16->utf8 mixed", 1.0);

BENCHMARK(utf8To16<false, true>)->Name("utf8->utf16 ascii:ours")->Arg(KIB)->Arg(MIB);
BENCHMARK(utf8To16<false, false>)->Name("utf8->utf16 ascii:peer")->Arg(KIB)->Arg(MIB);
BENCHMARK(utf8To16<true, true>)->Name("utf8->utf16 mixed:ours")->Arg(KIB)->Arg(MIB);
BENCHMARK(utf8To16<true, false>)->Name("utf8->utf16 mixed:peer")->Arg(KIB)->Arg(MIB);
BENCHMARK(utf16To8<false, true>)->Name("utf16->utf8 ascii:ours")->Arg(KIB)->Arg(MIB);
BENCHMARK(utf16To8<false, false>)->Name("utf16->utf8 ascii:peer")->Arg(KIB)->Arg(MIB);
BENCHMARK(utf16To8<true, true>)->Name("utf16->utf8 mixed:ours")->Arg(KIB)->Arg(MIB);
BENCHMARK(utf16To8<true, false>)->Name("utf16->utf8 mixed:peer")->Arg(KIB)->Arg(MIB);

}  // namespace
