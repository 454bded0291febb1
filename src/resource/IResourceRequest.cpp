/*
 * Holds the outcome of a request for one resource, named by type and id. The setters wrap a
 * resource in a unique or shared proxy and pass it to install(), which replaces the old proxy and
 * then calls onSet(). The getters lend the resource out, and the release methods hand over its
 * ownership and leave the request without a proxy.
 */
#include "alm/resource/IResourceRequest.hpp"

#include <utility>

#include "resource/Messages.hpp"

namespace alm::resource {

IResourceRequest::IResourceRequest(std::string const& type, std::u16string const& id)
    : m_type(type), m_id(id) {}

IResourceRequest::~IResourceRequest() = default;

std::pair<std::string, std::u16string> IResourceRequest::getFullId() const {
    return {m_type, m_id};
}

// The basic answer: the resource is available once this request holds it.
bool IResourceRequest::availableImpl() const {
    return holdsResource();
}

void IResourceRequest::setAllocationFailed() noexcept {
    m_allocationFailed = true;
}

bool IResourceRequest::hasSharedResource() const {
    return available() && holdsResource() && m_proxy->isShared();
}

IResource& IResourceRequest::get() {
    if (!available() || !holdsResource()) {
        detail::throwNotAvailable();
    }
    return m_proxy->get();
}

IResource const& IResourceRequest::get() const {
    if (!available() || !holdsResource()) {
        detail::throwNotAvailable();
    }
    // std::as_const selects the proxy's const get(), because constness of the request does not
    // carry through the pointer.
    return std::as_const(*m_proxy).get();
}

IResource* IResourceRequest::getPtr() {
    return &get();
}

void IResourceRequest::install(std::unique_ptr<ResourceProxy> proxy) {
    // The new proxy is in place before the previous one (and its resource) goes, so a resource
    // destructor that looks at this request already sees the new resource.
    m_proxy.swap(proxy);
    proxy.reset();
    onSet();
}

void IResourceRequest::setInternalUnique(std::unique_ptr<IResource> resource) {
    // Should the proxy not be made, `resource` still owns the resource and deletes it.
    install(std::make_unique<UniqueResourceProxy>(std::move(resource)));
}

void IResourceRequest::setInternalShared(std::shared_ptr<IResource> resource) {
    // The caller may keep its own shared_ptr, so the resource can outlive this request.
    install(std::make_unique<SharedResourceProxy>(std::move(resource)));
}

std::unique_ptr<IResource> IResourceRequest::releaseUniqueResource() {
    if (!available() || !holdsResource()) {
        detail::throwNotAvailable();
    }
    // Sole ownership cannot be taken from a shared resource, as others may hold it too. Past this
    // test the proxy is the unique kind, which the cast below relies on.
    if (m_proxy->isShared()) {
        detail::throwCannotShare(m_type);
    }
    std::unique_ptr<IResource> resource = static_cast<UniqueResourceProxy&>(*m_proxy).release();
    // Drops the emptied proxy, so a later get() or release reports that nothing is available.
    m_proxy.reset();
    return resource;
}

// Accepts either kind of proxy: a shared resource is passed on, a unique one is converted to
// shared ownership. isShared() decides which cast is valid.
std::shared_ptr<IResource> IResourceRequest::releaseSharedResource() {
    if (!available() || !holdsResource()) {
        detail::throwNotAvailable();
    }
    std::shared_ptr<IResource> resource =
        m_proxy->isShared() ? static_cast<SharedResourceProxy&>(*m_proxy).release()
                            : static_cast<UniqueResourceProxy&>(*m_proxy).releaseAsShared();
    m_proxy.reset();
    return resource;
}

// Only the proxies change places; type, id and the allocation-failed flag stay with their own
// request.
void IResourceRequest::swap(IResourceRequest& other) {
    m_proxy.swap(other.m_proxy);
    onSet();
}

// Compares what was asked for, not what is held: two requests for the same type and id are equal
// even if only one has its resource.
bool IResourceRequest::operator==(IResourceRequest const& other) const noexcept {
    return m_type == other.m_type && m_id == other.m_id;
}

// Does nothing by default. It is called after a new proxy is in place, so an implementation can
// already use the resource.
void IResourceRequest::onSet() {}

}  // namespace alm::resource
