#include "service/Forwarding.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include <boost/uuid/uuid_io.hpp>

#include "alm/platform/Unicode.hpp"
#include "alm/utils/TelvoLogger.hpp"

namespace alm::detail {
namespace {

// UTF-8 form of payload text. A lone surrogate (text that is not valid UTF-16) becomes U+FFFD:
// the plain conversion would keep it as an ill-formed byte sequence, and every listener that
// serializes the payload would then fail with the JSON library's type error.
std::string toPayloadText(std::u16string const& text) {
    return platform::utf16ToValidUtf8(text);
}

}  // namespace

json userMessagePayload(UserMessage const& message) {
    json payload;
    payload["type"] = static_cast<std::int64_t>(message.type);
    payload["title"] = toPayloadText(message.title);
    payload["message"] = toPayloadText(message.message);
    payload["timestamp"] = message.timestamp != 0 ? message.timestamp : UserMessage::getTimestamp();
    return payload;
}

json operationProgressPayload(OperationProgress const& progress) {
    json payload;
    // Boost writes the 16 bytes in storage order as lower-case hexadecimal, grouped 8-4-4-4-12.
    payload["id"] = boost::uuids::to_string(progress.id);
    payload["type"] = toString(progress.type);
    payload["progress"] = progress.progress;
    payload["message"] = toPayloadText(progress.message);
    return payload;
}

void forwardUserNotification(IServiceConnector const& connector, UserMessage const& message) {
    json payload = userMessagePayload(message);
    if (message.type == UserMessage::WARN || message.type == UserMessage::ERROR) {
        utils::TelvoLogger::logArgs args;
        args.operationId = u"notifyUser";
        args.errorId = message.title;
        args.licenseState = 3;
        utils::TelvoLogger::logDashboardDiagnostics(args);
    }
    connector.emitGenericEvent(u"notifyUser", payload);
}

void bindOperation(std::weak_ptr<IServiceConnector> const& connector,
                   std::shared_ptr<OperationStatus> const& op) {
    if (!op) {
        throw std::invalid_argument("bindOperationStatusEventsToService: no operation");
    }
    op->onAnyUpdate([connector](OperationProgress const& progress) {
        if (auto const strong = connector.lock()) {
            json payload = operationProgressPayload(progress);
            strong->emitGenericEvent(u"OperationUpdate", payload);
        }
    });
    bindNotifications(connector, op);
}

void bindNotifications(std::weak_ptr<IServiceConnector> const& connector,
                       std::shared_ptr<OperationStatus> const& op) {
    op->onAnyNotification([connector](UserMessage const& message) {
        if (auto const strong = connector.lock()) {
            strong->notifyUser(message);
        }
    });
}

}  // namespace alm::detail

namespace alm {

void IServiceConnector::bindOperationStatusEventsToService(
    std::shared_ptr<IServiceConnector> self, std::shared_ptr<OperationStatus> const& op) {
    detail::bindOperation(self, op);
}

std::shared_ptr<OperationStatus> createOperationForService(
    std::shared_ptr<IServiceConnector> connector, unsigned long const& weight,
    bool isBackgroundMainThreadOperation) {
    // Without a least interval the binding is the plain one (every event forwarded).
    return createOperationForService(std::move(connector), weight, isBackgroundMainThreadOperation,
                                     ForwardingOptions{});
}

}  // namespace alm
