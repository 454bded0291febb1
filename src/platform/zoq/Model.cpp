/*
 * Creates models, and creates, lists and destroys the elements they own. A model's elements sit in
 * a map guarded by its mutex, together with a count of active freezes. While that count is above
 * zero, destroyElement() only notes the element, and the Freezer that brings the count back to
 * zero erases the noted ones. The public methods throw std::logic_error when called on an empty
 * model handle.
 */
#include "alm/zoq/Model.hpp"

#include <stdexcept>

#include "ModelData.hpp"

namespace zoq {

using detail::ElementAccess;
using detail::ElementData;
using detail::ModelData;

namespace {

// Runs a task on the caller's thread before enqueue() returns, so an exception from the task
// reaches the caller. Empty functions are skipped, since calling one would throw
// std::bad_function_call.
class ImmediateWorkQueue final : public WorkQueue {
  public:
    void enqueue(std::function<void()> task) override {
        if (task) {
            task();
        }
    }
};

// Ends one freeze of `weak` (if the model still exists); the last one destroys the elements that
// were destroyed meanwhile.
void endFreeze(std::weak_ptr<ModelData>& weak) noexcept {
    // Declared outside the try block so that the mutex is unlocked before this reference goes; it
    // may be the last one to the model.
    std::shared_ptr<ModelData> const model = weak.lock();
    weak.reset();
    if (!model) {
        return;
    }
    try {
        std::lock_guard const lock(model->mutex);
        // With two freezes open, the first to end takes the count from 2 to 1 and returns here;
        // the second takes it to 0 and goes on to erase.
        if (--model->freezeCount > 0) {
            return;
        }
        // Element destructors do not touch the model, so erasing under the lock is safe.
        for (ElementData const* element : model->doomed) {
            // An element destroyed twice during a freeze is listed twice; the second erase finds
            // no such key and does nothing.
            model->elements.erase(element);
        }
        model->doomed.clear();
    } catch (...) {
        // Only locking the mutex can fail (it does not in practice); a destructor must not throw.
    }
}

ModelData& require(std::shared_ptr<ModelData> const& model) {
    if (!model) {
        throw std::logic_error("zoq: the model handle is empty");
    }
    return *model;
}

}  // namespace

// A constellation without packages admits any type. Otherwise the name only finds a candidate,
// which must also compare equal to `type`, so sharing a name is not enough.
bool ModelConstellation::admits(meta::Type const& type) const {
    if (m_packages.empty()) {
        return true;
    }
    for (meta::Package const& package : m_packages) {
        if (package.findType(type.name()) == type) {
            return true;
        }
    }
    return false;
}

WorkQueue::~WorkQueue() = default;

std::shared_ptr<WorkQueue> DefaultWorkQueueFactory::operator()(
    TransactionCoordinator* /*coordinator*/) const {
    return std::make_shared<ImmediateWorkQueue>();
}

// Freezer ---------------------------------------------------------------------------------------

Model::Freezer::Freezer(Freezer&& other) noexcept : m_model(std::move(other.m_model)) {
    // An empty weak pointer makes endFreeze() return early, so the moved-from object does not end
    // the freeze a second time.
    other.m_model.reset();
}

Model::Freezer& Model::Freezer::operator=(Freezer&& other) noexcept {
    if (this != &other) {
        // The freeze held so far must end before it is overwritten, or the count would never
        // return to zero. The self-assignment test keeps a Freezer from ending its own freeze.
        endFreeze(m_model);
        m_model = std::move(other.m_model);
        other.m_model.reset();
    }
    return *this;
}

Model::Freezer::~Freezer() {
    endFreeze(m_model);
}

// Model -----------------------------------------------------------------------------------------

Model Model::create(boost::uuids::uuid const& id, ModelConstellation const& constellation,
                    WorkQueueFactory const& workQueueFactory) {
    if (!workQueueFactory) {
        throw std::invalid_argument("zoq: a model needs a work-queue factory");
    }
    auto data = std::make_shared<ModelData>();
    data->id = id;
    data->constellation = constellation;
    data->coordinator = std::make_unique<TransactionCoordinator>(id);
    // The coordinator has to exist first, because the factory receives a pointer to it. The model
    // owns it, so that pointer is good only as long as the model's data lives.
    data->queue = workQueueFactory(data->coordinator.get());
    if (!data->queue) {
        throw std::invalid_argument("zoq: the work-queue factory gave no queue");
    }
    Model model;
    model.m_data = std::move(data);
    return model;
}

boost::uuids::uuid Model::id() const {
    return require(m_data).id;
}

ModelConstellation const& Model::constellation() const {
    return require(m_data).constellation;
}

WorkQueue& Model::workQueue() const {
    return *require(m_data).queue;
}

Model::Freezer Model::freeze() const {
    ModelData& model = require(m_data);
    std::lock_guard const lock(model.mutex);
    ++model.freezeCount;
    return Freezer(m_data);
}

// The answer can be out of date on return, as another thread may start or end a freeze once the
// lock is released.
bool Model::isFrozen() const {
    ModelData& model = require(m_data);
    std::lock_guard const lock(model.mutex);
    return model.freezeCount > 0;
}

ModelElement Model::createElement(meta::Class const& cls) const {
    ModelData& model = require(m_data);
    boost::uuids::uuid id;
    {
        // The generator is shared and made on first use, so both steps need the lock. The block
        // ends before the other overload is called, since that locks the same non-recursive mutex.
        std::lock_guard const lock(model.mutex);
        if (!model.generator) {
            model.generator = std::make_unique<boost::uuids::random_generator>();
        }
        id = (*model.generator)();
    }
    return createElement(cls, id);
}

ModelElement Model::createElement(meta::Class const& cls, boost::uuids::uuid const& id) const {
    ModelData& model = require(m_data);
    if (cls.isEmpty()) {
        throw std::invalid_argument("zoq: an element needs a class");
    }
    if (!model.constellation.admits(cls)) {
        throw std::invalid_argument("zoq: the model's constellation does not admit the class");
    }
    auto element = std::make_shared<ElementData>();
    element->model = &model;
    element->metaClass = cls;
    element->id = id;
    std::lock_guard const lock(model.mutex);
    // Keyed by address, not by id: passing the same id twice gives two separate elements. The map
    // holds the owning reference, while the returned handle is weak.
    model.elements.emplace(element.get(), element);
    return ElementAccess::make(element);
}

void Model::destroyElement(ModelElement const& element) const {
    ModelData& model = require(m_data);
    // A handle whose element is already gone locks to null, so destroying it again is a no-op.
    std::shared_ptr<ElementData> target = ElementAccess::lock(element);
    if (!target) {
        return;
    }
    if (target->model != &model) {
        throw std::invalid_argument("zoq: the element belongs to another model");
    }
    std::unique_lock lock(model.mutex);
    if (model.freezeCount > 0) {
        // The element stays in the map for now, so its handles keep working and elements() still
        // lists it until the last freeze ends.
        model.doomed.push_back(target.get());
        return;
    }
    model.elements.erase(target.get());
    lock.unlock();
    // `target` holds the last reference; the element goes here, outside the lock.
}

// Gives a snapshot in no particular order. The handles do not keep their elements alive, so one
// may expire after the lock is released.
std::vector<ModelElement> Model::elements() const {
    ModelData& model = require(m_data);
    std::lock_guard const lock(model.mutex);
    std::vector<ModelElement> result;
    result.reserve(model.elements.size());
    for (auto const& entry : model.elements) {
        result.push_back(ElementAccess::make(entry.second));
    }
    return result;
}

}  // namespace zoq
