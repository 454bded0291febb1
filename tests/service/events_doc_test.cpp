// docs/events.md against the library: each payload example there equals (key by key, with the
// same JSON kinds) what a connector emits, and each order of events it lists is the order a call
// produces, on a worker thread and on the main thread.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <ostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ServiceTestSupport.hpp"
#include "alm/Cancellation.hpp"
#include "alm/OperationManager.hpp"

#ifndef ALM_EVENTS_DOC
#error "ALM_EVENTS_DOC must name docs/events.md"
#endif

namespace {

using namespace alm::test;
using alm::json;

// The path is compiled in through ALM_EVENTS_DOC. An unreadable file throws, so the test fails
// with the path in the message instead of comparing against empty text.
std::string readDoc() {
    std::ifstream in(ALM_EVENTS_DOC);
    if (!in) {
        throw std::runtime_error(std::string("cannot read ") + ALM_EVENTS_DOC);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lines of the fenced block that follows the comment `<!-- <kind>: <name> -->`.
std::vector<std::string> block(std::string const& kind, std::string const& name) {
    std::string const doc = readDoc();
    std::string const marker = "<!-- " + kind + ": " + name + " -->";
    std::size_t const at = doc.find(marker);
    if (at == std::string::npos) {
        throw std::runtime_error("docs/events.md has no " + marker);
    }
    // The search resumes right behind the marker, so the first line read is the empty remainder of
    // the marker's own line, which the loop skips.
    std::istringstream rest(doc.substr(at + marker.size()));
    std::vector<std::string> lines;
    std::string line;
    bool inside = false;
    while (std::getline(rest, line)) {
        // Finding the fence at position 0 is a starts-with test, so an opening fence with a
        // language tag counts as well. The first fence opens the block and the second one ends it.
        if (line.rfind("```", 0) == 0) {
            if (inside) {
                return lines;
            }
            inside = true;
        } else if (inside) {
            lines.push_back(line);
        } else if (!line.empty()) {
            // Text between the marker and a fence ends the search, so a marker that lost its block
            // cannot pick up the block of a later marker.
            break;
        }
    }
    // Reached after that break, and also at the end of the page when no fence was opened or the
    // last one was not closed.
    throw std::runtime_error("no fenced block after " + marker);
}

json example(std::string const& name) {
    std::string text;
    for (auto const& line : block("example", name)) {
        text += line + "\n";
    }
    return json::parse(text);
}

// What a service side can tell apart: integers (signed or not), floating-point numbers, strings.
std::string kind(json const& value) {
    // This has to be asked before type_name(), which answers "number" for integers and
    // floating-point values alike. It is true for signed and unsigned integers.
    if (value.is_number_integer()) {
        return "integer";
    }
    if (value.is_number_float()) {
        return "float";
    }
    return value.type_name();
}

// Needed beside a plain comparison because json's == treats 0 and 0.0 as equal. Equal sizes plus
// the presence of each documented key mean that the key sets are the same. A failed ASSERT leaves
// this helper but not the test that called it.
void expectSameKeysAndKinds(json const& emitted, json const& documented) {
    ASSERT_TRUE(emitted.is_object());
    ASSERT_EQ(emitted.size(), documented.size()) << emitted.dump();
    for (auto const& [key, value] : documented.items()) {
        // The check must come before the lookup below: operator[] on a const json object requires
        // the key to exist.
        ASSERT_TRUE(emitted.contains(key)) << key;
        EXPECT_EQ(kind(emitted[key]), kind(value)) << key;
    }
}

class EventsDoc : public MainThreadTest {
  protected:
    std::shared_ptr<TestConnector> connector = std::make_shared<TestConnector>();
    // Declared after connector because it is built from it; members are initialized in declaration
    // order.
    EventRecorder events{*connector};
};

TEST_F(EventsDoc, OperationUpdateExampleIsWhatTheLibraryEmits) {
    json const documented = example("OperationUpdate");
    auto const op = alm::createOperationForService(connector, 1, false);
    op->createSubOperation(1, 1)->progress();
    op->updateMessage(u"Reading files");

    // The last update is the one caused by updateMessage, so it carries both the progress made by
    // the sub-operation and the message text.
    json emitted = events.named("OperationUpdate").back().payload;
    expectSameKeysAndKinds(emitted, documented);
    std::string const id = emitted.at("id");
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}")));
    // The identifier belongs to this run's operation and cannot match the page. Its form is
    // checked above, then the documented value replaces it so that the remaining fields can be
    // compared as a whole.
    emitted["id"] = documented.at("id");
    EXPECT_EQ(emitted, documented);
}

TEST_F(EventsDoc, NotifyUserExampleIsWhatTheLibraryEmits) {
    json const documented = example("notifyUser");
    auto const op = alm::createOperationForService(connector, 1, false);
    // The timestamp is given explicitly because 0 would be replaced by the current time and could
    // not equal the documented number.
    op->notifyUser(alm::UserMessage(alm::UserMessage::WARN, u"Disk almost full",
                                    u"Only 2 GB left on /data", 1766660000000));

    json const emitted = events.named("notifyUser").back().payload;
    expectSameKeysAndKinds(emitted, documented);
    EXPECT_EQ(emitted, documented);
}

// One scenario of the page's "order of events": what the call's work does.
enum class Scenario { Success, Failure, CancelBeforeStart, CancelWhileRunning };

struct SequenceCase {
    // Selects the "sequence" block of the page and starts the test's label. The worker and
    // main-thread variants share a name, so both must produce the same documented order.
    char const* name;
    Scenario scenario;
    bool onMainThread;
};

// Printed by its name: gtest's default would print the bytes, padding included.
void PrintTo(SequenceCase const& c, std::ostream* out) {
    *out << c.name << (c.onMainThread ? " on the main thread" : " on a worker thread");
}

class EventsDocSequence : public EventsDoc, public ::testing::WithParamInterface<SequenceCase> {};

// Runs the call as the page describes it and lists the events and the callback as the page does.
TEST_P(EventsDocSequence, OrderOfEventsIsWhatACallProduces) {
    auto const [name, scenario, onMainThread] = GetParam();
    // Guards lines, since events and the callback may arrive on another thread than the test body.
    std::mutex mutex;
    std::vector<std::string> lines;
    auto const note = [&](std::string const& line) {
        std::lock_guard const lock(mutex);
        lines.push_back(line);
    };
    boost::signals2::scoped_connection const listener =
        connector->onAny([&](std::u16string const& event, std::u16string const&, json& payload) {
            if (event == u"OperationUpdate") {
                std::ostringstream line;
                // The stream writes a double without trailing zeros, so a start at 0.0 is listed
                // as "OperationUpdate START 0" and a half as "0.5".
                line << "OperationUpdate " << payload.at("type").get<std::string>() << " "
                     << payload.at("progress").get<double>();
                note(line.str());
            }
        });
    connector->onAnyThread = !onMainThread;
    // The init-capture copies scenario, because C++17 does not let a lambda capture a structured
    // binding by name.
    connector->impl = [scenario = scenario](std::string const&, json const&,
                                            std::shared_ptr<alm::OperationStatus> const& op) {
        alm::throwIfCanceled(*op);
        op->createSubOperation(1, 1)->progress();
        if (scenario == Scenario::Failure) {
            throw std::runtime_error("disk full");
        }
        if (scenario == Scenario::CancelWhileRunning) {
            // Cancels through the manager by identifier, as opposed to calling cancel() on the
            // object. The check that follows then ends the work before its second progress step.
            alm::OperationManager::get()->cancelOperation(op->getMainId());
        }
        alm::throwIfCanceled(*op);
        op->progress();
        return json{{"done", true}};
    };

    auto op = alm::createOperationForService(connector, 1, false);
    if (scenario == Scenario::CancelBeforeStart) {
        op->cancel();
    }
    std::atomic<bool> answered{false};
    connector->serviceCall(
        connector, "scan", json::object(),
        [&](Response&& response) {
            if (!response.error) {
                note("callback result " + response.result);
            } else {
                // An exception_ptr can be told apart by type only by rethrowing it. Cancellation
                // is caught ahead of std::exception so that it gets its own line, without an error
                // text.
                try {
                    std::rethrow_exception(response.error);
                } catch (alm::OperationCanceled const&) {
                    note("callback OperationCanceled");
                } catch (std::exception const& e) {
                    note(std::string("callback error ") + e.what());
                }
            }
            // Set after the line is noted, so whoever sees answered as true can rely on the
            // callback's line being in the list.
            answered = true;
        },
        op);
    // In the main-thread variant this thread has to serve the work itself. The other variant must
    // already have answered when serviceCall returns, as the next assertion does not wait.
    if (onMainThread) {
        ASSERT_TRUE(serveUntil([&] { return answered.load(); }));
    }
    ASSERT_TRUE(answered);
    if (scenario != Scenario::Success) {
        // Noted before the reset so that events set off by dropping the operation are listed after
        // it. The reset also runs on success, where an event at that point would add an
        // undocumented line and fail the comparison.
        note("the caller drops the operation");
    }
    op.reset();

    std::lock_guard const lock(mutex);
    EXPECT_EQ(lines, block("sequence", name));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, EventsDocSequence,
    ::testing::Values(SequenceCase{"success", Scenario::Success, false},
                      SequenceCase{"success", Scenario::Success, true},
                      SequenceCase{"failure", Scenario::Failure, false},
                      SequenceCase{"failure", Scenario::Failure, true},
                      SequenceCase{"cancel-before-start", Scenario::CancelBeforeStart, false},
                      SequenceCase{"cancel-before-start", Scenario::CancelBeforeStart, true},
                      SequenceCase{"cancel-while-running", Scenario::CancelWhileRunning, false},
                      SequenceCase{"cancel-while-running", Scenario::CancelWhileRunning, true}),
    [](::testing::TestParamInfo<SequenceCase> const& param) {
        std::string label = param.param.name;
        // gtest allows only letters, digits and underscores in parameter names, and they must be
        // unique, hence the thread suffix: "cancel-before-start" becomes
        // "cancel_before_start_mainThread".
        for (char& c : label) {
            if (c == '-') {
                c = '_';
            }
        }
        return label + (param.param.onMainThread ? "_mainThread" : "_workerThread");
    });

}  // namespace
