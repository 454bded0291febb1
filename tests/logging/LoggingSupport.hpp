// Shared fixtures of the logging tests: an output that records the calls it receives, a value
// that counts its conversions to text, and a fixture that leaves the configuration empty.
#pragma once

#include <gtest/gtest.h>

#include <string>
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

/// A value that counts how often it is turned into text.
struct CountedValue {
    int* conversions;
};
inline void appendLogText(std::string& out, CountedValue const& value) {
    ++*value.conversions;
    out.append("counted");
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
