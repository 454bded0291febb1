// A fixture whose test thread is the interpreter's main thread and serves its dispatcher, for the
// tests of the platform's dispatcher and of everything that queues work on the main thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "alm/platform/Environment.hpp"
#include "alm/platform/MainThreadDispatcher.hpp"

namespace alm::test {

class MainThreadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        interpreter = platform::declareInterpreter();
        dispatcher = platform::MainThreadDispatcher::install(*interpreter);
    }
    void TearDown() override {
        if (dispatcher && servePendingAtTearDown) {
            dispatcher->runPending();
        }
        dispatcher.reset();
        interpreter.reset();
        platform::withdrawInterpreter();
    }

    /// Serves the main thread until `condition` holds (at most ten seconds).
    bool serveUntil(std::function<bool()> const& condition) {
        return dispatcher->runFor(condition, std::chrono::seconds(10));
    }

    /// Whether TearDown runs what is still queued before the dispatcher goes: the calls a test
    /// left behind then end as they would on a host. A test of the dispatcher itself turns it
    /// off, so that what it leaves queued is destroyed without running.
    bool servePendingAtTearDown = true;

    std::shared_ptr<platform::Interpreter> interpreter;
    std::shared_ptr<platform::MainThreadDispatcher> dispatcher;
};

}  // namespace alm::test
