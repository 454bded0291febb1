/*
 * Exercises the connector base class through TestConnector, on one thread: first the synchronous
 * call, then the generic events. A call starts its operation, runs the work and ends the
 * operation, and an exception skips the steps that remain. For events, onAny first runs the
 * listener hook if it has not yet succeeded, keeps the connections it returns and then connects
 * the listener. Those connections last until the connector is destroyed. The tests read the
 * connector's public state to see in which order this happens.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "ServiceTestSupport.hpp"

namespace {

using alm::json;
using alm::test::EventRecorder;
using alm::test::TestConnector;

TEST(ServiceConnector, SynchronousCallStartsAndEndsTheOperationAroundTheWork) {
    TestConnector connector;
    // With no impl set the call reaches the base class, and it works without an operation.
    EXPECT_EQ(connector.serviceCall("anything", json::object(), nullptr), json(nullptr))
        << "the base work gives JSON null";

    auto const op = alm::OperationStatus::create(1, false);
    auto const events = alm::test::recordOperation(*op);
    std::vector<std::string> seenByWork;
    connector.impl = [&](std::string const& name, json const& args, auto const& passedOp) {
        // Copies the log while the work is running, which shows that START comes before the work
        // and END only after it.
        seenByWork = *events;
        EXPECT_EQ(passedOp, op);
        return json{{"name", name}, {"args", args}};
    };
    EXPECT_EQ(connector.serviceCall("echo", {{"x", 1}}, op),
              (json{{"name", "echo"}, {"args", {{"x", 1}}}}));
    EXPECT_EQ(seenByWork, std::vector<std::string>{"START"});
    EXPECT_EQ(*events, (std::vector<std::string>{"START", "END"}));
}

TEST(ServiceConnector, SynchronousCallFailureLeavesTheOperationStarted) {
    TestConnector connector;
    connector.impl = [](auto const&, auto const&, auto const&) -> json {
        throw std::runtime_error("work failed");
    };
    auto const op = alm::OperationStatus::create(1, false);
    auto const events = alm::test::recordOperation(*op);
    EXPECT_THROW(connector.serviceCall("fail", json(), op), std::runtime_error);
    // The exception reaches the caller and END is not sent, so a listener cannot take the failed
    // call for a finished one.
    EXPECT_EQ(*events, std::vector<std::string>{"START"});
    EXPECT_FALSE(op->state->ended.load());

    // A failing start() skips the work.
    bool worked = false;
    connector.impl = [&](auto const&, auto const&, auto const&) {
        worked = true;
        return json();
    };
    // A new operation is needed because the first has already started.
    auto const other = alm::OperationStatus::create(1, false);
    // The listener throws on the START update, before the work. It uses logic_error so that it
    // cannot be mistaken for the runtime_error of the earlier work.
    other->onUpdate([](alm::OperationProgress const&) { throw std::logic_error("listener"); });
    EXPECT_THROW(connector.serviceCall("skip", json(), other), std::logic_error);
    EXPECT_FALSE(worked);
}

TEST(ServiceConnector, EmissionSharesThePayloadAndAsksForTheChannelEachTime) {
    TestConnector connector;
    std::vector<std::string> seen;
    auto const first = connector.onAny([&](auto const& name, auto const& channel, json& payload) {
        seen.push_back("first " + platform::utf16ToUtf8(name) + " " +
                       platform::utf16ToUtf8(channel) + " " + payload.dump());
        // Listeners receive the payload by reference, so the second one and the emitter see this
        // addition.
        payload["added"] = true;
    });
    auto const second = connector.onAny([&](auto const&, auto const&, json& payload) {
        seen.push_back("second " + payload.dump());
    });

    // Counts from here, so the checks hold whether or not connecting the listeners asked for the
    // channel.
    int const before = connector.channelCalls;
    json payload = {{"n", 1}};
    connector.emitGenericEvent(u"evt", payload);
    EXPECT_EQ(connector.channelCalls, before + 1);
    connector.channel = u"other";
    connector.emitGenericEvent(u"evt", payload);
    EXPECT_EQ(connector.channelCalls, before + 2);
    json explicitChannel = json::object();
    connector.emitGenericEvent(u"evt", u"given", explicitChannel);
    EXPECT_EQ(connector.channelCalls, before + 2) << "an explicit channel asks for none";

    // The first listener prints before it adds its key, the second after. The second emission
    // reuses the payload, so there even the first listener sees "added". Keys print in sorted
    // order, which puts "added" before "n" although it was set later.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        R"(first evt test-channel {"n":1})",
                        R"(second {"added":true,"n":1})",
                        R"(first evt other {"added":true,"n":1})",
                        R"(second {"added":true,"n":1})",
                        R"(first evt given {})",
                        R"(second {"added":true})",
                    }));
    EXPECT_EQ(payload, (json{{"n", 1}, {"added", true}})) << "the emitter sees the change";
}

TEST(ServiceConnector, AThrowingListenerStopsTheEmission) {
    TestConnector connector;
    int laterCalls = 0;
    auto const thrower = connector.onAny(
        [](auto const&, auto const&, json&) { throw std::runtime_error("listener failed"); });
    // Listeners run in the order they were connected, so this one comes after the thrower and is
    // not reached.
    auto const later = connector.onAny([&](auto const&, auto const&, json&) { ++laterCalls; });
    json payload;
    EXPECT_THROW(connector.emitGenericEvent(u"evt", payload), std::runtime_error);
    EXPECT_EQ(laterCalls, 0);
}

TEST(ServiceConnector, ListenerHookRunsOnceBeforeTheFirstListener) {
    TestConnector connector;
    json nothing;
    connector.emitGenericEvent(u"unheard", nothing);
    EXPECT_EQ(connector.hookCalls, 0) << "emitting without listeners does not run the hook";

    // 99 is no plausible slot count, so a hook that did not run cannot pass for one that saw 0
    // slots.
    std::size_t slotsWhenHookRan = 99;
    connector.hook = [&] {
        slotsWhenHookRan = connector.genericEventSignal.num_slots();
        return std::vector<boost::signals2::connection>{};
    };
    std::vector<int> order;
    auto const a = connector.onAny([&](auto const&, auto const&, json&) { order.push_back(1); });
    auto const b = connector.onAny([&](auto const&, auto const&, json&) { order.push_back(2); });
    // The second onAny does not run the hook again, because the first run succeeded.
    EXPECT_EQ(connector.hookCalls, 1);
    EXPECT_EQ(slotsWhenHookRan, 0u);
    EXPECT_TRUE(connector.listenerImplAdded);

    json payload;
    connector.emitGenericEvent(u"evt", payload);
    connector.emitGenericEvent(u"evt", payload);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 1, 2}));
}

TEST(ServiceConnector, AListenerHookMayListenOnItsOwnConnector) {
    // The inner onAny runs the hook again (it has not yet succeeded); the hook's own guard stops
    // there. Both listeners are connected, and the outer hook's connections are the ones kept.
    TestConnector connector;
    // Two separate sources make it possible to tell whose connection the connector kept.
    boost::signals2::signal<void()> outerSource;
    boost::signals2::signal<void()> innerSource;
    bool inside = false;
    int heard = 0;
    connector.hook = [&] {
        if (inside) {
            return std::vector<boost::signals2::connection>{innerSource.connect([] {})};
        }
        // Set before the nested onAny, because that call runs this hook again; without the guard
        // the two would call each other without end.
        inside = true;
        (void)connector.onAny([&](auto const&, auto const&, json&) { ++heard; });
        inside = false;
        return std::vector<boost::signals2::connection>{outerSource.connect([] {})};
    };
    auto const outer = connector.onAny([&](auto const&, auto const&, json&) { ++heard; });
    EXPECT_EQ(connector.hookCalls, 2);
    EXPECT_TRUE(connector.listenerImplAdded);
    json payload;
    connector.emitGenericEvent(u"evt", payload);
    // One emission reaches both the listener added inside the hook and the outer one.
    EXPECT_EQ(heard, 2);
    ASSERT_EQ(connector.listenerConnections.size(), 1u);
    connector.listenerConnections[0].disconnect();
    EXPECT_EQ(outerSource.num_slots(), 0u) << "the connection kept is the outer hook's";
    // The inner hook's connection is no longer in the list but still connected, since dropping a
    // plain Boost connection object does not disconnect it.
    EXPECT_EQ(innerSource.num_slots(), 1u);
}

TEST(ServiceConnector, AFailingListenerHookIsRunAgainByTheNextListener) {
    TestConnector connector;
    bool fail = true;
    connector.hook = [&] {
        if (fail) {
            throw std::runtime_error("no source");
        }
        return std::vector<boost::signals2::connection>{};
    };
    int calls = 0;
    // The hook throws before the listener is connected, so the failed onAny leaves neither a slot
    // nor the flag behind.
    EXPECT_THROW(connector.onAny([&](auto const&, auto const&, json&) { ++calls; }),
                 std::runtime_error);
    EXPECT_FALSE(connector.listenerImplAdded);
    EXPECT_EQ(connector.genericEventSignal.num_slots(), 0u) << "the listener was not connected";

    fail = false;
    auto const connection = connector.onAny([&](auto const&, auto const&, json&) { ++calls; });
    EXPECT_EQ(connector.hookCalls, 2);
    EXPECT_TRUE(connector.listenerImplAdded);
    json payload;
    connector.emitGenericEvent(u"evt", payload);
    // A count of 2 would mean that the listener from the failed attempt had been connected after
    // all.
    EXPECT_EQ(calls, 1);

    connection.disconnect();
    connector.emitGenericEvent(u"evt", payload);
    EXPECT_EQ(calls, 1) << "a disconnected listener hears nothing";
}

// A connector that subscribes to an outside event source the first time somebody listens, and
// forwards what the source fires as generic events.
TEST(ServiceConnector, DestructionDisconnectsTheHookConnections) {
    // Declared outside the block so that it outlives the connector and can be inspected and fired
    // afterwards.
    boost::signals2::signal<void(int)> source;
    int forwarded = 0;
    {
        auto connector = std::make_shared<TestConnector>();
        TestConnector* const raw = connector.get();
        // Captures a raw pointer, since the connector stores this hook: a shared pointer here
        // would make the connector own itself, and it would not be destroyed at the end of the
        // block.
        connector->hook = [&source, raw] {
            return std::vector<boost::signals2::connection>{source.connect([raw](int value) {
                json payload = value;
                raw->emitGenericEvent(u"fromSource", payload);
            })};
        };
        // This first listener makes the hook run, which connects the connector to the source;
        // source(1) then travels through the forwarding slot to this listener.
        auto const listener =
            connector->onAny([&](auto const&, auto const&, json&) { ++forwarded; });
        source(1);
        EXPECT_EQ(forwarded, 1);
        ASSERT_EQ(connector->listenerConnections.size(), 1u);
        EXPECT_TRUE(connector->listenerConnections.front().connected());
    }
    // Leaving the block released the only shared pointer, so the connector is gone and its slot
    // must be gone with it.
    EXPECT_EQ(source.num_slots(), 0u);
    source(2);  // would call into the destroyed connector if it were still connected
    EXPECT_EQ(forwarded, 1);
}

}  // namespace
