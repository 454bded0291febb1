// The logging configuration's destruction at process end: the flag drops first, then the fatal
// handler goes, then the owned outputs; afterwards get() is null, new loggers get no states and
// records are no-ops. Records written while statics are destroyed but before the configuration
// goes still reach the outputs. The checks run in the destructor of a static object built before
// the configuration, so it is destroyed after it; the exit status reports them.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "alm/utils/LoggerConfig.hpp"

namespace {

using alm::utils::LoggerConfig;

std::vector<std::string>& events() {
    static auto* list = new std::vector<std::string>;  // outlives every static destructor
    return *list;
}

struct HandlerWitness {
    ~HandlerWitness() {
        events().push_back(std::string("handler destroyed, flag ") +
                           (LoggerConfig::InitializedFlag ? "true" : "false"));
    }
};

class WitnessOutput : public LoggerConfig::Output {
  public:
    ~WitnessOutput() override { events().emplace_back("owned output destroyed"); }
    alm::utils::LoggerOutputState* createLoggerState(alm::utils::LoggerOutputStates& states,
                                                     std::string const& /*loggerName*/) override {
        states.emplace_back(stateId(), std::make_unique<alm::utils::LoggerOutputState>());
        return std::get<1>(states.back()).get();
    }
    void begin(alm::utils::LogParameters const& params) override {
        events().emplace_back(std::string("record ") + params.message);
    }
    void write(std::string /*value*/, bool /*indexed*/, char const* /*argName*/) override {}
    void end(alm::utils::LogParameters const& /*params*/) override {}
};

struct AfterConfiguration {
    ~AfterConfiguration() {
        bool ok = LoggerConfig::get() == nullptr && !LoggerConfig::InitializedFlag;
        alm::utils::Logger late("late", false);
        ok = ok && late.outputStates.empty();
        ALM_LOG_ERROR(late, "d", "after the end {0}", 1);
        std::vector<std::string> const expected = {
            "record while statics end", "handler destroyed, flag false", "owned output destroyed"};
        ok = ok && events() == expected;
        for (std::string const& event : events()) {
            std::printf("%s\n", event.c_str());
        }
        std::printf("%s\n", ok ? "teardown ok" : "teardown FAILED");
        std::fflush(stdout);
        std::_Exit(ok ? 0 : 1);
    }
} afterConfiguration;

// Built after the configuration, so destroyed before it (and after the main thread's
// thread-local objects): its record must still go out.
struct LogsWhileEnding {
    ~LogsWhileEnding() {
        alm::utils::Logger logger("ending", false);
        ALM_LOG_ERROR(logger, "d", "while statics end", std::string(100, 'x'));
    }
};

}  // namespace

int main() {
    LoggerConfig* config = LoggerConfig::get();
    config->addOutput(std::make_unique<WitnessOutput>());
    auto witness = std::make_shared<HandlerWitness>();
    config->setFatalHandler([witness] {});
    witness.reset();
    static LogsWhileEnding logsWhileEnding;
    alm::utils::Logger early("early", false);
    ALM_LOG_INFO(early, "d", "during main");  // gives the main thread its record state
    events().clear();
    return early.outputStates.size() == 1 ? 0 : 1;
}
