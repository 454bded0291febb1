// Shared pieces of the service connector tests: a configurable connector, an event recorder,
// an operation event log; the fixture whose thread serves as the host's main thread is
// tests/support/MainThread.hpp.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "alm/IServiceConnector.hpp"
#include "alm/platform/Unicode.hpp"
#include "support/MainThread.hpp"

namespace alm::test {

using Callback = IServiceConnector::ServiceCallback;
using Response = IServiceConnector::ServiceResponse;

// A connector whose work, listener hook and scheduling are chosen through public members. With
// `impl` or `hook` empty the base class behaviour runs, so the same type also serves to test the
// base.
class TestConnector : public IServiceConnector {
  public:
    using Impl = std::function<json(std::string const&, json const&,
                                    std::shared_ptr<OperationStatus> const&)>;
    using Hook = std::function<std::vector<boost::signals2::connection>()>;

    std::u16string eventChannel() const override {
        ++channelCalls;
        return channel;
    }

    json serviceCallImpl(std::string const& name, json const& args,
                         std::shared_ptr<OperationStatus> op) override {
        if (impl) {
            return impl(name, args, op);
        }
        return IServiceConnector::serviceCallImpl(name, args, op);
    }

    void scheduleServiceCall(std::shared_ptr<IServiceConnector> self, std::string const& name,
                             json const& args, Callback callback,
                             std::shared_ptr<OperationStatus> op) noexcept override {
        // Selects the scheduler for each call, so one test body can cover both routes by flipping
        // a flag before calling.
        if (onAnyThread) {
            scheduleOnAnyThread(self, name, args, callback, op);
        } else {
            IServiceConnector::scheduleServiceCall(self, name, args, callback, op);
        }
    }

    std::vector<boost::signals2::connection> addGenericEventListenerImpl() override {
        ++hookCalls;
        return hook ? hook() : IServiceConnector::addGenericEventListenerImpl();
    }

    std::u16string channel = u"test-channel";
    Impl impl;
    Hook hook;
    bool onAnyThread = false;
    // Mutable because eventChannel() is const, and atomic so that calls from several threads can
    // be counted.
    mutable std::atomic<int> channelCalls{0};
    std::atomic<int> hookCalls{0};
};

/// One generic event as a listener saw it.
struct Event {
    std::string name;
    std::string channel;
    json payload;
};

/// Records the generic events of a connector; thread-safe.
class EventRecorder {
  public:
    explicit EventRecorder(IServiceConnector& connector)
        : m_connection(connector.onAny(
              [this](std::u16string const& name, std::u16string const& channel, json& payload) {
                  std::lock_guard lock(m_mutex);
                  // The event keeps its own copy of the payload, so changes that later listeners
                  // make to the shared one do not reach the record.
                  m_events.push_back(
                      {platform::utf16ToUtf8(name), platform::utf16ToUtf8(channel), payload});
              })) {}

    std::vector<Event> events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    std::vector<Event> named(std::string const& name) const {
        std::vector<Event> result;
        // events() returns a copy made under the lock, so the filtering runs without holding up
        // the listener.
        for (auto const& event : events()) {
            if (event.name == name) {
                result.push_back(event);
            }
        }
        return result;
    }

  private:
    mutable std::mutex m_mutex;
    std::vector<Event> m_events;
    // Declared last on purpose: the mutex and the list exist before the first event can arrive,
    // and the listener is disconnected before they are destroyed.
    boost::signals2::scoped_connection m_connection;
};

/// The event types an operation tree sent, as their names.
inline std::shared_ptr<std::vector<std::string>> recordOperation(OperationStatus& op) {
    // The listener shares ownership of the log and its mutex, so both live as long as either side
    // needs them. The mutex is not handed out, so read the log only when no update can be
    // arriving.
    auto log = std::make_shared<std::vector<std::string>>();
    auto mutex = std::make_shared<std::mutex>();
    op.onUpdate([log, mutex](OperationProgress const& progress) {
        std::lock_guard lock(*mutex);
        log->push_back(toString(progress.type));
    });
    return log;
}

/// A callback that records each response and the thread it ran on.
struct CallbackLog {
    struct Call {
        std::string result;
        std::exception_ptr error;
        std::thread::id thread;
    };

    // The returned callback points to this object, which must outlive every call that can still
    // answer.
    Callback callback() {
        return [this](Response&& response) {
            std::lock_guard lock(mutex);
            calls.push_back({response.result, response.error, std::this_thread::get_id()});
        };
    }
    std::size_t size() const {
        std::lock_guard lock(mutex);
        return calls.size();
    }

    // Guards `calls`; use size() while responses may still arrive and read `calls` directly only
    // once they have stopped.
    mutable std::mutex mutex;
    std::vector<Call> calls;
};

/// The message of the exception in `error`, or "" when it holds none.
inline std::string errorText(std::exception_ptr const& error) {
    // std::rethrow_exception needs a non-null pointer, hence the early return.
    if (!error) {
        return "";
    }
    try {
        std::rethrow_exception(error);
    } catch (std::exception const& e) {
        return e.what();
    } catch (...) {
        // Reached when the thrown object does not derive from std::exception and so has no message
        // to give.
        return "unknown";
    }
}

}  // namespace alm::test
