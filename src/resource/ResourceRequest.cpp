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
    // A slot of an "Allocate" or "Failed" emission may be destroying this request: the rest of
    // that emission must not call its slots with the dead request. Emitting through a weak
    // signal keeps the signal's state alive until that emission ends.
    try {
        m_allocate.disconnect_all_slots();
        m_failed.disconnect_all_slots();
        m_deallocate.disconnect_all_slots();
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
    Signal::weak_signal_type emit(m_allocate);
    emit(*this, name);
}

void ResourceRequest::set(std::shared_ptr<IResource> resource) {
    setInternalShared(std::move(resource));
    std::string const name(ALLOCATE_EVENT);
    Signal::weak_signal_type emit(m_allocate);
    emit(*this, name);
}

void ResourceRequest::allocationFailed() {
    setAllocationFailed();
    std::string const name(FAILED_EVENT);
    Signal::weak_signal_type emit(m_failed);
    emit(*this, name);
}

}  // namespace alm::resource
