// Logging statements of many shapes, for the tests that compare the lines two outputs make of the
// same records (an asynchronous file output builds some of them on its writer thread, or at a
// crash without allocating, and the rest in the statement): templates with every kind of
// placeholder, named arguments that share a header field's name, up to 8 arguments, and records
// that an asynchronous output queues as finished lines (9 arguments, an argument both named and
// positional) mixed in between.
#pragma once

#include <string>
#include <string_view>

#include "alm/utils/Logger.hpp"

namespace alm::test {

/// Logs one record of each shape through `log`; returns how many.
inline int logRecordShapes(utils::Logger& log) {
    using utils::arg;
    std::string const path = "a.txt";
    int const attempt = 3;
    int records = 0;
    auto const count = [&records] { ++records; };

    ALM_LOG_INFO(log, "net", "Opened {0} for {user}", path, arg("user", "ann"));
    count();
    ALM_LOG_WARNING(log, "n\xc3\xa9t", "Retry {0}", ALM_LOG_VAR(attempt));
    count();
    ALM_LOG_ERROR(log, "", "bad \x01 byte \xff");
    count();
    ALM_LOG_DEBUG(log, "db", "{0}{1}{0}", 1, 2);
    count();
    // Named arguments called like the header fields, and names that share a field's length and
    // first seven bytes.
    ALM_LOG_INFO(log, "hdr", "[{Domain}] [{Level}] [{Function}] [{Functiox}] [{FmtMessagX}]",
                 arg("Domain", "own"), arg("Functiox", "x"), arg("FmtMessagX", "y"));
    count();
    ALM_LOG_WARNING(log, "msg", "[{Message}] [{FmtMessage}] {0}", arg("Message", "mine"), 5);
    count();
    ALM_LOG_INFO(log, "brace", "{{x}} {{0}} {} {a{b}c} x} {0 } {0", 7);
    count();
    ALM_LOG_ERROR(log, "unknown", "[{nobody}] [{Message}] [{Time}]");
    count();
    ALM_LOG_INFO(log, "beyond", "{0} {1} {5} {-1} {1x} { 0} {+1} {99999999999999999999}", 'a',
                 true);
    count();
    ALM_LOG_DEBUG(log, "empty", "");
    count();
    // Texts of each length that the queue copies in its own way: 0, under 4, under 8, 8 to 16,
    // and over 16 bytes.
    ALM_LOG_INFO(log, "lengths", "{0}|{1}|{2}|{3}|{4}|{5}|{6}", std::string(), "ab", "abcde",
                 "abcdefgh", "abcdefghijkl", "abcdefghijklmnop", "abcdefghijklmnopq");
    count();
    ALM_LOG_INFO(log, "twice", "{k} {0} {1}", arg("k", "first"), "p", arg("k", "second"),
                 std::string("{1}"));
    count();
    ALM_LOG_ERROR(log, "eight", "{0}{1}{2}{3}{4}{5}{6}{7}", 0, 1, 2, 3, 4, 5, 6, 7);
    count();
    ALM_LOG_WARNING(log, "nine", "{0}{1}{2}{3}{4}{5}{6}{7}{8}", 0, 1, 2, 3, 4, 5, 6, 7, 8);
    count();
    ALM_LOG_INFO(log, "mixed", "{0} {name} {1}", utils::indexedArg("name", path), 2.5);
    count();
    // One statement whose texts change from record to record (empty, short, long, braces that
    // stay text), in positional, named and header-named arguments and the domain: records of
    // one shape share how their line is made, and each line must still carry its own texts.
    for (std::string const text :
         {"", "x", "{0}", "a text longer than sixteen bytes", "{Message}"}) {
        ALM_LOG_INFO(log, text.c_str(), "[{0}] [{who}] [{Domain}] [{1}]", text, arg("who", text),
                     arg("Domain", text), text.size());
        count();
    }
    ALM_LOG_INFO(log, "eight named", "{a}{b}{c}{d}{e}{f}{g}{h}", arg("a", 1), arg("b", 2),
                 arg("c", 3), arg("d", 4), arg("e", 5), arg("f", 6), arg("g", 7), arg("h", 8));
    count();
    return records;
}

}  // namespace alm::test
