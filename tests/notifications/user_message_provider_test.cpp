/*
 * Checks how a provider passes user messages to its listeners, and when a listener stops hearing
 * them. The tests register callbacks through two calls: onUserNotification, whose returned
 * connection is used to disconnect, and onAnyUserNotification, whose connections the provider
 * keeps itself in `connections`. The callbacks mostly come from a Log, so one list of
 * "name:message" entries shows order, omissions and mix-ups between providers at once.
 */
#include "alm/UserMessageProvider.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/function.hpp>

namespace {

using alm::UserMessage;
using alm::UserMessageProvider;

UserMessage sample(char16_t const* text) {
    return UserMessage(UserMessage::INFO, u"t", text, 1);
}

// Collects what each named listener received, in arrival order, as "name:message".
struct Log {
    std::vector<std::u16string> entries;
    UserMessageProvider::Listener listener(std::u16string name) {
        // The name is copied into the callback but the Log is held by pointer, so the Log must
        // stay alive and in place while messages are still being sent to it.
        return [this, name](UserMessage const& m) { entries.push_back(name + u":" + m.message); };
    }
};

TEST(UserMessageProvider, PublishingWithoutListenersDoesNothing) {
    UserMessageProvider provider;
    EXPECT_NO_THROW(provider.notifyUser(sample(u"x")));
    UserMessageProvider const& constProvider = provider;
    EXPECT_NO_THROW(constProvider.notifyUser(sample(u"x")));
}

TEST(UserMessageProvider, ListenersRunInConnectionOrderWhicheverRegistration) {
    UserMessageProvider provider;
    Log log;
    provider.onAnyUserNotification(log.listener(u"a"));
    auto const connection = provider.onUserNotification(log.listener(u"b"));
    provider.onAnyUserNotification(log.listener(u"c"));
    // Of the three registrations, only a and c are counted here; b came through
    // onUserNotification, so the caller holds its connection instead.
    EXPECT_EQ(provider.connections.size(), 2u);
    EXPECT_TRUE(connection.connected());

    provider.notifyUser(sample(u"1"));
    // Sending through a const reference must reach the same listeners in the same order.
    static_cast<UserMessageProvider const&>(provider).notifyUser(sample(u"2"));
    EXPECT_EQ(log.entries,
              (std::vector<std::u16string>{u"a:1", u"b:1", u"c:1", u"a:2", u"b:2", u"c:2"}));
}

TEST(UserMessageProvider, DisconnectedListenerHearsNothingMore) {
    UserMessageProvider provider;
    Log log;
    auto connection = provider.onUserNotification(log.listener(u"a"));
    provider.onUserNotification(log.listener(u"b"));
    provider.notifyUser(sample(u"1"));
    connection.disconnect();
    provider.notifyUser(sample(u"2"));
    EXPECT_EQ(log.entries, (std::vector<std::u16string>{u"a:1", u"b:1", u"b:2"}));
}

TEST(UserMessageProvider, CopiesShareNoListeners) {
    UserMessageProvider source;
    Log log;
    source.onAnyUserNotification(log.listener(u"source"));

    UserMessageProvider copy(source);
    EXPECT_TRUE(copy.connections.empty());
    copy.onAnyUserNotification(log.listener(u"copy"));
    copy.notifyUser(sample(u"1"));
    source.notifyUser(sample(u"2"));
    EXPECT_EQ(log.entries, (std::vector<std::u16string>{u"copy:1", u"source:2"}));

    // Assignment changes nothing on either side.
    log.entries.clear();
    // Had assignment carried listeners over, message 3 would also show up as "source:3" or lose
    // its "copy:3" entry. The size of 1 is copy's own listener, registered before the assignment.
    copy = source;
    source = copy;
    EXPECT_EQ(copy.connections.size(), 1u);
    copy.notifyUser(sample(u"3"));
    source.notifyUser(sample(u"4"));
    EXPECT_EQ(log.entries, (std::vector<std::u16string>{u"copy:3", u"source:4"}));
}

TEST(UserMessageProvider, ThrowingListenerStopsDeliveryOfThatMessage) {
    UserMessageProvider provider;
    Log log;
    provider.onUserNotification(log.listener(u"a"));
    provider.onUserNotification([](UserMessage const&) { throw std::runtime_error("boom"); });
    provider.onUserNotification(log.listener(u"c"));
    EXPECT_THROW(provider.notifyUser(sample(u"1")), std::runtime_error);
    // Delivery follows connection order, so a has its entry before the throw and c is never
    // reached.
    EXPECT_EQ(log.entries, (std::vector<std::u16string>{u"a:1"}));
}

TEST(UserMessageProvider, EmptyListenerFailsWhenReached) {
    UserMessageProvider provider;
    Log log;
    provider.onUserNotification(log.listener(u"a"));
    // Registering an empty listener is accepted. The error appears at the first notifyUser, after
    // the listeners ahead of it have run.
    EXPECT_NO_THROW(provider.onAnyUserNotification(UserMessageProvider::Listener{}));
    EXPECT_THROW(provider.notifyUser(sample(u"1")), boost::bad_function_call);
    EXPECT_EQ(log.entries, (std::vector<std::u16string>{u"a:1"}));
}

TEST(UserMessageProvider, ListenerMayDisconnectItself) {
    UserMessageProvider provider;
    int calls = 0;
    // Declared before the registration so that the lambda can capture it by reference; it gets its
    // value before the first message is sent.
    boost::signals2::connection self;
    self = provider.onUserNotification([&](UserMessage const&) {
        ++calls;
        self.disconnect();
    });
    provider.notifyUser(sample(u"1"));
    provider.notifyUser(sample(u"2"));
    EXPECT_EQ(calls, 1);
}

TEST(UserMessageProvider, DestroyingTheProviderDisconnects) {
    // Lives outside the inner block so that it can still be queried once the provider is gone.
    boost::signals2::connection connection;
    {
        UserMessageProvider provider;
        connection = provider.onUserNotification([](UserMessage const&) {});
        EXPECT_TRUE(connection.connected());
    }
    EXPECT_FALSE(connection.connected());
}

}  // namespace
