// Models of the model framework: the containers that own model elements.
//
//     zoq::Model model = zoq::Model::create(boost::uuids::nil_uuid(), zoq::ModelConstellation(),
//                                           zoq::DefaultWorkQueueFactory());
//     zoq::ModelElement task = model.createElement(taskClass);
//     {
//         zoq::Model::Freezer const freezer = model.freeze();
//         model.destroyElement(task);   // deferred: the model is frozen
//         assert(task.isValid());
//     }                                 // the freeze ends, the element goes
//     assert(!task.isValid());
//
// A Model is a shared handle: copies refer to the same model, which goes away with the last
// handle, taking its elements with it (their handles become invalid); like a pointer, a const
// handle still reaches a model that may be changed. A model is frozen while at
// least one Freezer obtained from it exists; a frozen model keeps all its elements, so that
// element handles handed out stay valid however long readers hold them: elements destroyed while
// it is frozen go when the last freeze ends.
//
// Threads: creating and destroying elements, freezing and ending a freeze are safe from any
// thread. Reading and changing the elements themselves follow the rules of alm/zoq/Element.hpp.
#pragma once

#include <boost/uuid/uuid.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "alm/platform/Export.hpp"
#include "alm/zoq/Element.hpp"
#include "alm/zoq/Meta.hpp"

namespace zoq {

namespace detail {
struct ModelData;
}  // namespace detail

/// Which meta-model packages a model's elements may come from; an empty constellation (the
/// default) admits every package.
class ALM_PLATFORM_API ModelConstellation {
  public:
    ModelConstellation() = default;
    /// A constellation admitting the elements of `packages` only (every package when empty).
    explicit ModelConstellation(std::vector<meta::Package> packages)
        : m_packages(std::move(packages)) {}

    /// The admitted packages; empty when every package is admitted.
    [[nodiscard]] std::vector<meta::Package> const& packages() const noexcept { return m_packages; }

    /// Whether elements of `type`'s package may live in a model of this constellation.
    [[nodiscard]] bool admits(meta::Type const& type) const;

  private:
    std::vector<meta::Package> m_packages;
};

/// The part of a model that coordinates its transactions; a work queue is built for it.
class ALM_PLATFORM_API TransactionCoordinator {
  public:
    /// The coordinator of the model `modelId`.
    explicit TransactionCoordinator(boost::uuids::uuid const& modelId) : m_modelId(modelId) {}
    TransactionCoordinator(TransactionCoordinator const&) = delete;
    TransactionCoordinator& operator=(TransactionCoordinator const&) = delete;

    /// The identifier of the model whose transactions this coordinates.
    [[nodiscard]] boost::uuids::uuid const& modelId() const noexcept { return m_modelId; }

  private:
    boost::uuids::uuid m_modelId;
};

/// Where a model's deferred work runs.
class ALM_PLATFORM_API WorkQueue {
  public:
    WorkQueue() = default;
    WorkQueue(WorkQueue const&) = delete;
    WorkQueue& operator=(WorkQueue const&) = delete;
    virtual ~WorkQueue();

    /// Runs `task` now or later, on this thread or another; an exception from an immediate run
    /// propagates to the caller.
    virtual void enqueue(std::function<void()> task) = 0;
};

/// The framework's default work-queue factory: a queue that runs each task at once on the thread
/// that enqueues it.
struct ALM_PLATFORM_API DefaultWorkQueueFactory {
    /// A new immediate queue; `coordinator` is not used. Throws std::bad_alloc.
    std::shared_ptr<WorkQueue> operator()(TransactionCoordinator* coordinator) const;
};

/// A handle to a model: the container that owns model elements and can be frozen to keep them.
class ALM_PLATFORM_API Model {
  public:
    /// Builds the work queue of a new model from its transaction coordinator; a null result
    /// makes create() throw.
    using WorkQueueFactory = std::function<std::shared_ptr<WorkQueue>(TransactionCoordinator*)>;

    /// Keeps a model frozen while it exists (move-only). A Freezer that outlives its model does
    /// nothing when it goes.
    class ALM_PLATFORM_API Freezer {
      public:
        /// Takes over the freeze of `other`, which then holds none.
        Freezer(Freezer&& other) noexcept;
        /// Ends this Freezer's own freeze, then takes over that of `other`, which then holds
        /// none.
        Freezer& operator=(Freezer&& other) noexcept;
        Freezer(Freezer const&) = delete;
        Freezer& operator=(Freezer const&) = delete;
        ~Freezer();

      private:
        friend class Model;
        explicit Freezer(std::weak_ptr<detail::ModelData> model) : m_model(std::move(model)) {}

        std::weak_ptr<detail::ModelData> m_model;
    };

    /// An empty handle; only create() makes a model.
    Model() = default;

    /// A new, empty model with identifier `id`. Calls `workQueueFactory` once with the model's
    /// transaction coordinator. Throws std::invalid_argument when the factory is empty or gives
    /// no queue; exceptions of the factory propagate.
    [[nodiscard]] static Model create(boost::uuids::uuid const& id,
                                      ModelConstellation const& constellation,
                                      WorkQueueFactory const& workQueueFactory);

    /// Whether the handle refers to no model (it was default-constructed).
    [[nodiscard]] bool isEmpty() const noexcept { return m_data == nullptr; }

    /// The model's identifier. This member and all the following ones throw std::logic_error on
    /// an empty handle.
    [[nodiscard]] boost::uuids::uuid id() const;
    /// The constellation the model was created with.
    [[nodiscard]] ModelConstellation const& constellation() const;
    /// The queue the factory built for the model; it lives as long as the model.
    [[nodiscard]] WorkQueue& workQueue() const;

    /// Freezes the model until the returned Freezer goes; freezes nest.
    [[nodiscard]] Freezer freeze() const;
    /// Whether at least one Freezer of the model exists.
    [[nodiscard]] bool isFrozen() const;

    /// A new element of `cls` with a random (or the given) identifier; its attributes hold
    /// nothing. Throws std::invalid_argument for an empty class or one whose package the
    /// constellation does not admit.
    ModelElement createElement(meta::Class const& cls) const;
    /// As above, with the identifier `id`, which the model does not check for uniqueness.
    ModelElement createElement(meta::Class const& cls, boost::uuids::uuid const& id) const;

    /// Destroys an element of this model: at once, or when the last freeze ends. Handles that
    /// are not valid are ignored; throws std::invalid_argument for an element of another model.
    void destroyElement(ModelElement const& element) const;

    /// The model's elements that are still valid, in no particular order.
    [[nodiscard]] std::vector<ModelElement> elements() const;

    /// Whether both handles refer to the same model (two empty handles are equal).
    friend bool operator==(Model const& a, Model const& b) noexcept { return a.m_data == b.m_data; }

  private:
    std::shared_ptr<detail::ModelData> m_data;
};

}  // namespace zoq
