// alm_example_host: a host application around alm_utils, used the way a component of the suite
// uses the library. It walks the road of a typical service call:
//
// 1. The host declares its interpreter (this thread is the main thread) and installs the
//    main-thread dispatcher, which its main loop serves.
// 2. It registers the logging outputs (warnings to standard error, every record to a rotating
//    log file) and logs through alm::utils::Logger.
// 3. A component's connector (AnalysisConnector) answers named calls; the service side listens
//    to the connector's generic events (onAny, through alm::onMainThread, so that they reach
//    the view on the main thread) and shows them (a progress bar, or JSON lines).
// 4. The service side (ServiceSide, driven by the main loop) creates each call's operation with
//    alm::createOperationForService and makes the call with alm::callAsync, which returns a
//    future at once; the connector runs "analyze" on a worker thread and "info" on the main
//    thread, which the main loop serves meanwhile.
// 5. The operation's progress and notifications arrive as "OperationUpdate" and "notifyUser"
//    events; a warning also yields a dashboard diagnostics record, which the host logs.
// 6. Ctrl-C only raises a flag; the main loop sees it and cancels the call's operation through
//    alm::OperationManager; the cancel wakes the work, which stops with alm::OperationCanceled,
//    and the service side shows the call as cancelled.
//
// alm_example_host --help lists the options and the exit statuses.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/signals2/connection.hpp>

#include "AnalysisConnector.hpp"
#include "HostLogging.hpp"
#include "Options.hpp"
#include "ServiceSide.hpp"
#include "Views.hpp"
#include "alm/MainThreadEvents.hpp"
#include "alm/OperationManager.hpp"
#include "alm/platform/Environment.hpp"
#include "alm/platform/MainThreadDispatcher.hpp"
#include "alm/platform/Unicode.hpp"
#include "alm/platform/UsageData.hpp"
#include "alm/utils/Logger.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_INTERRUPTED = 130;  // 128 + SIGINT, as shells report a Ctrl-C

// How often the main loop looks up from serving the dispatcher to redraw the view.
constexpr auto MAIN_LOOP_TICK = 50ms;

// Raised by the SIGINT handler, taken by the main loop. A signal handler may do hardly more than
// this: cancelling takes locks and runs listeners, so the main loop does it.
std::atomic<bool> g_interruptRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

extern "C" void onInterrupt(int /*signal*/) {
    g_interruptRequested.store(true);
}

void installInterruptHandler() {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    // SA_RESETHAND: should the work not stop, a second Ctrl-C ends the program at once.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
}

std::unique_ptr<example::ServiceView> makeView(example::HostOptions const& options) {
    if (options.json) {
        return std::make_unique<example::JsonLinesView>(std::cout, std::cerr);
    }
    char const* const term = std::getenv("TERM");
    bool const terminal =
        ::isatty(STDOUT_FILENO) == 1 && !(term != nullptr && std::string_view(term) == "dumb");
    return std::make_unique<example::ProgressBarView>(
        std::cout, std::cerr, terminal ? std::optional<int>(STDOUT_FILENO) : std::nullopt);
}

std::vector<example::ServiceSide::Call> callsOf(example::HostOptions const& options) {
    std::vector<example::ServiceSide::Call> calls;
    for (std::string const& name : options.calls) {
        alm::json args = alm::json::object();
        if (name == "analyze") {
            args = {{"files", options.files}, {"seconds", options.seconds}};
        }
        calls.push_back({name, std::move(args)});
    }
    return calls;
}

// "operationId=notifyUser, errorId=..., parameters=[], licenseState=3"
std::string describe(platform::UsageData const& data) {
    std::string text;
    for (auto const& [key, value] : data.entries()) {
        text += (text.empty() ? "" : ", ") + key + "=";
        if (auto const* single = std::get_if<std::u16string>(&value)) {
            text += platform::utf16ToUtf8(*single);
        } else if (auto const* list = std::get_if<std::vector<std::u16string>>(&value)) {
            text += "[";
            for (std::size_t i = 0; i < list->size(); ++i) {
                text += (i == 0 ? "" : ", ") + platform::utf16ToUtf8((*list)[i]);
            }
            text += "]";
        } else {
            text += std::to_string(std::get<std::int64_t>(value));
        }
    }
    return text;
}

