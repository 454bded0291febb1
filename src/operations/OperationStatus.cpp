#include "alm/OperationStatus.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <stdexcept>

#include <boost/container/small_vector.hpp>
#include <boost/random/mersenne_twister.hpp>
#include <boost/uuid/entropy_error.hpp>
#include <boost/uuid/random_generator.hpp>

#include "notifications/SlotFunction.hpp"

namespace alm {

namespace {

// A generator of its own for every main operation: a Mersenne Twister seeded from the operating
// system's random source each time, so no generator state is shared between threads and no lock
// is needed. Boost's self-seeding generator asks the system for each of the engine's 624 state
// words separately (624 system calls, about 0.4 ms per operation); the same words are read here
// in one request and handed to the engine. Throws boost::uuids::entropy_error when the source
// cannot be read.
boost::uuids::uuid newMainId() {
    std::array<std::uint32_t, boost::random::mt19937::state_size> words{};
    auto* bytes = reinterpret_cast<unsigned char*>(words.data());
    std::size_t const wanted = sizeof words;
    std::size_t filled = 0;
    while (filled < wanted) {
        ssize_t const got = ::getrandom(bytes + filled, wanted - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw boost::uuids::entropy_error(errno, "getrandom");
        }
        filled += static_cast<std::size_t>(got);
    }
    auto first = words.begin();
    boost::random::mt19937 engine;
    engine.seed(first, words.end());
    boost::uuids::basic_random_generator<boost::random::mt19937> generator(engine);
    return generator();
}

std::shared_ptr<SharedOperationState> requireState(std::shared_ptr<SharedOperationState> state) {
    if (!state) {
        throw std::invalid_argument("alm::OperationStatus: a sub-operation needs the tree's state");
    }
    return state;
}

// Room for `more` children, growing by doubling as push_back would, but before any child
// exists: once a child is built, nothing may fail until the node owns it.
void reserveChildren(std::vector<std::pair<std::shared_ptr<OperationStatus>, unsigned long>>& list,
                     std::size_t more) {
    std::size_t const needed = list.size() + more;
    if (needed > list.capacity()) {
        list.reserve(std::max(needed, 2 * list.capacity()));
    }
}

// The division after children were added to `node`; `started` is what hasStarted() found
// before (new children have not started, so it still holds).
void divideAfterAdding(OperationStatus& node, bool started) {
    if (started) {
        node.balance_dynamic(node.totalShare);
    } else {
        node.balance_static(node.totalShare);
    }
}

// Unsigned 64-bit sums wrap on overflow; the weights are converted to double as unsigned values.
static_assert(sizeof(unsigned long) == sizeof(std::uint64_t));

// The walks of a tree below keep their path in a list of their own instead of recursing: a chain
// of nested sub-operations may be far deeper than any thread's stack allows. Each entry is a
// node and the next of its children to visit, so a wide node is walked in place; a node's entry
// is dropped when the walk goes down into its last child, so a chain needs one entry at a time.
// A shallow tree's list stays inside the small vector.
constexpr std::size_t WALK_INLINE_NODES = 16;

template <typename Node>
struct WalkEntry {
    Node* node;
    std::size_t next;  // index in node->subOperations
};

// The static division of one node's own shares from `share`; returns the unit of its children
// (weight in parent times unit is a child's share), exactly as the division computes them.
double divideOwnShares(OperationStatus& node, double share) {
    node.totalShare = share;
    if (node.subOperations.empty()) {
        double const unit = node.weight != 0 ? share / static_cast<double>(node.weight) : share;
        node.ownShare = static_cast<double>(node.weight) * unit;
        return unit;
    }
    unsigned long sum = node.weight;
    for (auto const& [child, weightInParent] : node.subOperations) {
        sum += weightInParent;
    }
    double const unit = sum != 0 ? share / static_cast<double>(sum) : share;
    node.ownShare = static_cast<double>(node.weight) * unit;
    return unit;
}

// The destruction of a tree, without recursion. A node's destructor that runs while this thread
// releases the children of another node (the node being released is `releasing`) hands its own
// children to that walk instead of letting its members release them; the walk releases them
// next, depth first and in creation order, so the destruction notices come in the order that
// nested destructors would send them. A destructor that runs any other way (the last owner of a
// node, or a listener dropping another tree in the middle of a notice) starts a walk of its own.
struct Teardown {
    std::vector<std::shared_ptr<OperationStatus>> open;  // the next to release at the back
};
thread_local Teardown* currentTeardown = nullptr;
thread_local OperationStatus const* releasing = nullptr;

// Hands the children of `node`, whose destructor is running, to the walk that releases `node`
// (`handedOver`), or releases them in a walk of its own.
void releaseChildren(OperationStatus& node, bool handedOver) noexcept {
    if (node.subOperations.empty()) {
        return;
    }
    // The node's own listeners go first, as its members would free them before its children.
    { auto const released = std::move(node.aboutToDestroySignal); }
    Teardown own;
    Teardown* const teardown = handedOver ? currentTeardown : &own;
    try {
        teardown->open.reserve(teardown->open.size() + node.subOperations.size());
    } catch (...) {
        // No room for the list: the members release the children, recursively, as before.
        return;
    }
    for (auto it = node.subOperations.rbegin(); it != node.subOperations.rend(); ++it) {
        teardown->open.push_back(std::move(it->first));  // room was made above
    }
    node.subOperations.clear();
    if (handedOver) {
        return;  // the walk that is releasing this node releases them next
    }
    Teardown* const outerTeardown = currentTeardown;
    OperationStatus const* const outerReleasing = releasing;
    currentTeardown = &own;
    while (!own.open.empty()) {
        std::shared_ptr<OperationStatus> next = std::move(own.open.back());
        own.open.pop_back();
        releasing = next.get();
        next.reset();  // destroys the node if this was its last owner
        releasing = nullptr;
    }
    currentTeardown = outerTeardown;
    releasing = outerReleasing;
}

}  // namespace

// ---- SharedOperationState ----

SharedOperationState::SharedOperationState(boost::uuids::uuid const& mainId_) : mainId(mainId_) {}

void SharedOperationState::emitProgress(OperationUpdateEventType const& type,
                                        std::u16string const& message) {
    progressSignal(OperationProgress(mainId, type, progress.load(), message));
}

// ---- Construction and destruction ----

OperationStatus::OperationStatus(unsigned long const& weight_, bool isBackgroundMainThreadOperation)
    : OperationStatus(std::make_shared<SharedOperationState>(newMainId()), weight_) {
    state->isBackgroundMainThreadOperation.store(isBackgroundMainThreadOperation);
    // No sub-operations yet: totalShare becomes 1.0 and ownShare weight * (1.0 / weight).
    balance_static(1.0);
}

OperationStatus::OperationStatus(std::shared_ptr<SharedOperationState> state_,
                                 unsigned long const& weight_)
    : state(requireState(std::move(state_))),
      weight(weight_),
      ownShare(0.0),
      totalShare(0.0),
      completed(false) {
    id = state->mainId;
}

OperationStatus::~OperationStatus() {
    // Decided first: the notices below may run listeners that release other nodes.
    bool const handedOver = releasing == this && currentTeardown != nullptr;
    if (id == state->mainId) {
        // A destructor must not throw. Listener exceptions are dropped here, each step on its
        // own, so that a failing END listener does not keep the destruction notice (which the
        // registry relies on to forget the operation) from being sent.
        try {
            end();
        } catch (...) {
        }
        // end() sends START first when the tree had not started; a START listener that threw
        // has kept END from being sent. START is marked sent by now, so a second end() sends
        // only END. An END listener that threw has marked the tree ended: nothing is repeated.
        if (!state->ended.load()) {
            try {
                end();
            } catch (...) {
            }
        }
        try {
            aboutToDestroySignal(id);
        } catch (...) {
        }
    }
    releaseChildren(*this, handedOver);
}

std::shared_ptr<OperationStatus> OperationStatus::create(unsigned long const& weight,
                                                         bool isBackgroundMainThreadOperation) {
    return std::make_shared<OperationStatus>(weight, isBackgroundMainThreadOperation);
}

// ---- Life of the tree ----

bool OperationStatus::start() {
    bool const wasStarted = state->started.exchange(true);
    if (!wasStarted) {
        state->emitProgress(OperationUpdateEventType::START, {});
    }
    return wasStarted;
}

bool OperationStatus::end() {
    start();
    if (state->ended.exchange(true)) {
        return false;
    }
    state->emitProgress(OperationUpdateEventType::END, {});
    return true;
}

bool OperationStatus::cancel() {
    if (state->canceled.exchange(true)) {
        return false;
    }
    state->emitProgress(OperationUpdateEventType::CANCELED, {});
    return true;
}

// ---- Progress and messages ----

double OperationStatus::progress() {
    double total = 0.0;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        start();
        if (completed) {
            return state->progress.load();
        }
        total = state->progress.load() + (subOperations.empty() ? totalShare : ownShare);
        state->progress.store(total);
        completed = true;
    }
    state->emitProgress(OperationUpdateEventType::PROGRESS, {});
    return total;
}

