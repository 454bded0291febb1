// Long-running operations: a tree of weighted nodes with rolled-up progress, cooperative
// cancellation, progress events and user notifications.
//
// The root (the main operation) is created with a weight; the working code splits it into
// weighted sub-operations, books each node's share with progress() when that node's work is
// done, updates the message shown to the user and finally ends the tree. Every node of a tree
// shares one SharedOperationState: the tree's identifier, its started/ended/canceled flags, the
// overall total, the tree lock and the two event channels. A listener registered on any node
// therefore hears the whole tree. Cancelling only raises a flag and sends CANCELED; the work
// polls getCanceled() and stops by itself (alm/Cancellation.hpp adds throwIfCanceled() with its
// standard exception, and a std::stop_token that a cancel requests to stop).
//
//     auto op = alm::OperationStatus::create(1, false);
//     op->onUpdate([](alm::OperationProgress const& e) { show(e.progress); });
//     auto parse = op->createSubOperation(1, 1);      // half of the whole
//     auto write = op->createSubOperation(2, 1);      // then 1/4, 1/4 and 1/2
//     parse->progress();                              // START, PROGRESS 0.25
//     write->progress();  op->progress();             // PROGRESS 0.75, PROGRESS 1.0
//     op->end();                                      // END
//
// How shares are divided: a node of weight w whose children carry the weights c1..cn in this
// node splits its share T into unit = T / (w + c1 + ... + cn) (the sum in unsigned 64-bit
// arithmetic, wrapping), keeps w * unit for its own work and gives ci * unit to child i. Before
// anything under a node has booked, adding a child divides the node's share from scratch
// (balance_static). Afterwards only what is still open is divided again (balance_dynamic): the
// own shares of the node (if it has not booked) and of its children that have not started are
// pooled and spread over their weights; booked shares are never revised.
//
// Threading:
// - Any thread may call any member. START, CANCELED and END are each sent at most once per tree,
//   also under races (the flags are set by atomic exchange); the total and the main-thread flag
//   are atomics read without the lock.
// - The tree lock is taken only by progress(), createSubOperation(), createSubOperations(),
//   createTransientSubOperation() and setIsMainThreadOperation(), each once. progress() sends
//   START (if the tree had not started) with the lock held: a START listener must not call those
//   five on the same tree. PROGRESS is sent after the lock is released, so concurrent bookings
//   may deliver their PROGRESS events in either order.
// - hasStarted(), balance(), balance_static() and balance_dynamic() take no lock: outside the
//   library they must not run while another thread books or adds sub-operations in the tree.
// - Registrations with onAnyUpdate()/onAnyNotification() on one node must not overlap.
// - Listeners run synchronously on the emitting thread, in connection order. An exception from a
//   listener reaches the caller of the emitting member after the state change has been made; the
//   remaining listeners are not called for that event.
//
// Destruction: destroying a node calls end() (so the tree's END is sent if it had not been) and
// then fires the node's destruction notice with its identifier. A parent owns its children, so
// the main operation goes first and later destructions find the tree ended. Nothing escapes the
// destructor: an exception thrown by an END listener is discarded and the destruction notice is
// still sent; an exception thrown by a destruction listener is discarded too, and the listeners
// after it are not called for that notice. The process goes on in both cases.
//
// Depth: no walk of a tree recurses (the started test, the divisions, the destruction of owned
// children), so a chain of nested sub-operations of any depth works on a thread with a small
// stack; the destruction notices still come depth first, in creation order.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/uuid/uuid.hpp>

#include "alm/Export.hpp"
#include "alm/OperationProgress.hpp"
#include "alm/UserMessage.hpp"
#include "alm/platform/Messages.hpp"

namespace alm {

/// The part of an operation tree that all its nodes share; it lives as long as any node of the
/// tree. Its members are exposed for inspection and for the tree's own nodes; code outside the
/// tree should go through OperationStatus.
class ALM_API SharedOperationState {
  public:
    /// A fresh state with the nil identifier, all flags false, total 0.0 and empty signals; for
    /// building nodes of a tree by hand (assign `mainId` before the first node is built).
    SharedOperationState() = default;

    /// A fresh state for the tree `mainId`: all flags false, total 0.0, empty signals.
    explicit SharedOperationState(boost::uuids::uuid const& mainId);

    SharedOperationState(SharedOperationState const&) = delete;
    SharedOperationState& operator=(SharedOperationState const&) = delete;

    /// Builds an event from `mainId`, `type`, the total as it is now and `message`, and fires
    /// progressSignal with it. Listener exceptions reach the caller.
    void emitProgress(OperationUpdateEventType const& type, std::u16string const& message);

