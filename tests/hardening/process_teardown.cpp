// A host process that exits while the library's objects are still alive and still referenced
// from static objects: operations (registered, bound to a connector, with sub-operations),
// connectors with listeners and queued main-thread calls, loggers and their outputs. Some statics
// are built before the library's own singletons (so they are destroyed after them), some after,
// and an atexit handler releases more. The process must exit with status 0 and no sanitizer
// report.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "alm/IServiceConnector.hpp"
#include "alm/OperationManager.hpp"
#include "alm/RecursiveSharedMutex.hpp"
#include "alm/UserMessage.hpp"
#include "alm/platform/Environment.hpp"
#include "alm/platform/MainThreadDispatcher.hpp"
#include "alm/utils/Logger.hpp"
#include "alm/utils/LoggerConfig.hpp"
#include "alm/utils/TextOutputs.hpp"

namespace {

class EchoConnector : public alm::IServiceConnector {
  public:
    std::u16string eventChannel() const override { return u"teardown"; }
    alm::json serviceCallImpl(std::string const& name, alm::json const& args,
                              std::shared_ptr<alm::OperationStatus> op) override {
        if (op) {
            op->progress();
        }
        return {{"name", name}, {"args", args}};
    }
};

// Everything a component might keep in a static.
struct Keep {
    std::shared_ptr<EchoConnector> connector;
    std::shared_ptr<alm::OperationStatus> operation;
    std::shared_ptr<alm::OperationStatus> subOperation;
    std::shared_ptr<alm::OperationStatus> unregistered;
    std::unique_ptr<alm::utils::Logger> logger;
    std::shared_ptr<alm::utils::LoggerConfig::Output> output;
    std::ostringstream stream;
    alm::RecursiveSharedMutex mutex;
    int events = 0;

    void fill(char const* name) {
        connector = std::make_shared<EchoConnector>();
        connector->onAny(
            [this](std::u16string const&, std::u16string const&, alm::json&) { ++events; });
        operation = alm::createOperationForService(connector, 2, false);
        subOperation = operation->createSubOperation(1, 1);
        subOperation->progress();
        operation->notifyUser(alm::UserMessage::warn(platform::MessageId("teardown", "Warn"), 0));
        unregistered = alm::OperationStatus::create(1, true);
        unregistered->start();

        // A main-thread call that is queued and never served: the dispatcher still holds it,
        // with the connector and the operation, when the process ends.
        connector->serviceCall(
            connector, "queued", {{"from", name}}, [](alm::IServiceConnector::ServiceResponse&&) {},
            operation);

        logger = std::make_unique<alm::utils::Logger>(name, false);
        output = std::make_shared<alm::utils::StreamOutput>(stream, alm::utils::ALL_LOG_LEVELS);
        alm::utils::LoggerConfig::get()->addOutput(std::weak_ptr(output));
        ALM_LOG_INFO(*logger, "teardown", "kept {0}", name);
        mutex.lock_shared();  // a reader still inside at exit
        mutex.unlock_shared();
    }
};

// Built before the registry, the logger configuration and the dispatcher exist: destroyed last.
Keep early;

std::shared_ptr<alm::OperationStatus> releasedAtExit;

}  // namespace

int main() {
    auto const interpreter = platform::declareInterpreter();
    auto const dispatcher = platform::MainThreadDispatcher::install(*interpreter);

    early.fill("early");

    // Built after the library's singletons: destroyed first.
    static Keep late;
    late.fill("late");

    releasedAtExit = alm::createOperationForService(late.connector, 1, true);
    std::atexit([] { releasedAtExit.reset(); });

    // The owned outputs are kept by the configuration until it is destroyed.
    auto owned = std::make_unique<alm::utils::StreamOutput>(std::cerr, alm::utils::ALL_LOG_LEVELS);
    alm::utils::LoggerConfig::get()->addOutput(std::move(owned));

    if (alm::OperationManager::get()->getNumOperations() < 3) {
        std::cerr << "operations were not registered\n";
        return 1;
    }
    std::cout << "exiting with live objects\n";
    return 0;
}