void OperationStatus::updateMessage(platform::MessageId const& message) {
    start();
    state->emitProgress(OperationUpdateEventType::PROGRESS,
                        platform::MessageCatalogue::getMessage(
                            message, platform::MessageCatalogue::globalLocale()));
}

void OperationStatus::updateMessage(std::u16string const& message) {
    start();
    state->emitProgress(OperationUpdateEventType::PROGRESS, message);
}

void OperationStatus::notifyUser(UserMessage const& message) {
    state->notificationSignal(message);
}

// ---- Queries ----

boost::uuids::uuid OperationStatus::getMainId() const {
    return state->mainId;
}

bool OperationStatus::isMainOperation() const {
    return id == state->mainId;
}

bool OperationStatus::getCanceled() const {
    return state->canceled.load();
}

double OperationStatus::getProgress() const {
    return state->progress.load();
}

bool OperationStatus::getIsBackgroundMainThreadOperation() const {
    return state->isBackgroundMainThreadOperation.load();
}

bool OperationStatus::hasStarted() const {
    if (completed) {
        return true;
    }
    if (subOperations.empty()) {
        return false;
    }
    // Depth first in creation order, stopping at the first node that has booked.
    boost::container::small_vector<WalkEntry<OperationStatus const>, WALK_INLINE_NODES> path;
    path.push_back({this, 0});
    while (!path.empty()) {
        auto& [node, next] = path.back();
        if (next == node->subOperations.size()) {
            path.pop_back();
            continue;
        }
        OperationStatus const* const child = node->subOperations[next++].first.get();
        if (child->completed) {
            return true;
        }
        if (!child->subOperations.empty()) {
            if (next == node->subOperations.size()) {
                path.pop_back();
            }
            path.push_back({child, 0});
        }
    }
    return false;
}