    /// The tree's identifier, carried by every event and taken by every node.
    boost::uuids::uuid mainId{};
    /// Set once, by the call that sends START.
    std::atomic<bool> started{false};
    /// Set once, by the call that sends END.
    std::atomic<bool> ended{false};
    /// Set once, by the call that sends CANCELED; the work polls it and stops by itself.
    std::atomic<bool> canceled{false};
    /// The overall total: the sum of the shares booked so far (never clamped).
    std::atomic<double> progress{0.0};
    /// Whether the tree's work runs on the application's main thread, so that a sweep over
    /// main-thread operations cancels it.
    std::atomic<bool> isBackgroundMainThreadOperation{false};
    /// The tree lock (not recursive).
    std::mutex mutex;
    /// Carries the tree's progress events to the listeners of every node.
    boost::signals2::signal<void(OperationProgress const&)> progressSignal;
    /// Carries the tree's user notifications to the listeners of every node.
    boost::signals2::signal<void(UserMessage const&)> notificationSignal;
};

/// One node of an operation tree: the main operation or a sub-operation. Nodes are owned by
/// std::shared_ptr (a parent owns its children); build main operations with create().
class ALM_API OperationStatus : public std::enable_shared_from_this<OperationStatus> {
  public:
    /// Hears the tree's progress events (START, PROGRESS, CANCELED, END).
    using UpdateListener = std::function<void(OperationProgress const&)>;
    /// Hears the user notifications sent through any node of the tree.
    using NotificationListener = std::function<void(UserMessage const&)>;
    /// Hears a node's destruction notice, with the node's identifier.
    using DestroyListener = std::function<void(boost::uuids::uuid const&)>;

    /// A main operation: a new tree with a fresh random (version 4) identifier and the whole,
    /// 1.0, as its share. Throws boost::uuids::entropy_error when the system's random source
    /// cannot be read. Prefer create(): a main operation that will get sub-operations after
    /// something in it has booked must be owned by a std::shared_ptr.
    OperationStatus(unsigned long const& weight, bool isBackgroundMainThreadOperation);

    /// A node of the existing tree `state` with its own weight `weight` and no share yet. Used
    /// for sub-operations; does not divide anything. Throws std::invalid_argument when `state`
    /// is empty.
    OperationStatus(std::shared_ptr<SharedOperationState> state, unsigned long const& weight);

    OperationStatus(OperationStatus const&) = delete;
    OperationStatus& operator=(OperationStatus const&) = delete;

    /// Calls end(), then fires the destruction notice with the node's identifier. Lets nothing
    /// escape (see the header comment for what happens to listener exceptions).
    ~OperationStatus();

    /// A main operation owned by a std::shared_ptr. Throws as the constructor does.
    static std::shared_ptr<OperationStatus> create(unsigned long const& weight,
                                                   bool isBackgroundMainThreadOperation);

    // ---- Life of the tree ----

    /// Marks the tree started and sends START if it had not been. Returns whether the tree had
    /// been started before: false when this call started it.
    bool start();

    /// start(), then marks the tree ended; true (and END sent) when this call ended it, false
    /// (nothing sent) when it had ended before.
    bool end();

    /// Marks the tree cancelled; true (and CANCELED sent) when this call cancelled it, false
    /// otherwise. Neither starts nor ends the tree nor changes any share.
    bool cancel();

    // ---- Progress and messages ----

    /// Books this node's share once: its totalShare if it has no sub-operations, else its
    /// ownShare. Starts the tree (START under the tree lock), then sends PROGRESS and returns
    /// the new total. A node that had booked already returns the current total and sends
    /// nothing. If a START listener throws, the node stays unbooked.
    double progress();

    /// start(), then PROGRESS carrying the catalogue text of `message` in the global locale.
    void updateMessage(platform::MessageId const& message);

    /// start(), then PROGRESS carrying `message`.
    void updateMessage(std::u16string const& message);

    /// Sends `message` to the tree's notification listeners; does not start the tree.
    void notifyUser(UserMessage const& message);

    // ---- Queries (no lock taken) ----

    /// The tree's identifier: the key under which OperationManager knows the main operation.
    [[nodiscard]] boost::uuids::uuid getMainId() const;
    /// Whether the node's identifier is the tree's; every node takes the tree's identifier, so
    /// this holds for sub-operations as well.
    [[nodiscard]] bool isMainOperation() const;
    /// Whether the tree has been cancelled; long-running work should poll it and stop.
    [[nodiscard]] bool getCanceled() const;
    /// The tree's overall total as it is now (the sum of the shares booked so far, not clamped).
    [[nodiscard]] double getProgress() const;
    /// Whether the tree's work is marked as running on the application's main thread.
    [[nodiscard]] bool getIsBackgroundMainThreadOperation() const;

    /// Whether this node or any node beneath it has booked. Takes no lock: outside the library,
    /// do not call it while another thread books or adds sub-operations in the tree.
    [[nodiscard]] bool hasStarted() const;

