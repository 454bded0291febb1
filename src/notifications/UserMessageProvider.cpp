#include "alm/UserMessageProvider.hpp"

#include <utility>

#include "notifications/SlotFunction.hpp"

namespace alm {

UserMessageProvider::UserMessageProvider() = default;

// A copy deliberately shares nothing with its source: the source's listeners subscribed to the
// source, not to whatever is later built from it.
UserMessageProvider::UserMessageProvider(UserMessageProvider const& /*other*/) {}

UserMessageProvider& UserMessageProvider::operator=(UserMessageProvider const& /*other*/) {
    return *this;
}

UserMessageProvider::~UserMessageProvider() = default;

boost::signals2::connection UserMessageProvider::onUserNotification(Listener listener) {
    return notificationSignal.connect(detail::toSlotFunction(std::move(listener)));
}

void UserMessageProvider::onAnyUserNotification(Listener listener) {
    connections.push_back(notificationSignal.connect(detail::toSlotFunction(std::move(listener))));
}

void UserMessageProvider::notifyUser(UserMessage const& message) {
    notificationSignal(message);
}

void UserMessageProvider::notifyUser(UserMessage const& message) const {
    notificationSignal(message);
}

}  // namespace alm
