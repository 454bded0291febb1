// GCC 12 with the address sanitizer reports Boost.Signals2's connect() as reading the optional
// group of an ungrouped slot uninitialized (a known false positive inside Boost's headers: the
// value is only read when the group is set). The warning is raised after inlining, where a
// push/pop around the include does not reach it, so it is switched off for this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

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
