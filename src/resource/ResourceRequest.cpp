#include "alm/resource/ResourceRequest.hpp"

#include <utility>

namespace alm::resource {

ResourceRequest::ResourceRequest(std::string const& type, std::u16string const& id)
    : IResourceRequest(type, id) {}

std::unique_ptr<ResourceRequest> ResourceRequest::create(std::string const& type,
                                                         std::u16string const& id) {
    return std::make_unique<ResourceRequest>(type, id);
}

ResourceRequest::~ResourceRequest() {
    // A destructor must not throw, and one listener's failure must not keep the others from
    // hearing of the destruction: each deallocate slot runs inside its own guard (see
    // onDeallocate). This outer guard catches what Signals2 itself might throw.
    try {
        std::string const name(DEALLOCATE_EVENT);
        m_deallocate(*this, name);
    } catch (...) {
    }
}

boost::signals2::connection ResourceRequest::onAllocate(std::function<EventSlot> const& callback) {
    return m_allocate.connect(callback);
}

boost::signals2::connection ResourceRequest::onFailedToAllocate(
    std::function<EventSlot> const& callback) {
    return m_failed.connect(callback);
}

boost::signals2::connection ResourceRequest::onDeallocate(
    std::function<EventSlot> const& callback) {
    // The deallocate signal is emitted only by the destructor, which must not throw; the guard
    // drops the slot's exception so that the later slots still run.
    return m_deallocate.connect([callback](ResourceRequest& request, std::string const& name) {
        try {
            callback(request, name);
        } catch (...) {
        }
    });
}

void ResourceRequest::set(std::unique_ptr<IResource> resource) {
    setInternalUnique(std::move(resource));
    std::string const name(ALLOCATE_EVENT);
    m_allocate(*this, name);
}

void ResourceRequest::set(std::shared_ptr<IResource> resource) {
    setInternalShared(std::move(resource));
    std::string const name(ALLOCATE_EVENT);
    m_allocate(*this, name);
}

void ResourceRequest::allocationFailed() {
    setAllocationFailed();
    std::string const name(FAILED_EVENT);
    m_failed(*this, name);
}

}  // namespace alm::resource