void OperationStatus::setIsMainThreadOperation(bool isMainThreadOperation) {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (totalShare == 1.0 && !hasStarted()) {
        state->isBackgroundMainThreadOperation.store(isMainThreadOperation);
    }
}

// ---- Listeners ----

boost::signals2::connection OperationStatus::onUpdate(UpdateListener listener) {
    return state->progressSignal.connect(detail::toSlotFunction(std::move(listener)));
}

void OperationStatus::onAnyUpdate(UpdateListener listener) {
    connections.push_back(
        state->progressSignal.connect(detail::toSlotFunction(std::move(listener))));
}

boost::signals2::connection OperationStatus::onNotification(NotificationListener listener) {
    return state->notificationSignal.connect(detail::toSlotFunction(std::move(listener)));
}

void OperationStatus::onAnyNotification(NotificationListener listener) {
    connections.push_back(
        state->notificationSignal.connect(detail::toSlotFunction(std::move(listener))));
}

boost::signals2::connection OperationStatus::onAboutToDestroy(DestroyListener listener) {
    return aboutToDestroySignal.connect(detail::toSlotFunction(std::move(listener)));
}

// ---- Sub-operations and division ----

std::shared_ptr<OperationStatus> OperationStatus::createSubOperation(
    unsigned long const& weightInParent, unsigned long const& weight_) {
    std::lock_guard<std::mutex> lock(state->mutex);
    // The dynamic division needs a shared_ptr to this node when it has not booked. Asking for it
    // first makes a node that nobody owns fail before the child is added: a child that has to be
    // dropped again would end the whole tree in its destructor.
    if (!completed && hasStarted()) {
        (void)shared_from_this();
    }
    // Room for the child first, so that once the child exists nothing can fail before it is
    // owned by this node (a child dropped again would end the whole tree in its destructor).
    reserveChildren(subOperations, 1);
    auto child = std::make_shared<OperationStatus>(state, weight_);
    subOperations.emplace_back(child, weightInParent);
    balance(totalShare);
    return child;
}

