// Shared fixtures of the logging tests: an output that records the calls it receives, a value
// that counts its conversions to text, and a fixture that leaves the configuration empty.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "alm/utils/LoggerConfig.hpp"

namespace alm::test {

/// Records every call as text: "begin L", "write <name|-> <indexed> <value>", "end".
class RecordingOutput : public utils::LoggerConfig::Output {
  public:
    void begin(utils::LogParameters const& params) override {
        calls.push_back("begin " + std::to_string(static_cast<int>(params.level)));
        lastParams = params;
    }
    void write(std::string value, bool indexed, char const* argName) override {
        calls.push_back(std::string("write ") + (argName != nullptr ? argName : "-") + " " +
                        (indexed ? "1" : "0") + " " + value);
        names.push_back(argName);
    }
    void end(utils::LogParameters const& /*params*/) override { calls.push_back("end"); }

    std::vector<std::string> calls;
    std::vector<char const*> names;  // the argName pointers, in order
    utils::LogParameters lastParams{};
};

/// A string buffer that calls `onWrite` before each write reaches it (a stream buffer that logs,
/// as a host's might).
class HookedBuffer : public std::stringbuf {
  public:
    std::function<void()> onWrite;

  protected:
    std::streamsize xsputn(char const* text, std::streamsize count) override {
        hook();
        return std::stringbuf::xsputn(text, count);
    }
    int_type overflow(int_type c) override {
        hook();
        return std::stringbuf::overflow(c);
    }

  private:
    void hook() {
        if (onWrite) {
            onWrite();
        }
    }
};

/// The whole content of `file` (empty when it cannot be read).
inline std::string readFile(std::filesystem::path const& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// The lines of `text`, without their newlines.
inline std::vector<std::string> linesOf(std::string const& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

/// A value that counts how often it is turned into text.
struct CountedValue {
    int* conversions;
};
inline void appendLogText(std::string& out, CountedValue const& value) {
    ++*value.conversions;
    out.append("counted");
}

/// Whether `text` has the shape of the time field, "2001-09-09|01:46:40".
inline bool isLogTime(std::string_view text) {
    constexpr std::string_view shape = "dddd-dd-dd|dd:dd:dd";
    if (text.size() != shape.size()) {
        return false;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        bool const ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0
                                        : text[i] == shape[i];
        if (!ok) {
            return false;
        }
    }
    return true;
}

/// A line of the default format without its leading time field and separator; a marked copy of
/// the whole line when it does not start with one.
inline std::string afterTime(std::string const& line) {
    if (line.size() < 20 || !isLogTime(std::string_view(line).substr(0, 19)) || line[19] != '|') {
        return "<no time> " + line;
    }
    return line.substr(20);
}

/// Leaves the process-wide configuration without outputs and without a fatal handler.
class LoggingTest : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        utils::LoggerConfig::get()->clearOutputs();
        utils::LoggerConfig::get()->setFatalHandler({});
    }
    static utils::LoggerConfig& config() { return *utils::LoggerConfig::get(); }
};

}  // namespace alm::test