int runHost(example::HostOptions const& options) {
    // 1. The host's interpreter, with this thread as its main thread, and its dispatcher.
    std::shared_ptr<platform::Interpreter> const interpreter = platform::declareInterpreter();
    std::shared_ptr<platform::MainThreadDispatcher> const dispatcher =
        platform::MainThreadDispatcher::install(*interpreter);

    // 2. What the service side shows, and logging, whose console lines the view places.
    std::unique_ptr<example::ServiceView> const view = makeView(options);
    example::HostLogging const logging(view->logStream(), options.verbose, options.logFile);
    alm::utils::Logger log("example.host");  // after the outputs, so it may log from any thread
    ALM_LOG_INFO(log, "host", "Host started, logging to {0}", options.logFile);
    boost::signals2::scoped_connection const diagnostics = platform::subscribeUsageData(
        [&log](platform::UsageRecordIdentity const& identity, platform::UsageData const& data) {
            ALM_LOG_INFO(log, "diagnostics", "{0} record: {1}", identity.event, describe(data));
        });

    // 3. The component's connector, and the service side listening to its events.
    example::registerAnalysisTexts();
    auto const connector = std::make_shared<example::AnalysisConnector>();
    //    alm::onMainThread hands each event to the main thread, where the main loop serves it:
    //    the view hears the worker thread's progress in order, on the thread that draws it.
    boost::signals2::scoped_connection const events = connector->onAny(
        alm::onMainThread([&view, &log](std::u16string const& name, std::u16string const& channel,
                                        alm::json& payload) {
            // A listener's exception would reach the code that reported the event (or the
            // dispatcher): a display problem must not fail the call.
            try {
                view->showEvent(name, channel, payload);
            } catch (std::exception const& e) {
                ALM_LOG_ERROR(log, "host", "Cannot show an event: {0}", e.what());
            }
        }));

    // 4. The main loop makes the calls (callAsync does not wait for them), serves the dispatcher
    //    (main-thread calls run inside runFor), takes Ctrl-C and redraws the view.
    installInterruptHandler();
    alm::ForwardingOptions forwarding;
    forwarding.minProgressInterval = options.progressInterval;
    example::ServiceSide serviceSide(connector, callsOf(options), *view, log, forwarding);
    serviceSide.advance();
    while (!serviceSide.finished()) {
        dispatcher->runFor(
            [&serviceSide] { return serviceSide.answered() || g_interruptRequested.load(); },
            MAIN_LOOP_TICK);
        if (g_interruptRequested.exchange(false)) {
            ALM_LOG_WARNING(log, "host", "Interrupted: cancelling the call under way");
            if (std::optional<boost::uuids::uuid> const id = serviceSide.stop()) {
                alm::OperationManager::get()->cancelOperation(*id);
            }
        }
        // The events a call emitted before it answered are queued by then: show them before
        // its outcome.
        dispatcher->runPending();
        view->refresh();
        serviceSide.advance();
    }

    // 5. Shutting down: no more main-thread work, and the interpreter goes away.
    dispatcher->close();
    platform::MainThreadDispatcher::uninstall(*interpreter);
    platform::withdrawInterpreter();

    int const status = serviceSide.stopped()     ? EXIT_INTERRUPTED
                       : serviceSide.anyFailed() ? EXIT_FAILED
                                                 : EXIT_OK;
    ALM_LOG_INFO(log, "host", "Host done, exit status {0}", status);
    if (!options.json) {
        std::cout << "Log file: " << options.logFile.string() << '\n';
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<example::HostOptions> options;
    try {
        options = example::parseCommandLine(argc, argv);
    } catch (example::UsageError const& e) {
        std::cerr << "alm_example_host: " << e.what() << "\n"
                  << "Try 'alm_example_host --help'.\n";
        return EXIT_USAGE;
    }
    if (!options) {
        example::printUsage(std::cout);
        return EXIT_OK;
    }
    try {
        return runHost(*options);
    } catch (std::exception const& e) {
        std::cerr << "alm_example_host: " << e.what() << '\n';
        return EXIT_FAILED;
    }
}
