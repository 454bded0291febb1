#include "alm/Cancellation.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <mutex>

#include <boost/signals2/connection.hpp>

#include "alm/OperationStatus.hpp"

namespace alm {
namespace {

// The stop source of each tree that has handed out a token. The tree's state has no room for
// one (its members are fixed), so the sources live beside it, in this table.
//
// Keys are weak references compared by owner (control block): an entry keeps neither the tree
// nor anything of it alive, and a later tree built at the same address cannot be mistaken for a
// dead one, whose expired reference still names its own control block. Entries of dead trees are
// pruned when the table has doubled since the last pruning, so the table stays within twice the
// number of live trees that have tokens, at an amortised constant cost per new tree.
class StopSources {
  public:
    // The tree's source, made (with its listener) on the first call for the tree.
    std::stop_source sourceFor(std::shared_ptr<SharedOperationState> const& state) {
        std::lock_guard const lock(m_mutex);
        auto const found = m_sources.find(state);
        if (found != m_sources.end()) {
            return found->second;
        }
        if (m_sources.size() >= m_pruneAt) {
            std::erase_if(m_sources, [](auto const& entry) { return entry.first.expired(); });
            m_pruneAt = std::max(MIN_PRUNE_AT, 2 * m_sources.size());
        }
        std::stop_source const source;
        auto const added = m_sources.emplace(state, source).first;
        try {
            // Connected under the table's lock, so that a second caller for the same tree finds
            // the entry only once the listener is in place: a cancel that a token's maker did not
            // see in the flag is then heard by the listener. At the front, so that a listener of
            // the tree that throws on CANCELED cannot keep the stop from being requested. The
            // listener holds only the stop source (never the tree) and disconnects itself once
            // it has requested the stop: a tree sends CANCELED once.
            state->progressSignal.connect_extended(
                [source](boost::signals2::connection const& self,
                         OperationProgress const& event) mutable {
                    if (event.type == OperationUpdateEventType::CANCELED) {
                        source.request_stop();
                        self.disconnect();
                    }
                },
                boost::signals2::at_front);
        } catch (...) {
            m_sources.erase(added);
            throw;
        }
        return source;
    }

  private:
    static constexpr std::size_t MIN_PRUNE_AT = 64;

    std::mutex m_mutex;
    std::map<std::weak_ptr<SharedOperationState>, std::stop_source, std::owner_less<>> m_sources;
    std::size_t m_pruneAt = MIN_PRUNE_AT;
};

StopSources& stopSources() {
    // Never destroyed: tokens may be asked for while other static objects are torn down.
    static auto* const instance = new StopSources;
    return *instance;
}

}  // namespace

void throwIfCanceled(OperationStatus const& op) {
    if (op.getCanceled()) {
        throw OperationCanceled(operations::Canceled{});
    }
}

std::stop_token stopTokenOf(std::shared_ptr<OperationStatus> const& op) {
    if (!op) {
        return {};
    }
    std::stop_source source = stopSources().sourceFor(op->state);
    // Read after the listener is connected: a cancel whose CANCELED came too early for the
    // listener has set the flag by now.
    if (op->getCanceled()) {
        source.request_stop();
    }
    return source.get_token();
}

}  // namespace alm