    /// Under the tree lock, sets the tree's main-thread flag, but only when this node answers
    /// for the whole tree (totalShare exactly 1.0) and nothing beneath it has booked; otherwise
    /// nothing changes and nothing is reported.
    void setIsMainThreadOperation(bool isMainThreadOperation);

    // ---- Listeners (connected at the back, called in connection order) ----
    // An empty listener is accepted; the event that reaches it throws boost::bad_function_call.

    /// Progress events of the whole tree; returns the connection.
    boost::signals2::connection onUpdate(UpdateListener listener);
    /// As onUpdate(), keeping the connection in this node. Calls on one node must not overlap.
    void onAnyUpdate(UpdateListener listener);
    /// User notifications of the whole tree; returns the connection.
    boost::signals2::connection onNotification(NotificationListener listener);
    /// As onNotification(), keeping the connection in this node. Calls must not overlap.
    void onAnyNotification(NotificationListener listener);
    /// This node's own destruction notice, fired with its identifier.
    boost::signals2::connection onAboutToDestroy(DestroyListener listener);

    // ---- Sub-operations and division ----

    /// Adds a child whose share of this node is weighted `weightInParent` and whose own work
    /// weighs `weight`, re-divides this node's share (see the header comment) and returns the
    /// child. Takes the tree lock. Throws std::bad_weak_ptr, before changing anything, when the
    /// division needs a shared_ptr to this node and none owns it.
    std::shared_ptr<OperationStatus> createSubOperation(unsigned long const& weightInParent,
                                                        unsigned long const& weight);

    /// `count` children at once, each built as createSubOperation(weightInParent, weight) builds
    /// it, appended in order under one hold of the tree lock and divided once; returns them in
    /// creation order. Costs one walk of this node's subtree plus time linear in `count`, where
    /// `count` separate calls walk the subtree `count` times.
    /// - Nothing beneath this node has booked: the shares are, bit for bit, those that `count`
    ///   createSubOperation() calls give (the division from scratch depends only on the final
    ///   tree).
    /// - Something has: one division of what is still open, with all the new children pending
    ///   (each starts with no share, so they take their part of the pooled own shares at once).
    /// `count` 0 returns an empty vector and changes nothing. Throws std::bad_weak_ptr as
    /// createSubOperation() does, before changing anything. If building a child fails
    /// (std::bad_alloc), the children built so far stay, divided, and the exception propagates.
    ///
    ///     auto files = op->createSubOperations(paths.size(), 1, 1);  // one child per file
    ///     for (std::size_t i = 0; i < paths.size(); ++i) { read(paths[i]); files[i]->progress(); }
    std::vector<std::shared_ptr<OperationStatus>> createSubOperations(
        std::size_t count, unsigned long const& weightInParent, unsigned long const& weight);

    /// createSubOperation(weightInParent, 0): a child without work of its own, whose whole share
    /// passes to its sub-operations or, if it never gets any, is booked by its progress().
    std::shared_ptr<OperationStatus> createTransientSubOperation(
        unsigned long const& weightInParent);

    /// balance_dynamic(share) once something beneath this node has booked, else
    /// balance_static(share). Takes no lock; the library calls it under the tree lock.
    void balance(double const& share);

    /// Divides `share` over this node and its subtree from scratch. Takes no lock.
    void balance_static(double const& share);

    /// Divides again only the shares that are still open: the own shares of this node (if it
    /// has not booked) and of the children that have not started. Takes no lock. Throws
    /// std::bad_weak_ptr when this node has not booked and no shared_ptr owns it.
    void balance_dynamic(double const& share);

    // The node's data. Exposed for inspection; changing it from outside breaks the division.
    /// The node's identifier; every node takes the tree's.
    boost::uuids::uuid id;
    /// The state shared by the whole tree; never empty.
    std::shared_ptr<SharedOperationState> state;
    /// Children in creation order, each with its weight within this node.
    std::vector<std::pair<std::shared_ptr<OperationStatus>, unsigned long>> subOperations;
    /// The weight of the node's own work against its children's weights.
    unsigned long weight;
    /// The part of totalShare kept for the node's own work; booked by progress() when the node
    /// has sub-operations.
    double ownShare;
    /// The node's whole share of the tree (1.0 for a main operation).
    double totalShare;
    /// Whether the node has booked its share.
    bool completed;
    /// Connections made by onAnyUpdate() and onAnyNotification(); plain ones, never used to
    /// disconnect.
    std::vector<boost::signals2::connection> connections;
    /// Fired by the destructor with the node's identifier; see onAboutToDestroy().
    boost::signals2::signal<void(boost::uuids::uuid const&)> aboutToDestroySignal;
};

}  // namespace alm