std::vector<std::shared_ptr<OperationStatus>> OperationStatus::createSubOperations(
    std::size_t count, unsigned long const& weightInParent, unsigned long const& weight_) {
    std::vector<std::shared_ptr<OperationStatus>> children;
    if (count == 0) {
        return children;
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    // One walk decides the division for all of them: the new children have not started, so they
    // do not change what hasStarted() finds.
    bool const started = hasStarted();
    if (!completed && started) {
        (void)shared_from_this();
    }
    children.reserve(count);
    reserveChildren(subOperations, count);
    try {
        for (std::size_t i = 0; i < count; ++i) {
            auto child = std::make_shared<OperationStatus>(state, weight_);
            subOperations.emplace_back(child, weightInParent);  // room was made above
            children.push_back(std::move(child));
        }
    } catch (...) {
        // The children built so far belong to the tree now; give them their shares.
        divideAfterAdding(*this, started);
        throw;
    }
    divideAfterAdding(*this, started);
    return children;
}

std::shared_ptr<OperationStatus> OperationStatus::createTransientSubOperation(
    unsigned long const& weightInParent) {
    return createSubOperation(weightInParent, 0);
}

void OperationStatus::balance(double const& share) {
    if (hasStarted()) {
        balance_dynamic(share);
    } else {
        balance_static(share);
    }
}

void OperationStatus::balance_static(double const& share) {
    // Each entry also keeps the unit of its node's children.
    struct Entry {
        WalkEntry<OperationStatus> at;
        double unit;
    };
    boost::container::small_vector<Entry, WALK_INLINE_NODES> path;
    path.push_back({{this, 0}, divideOwnShares(*this, share)});
    while (!path.empty()) {
        auto& [at, unit] = path.back();
        auto& [node, next] = at;
        if (next == node->subOperations.size()) {
            path.pop_back();
            continue;
        }
        auto const& [child, weightInParent] = node->subOperations[next++];
        OperationStatus& divided = *child;
        double const childUnit =
            divideOwnShares(divided, static_cast<double>(weightInParent) * unit);
        if (!divided.subOperations.empty()) {
            if (next == node->subOperations.size()) {
                path.pop_back();
            }
            path.push_back({{&divided, 0}, childUnit});
        }
    }
}

void OperationStatus::balance_dynamic(double const& share) {
    totalShare = share;

    // The children that have not started, in order, then this node itself if it has not booked.
    std::vector<std::pair<std::shared_ptr<OperationStatus>, unsigned long>> pending;
    pending.reserve(subOperations.size() + 1);
    for (auto const& [child, weightInParent] : subOperations) {
        if (!child->hasStarted()) {
            pending.emplace_back(child, weightInParent);
        }
    }
    if (!completed) {
        pending.emplace_back(shared_from_this(), weight);
    }
    if (pending.empty()) {
        ownShare = 0.0;
        return;
    }

    double pool = 0.0;
    unsigned long sum = 0;
    for (auto const& [node, nodeWeight] : pending) {
        pool += node->ownShare;
        sum += nodeWeight;
    }
    if (sum == 0) {
        ownShare = 0.0;
        return;
    }

    double const unit = pool / static_cast<double>(sum);
    if (!completed) {
        ownShare = static_cast<double>(weight) * unit;
        pending.pop_back();
    }
    for (auto const& [child, weightInParent] : pending) {
        child->balance_static(static_cast<double>(weightInParent) * unit);
    }
}

}  // namespace alm
