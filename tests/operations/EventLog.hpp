// Records the progress events of an operation tree, for the operation tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/signals2/connection.hpp>

#include "alm/OperationStatus.hpp"

namespace alm::test {

// Disconnects when it goes away, so a tree that outlives the log (and sends END when it is
// destroyed) does not write into a destroyed log.
struct EventLog {
    std::vector<OperationProgress> events;
    boost::signals2::scoped_connection connection;

    explicit EventLog(OperationStatus& node)
        : connection(node.onUpdate([this](OperationProgress const& e) { events.push_back(e); })) {}

    std::vector<OperationUpdateEventType> types() const {
        std::vector<OperationUpdateEventType> out;
        for (auto const& e : events) {
            out.push_back(e.type);
        }
        return out;
    }

    void clear() { events.clear(); }
};

using Types = std::vector<OperationUpdateEventType>;
constexpr auto START = OperationUpdateEventType::START;
constexpr auto PROGRESS = OperationUpdateEventType::PROGRESS;
constexpr auto CANCELED = OperationUpdateEventType::CANCELED;
constexpr auto END = OperationUpdateEventType::END;

}  // namespace alm::test
