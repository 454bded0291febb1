#include "alm/resource/ResourceProxy.hpp"

#include <utility>

#include "resource/Messages.hpp"

namespace alm::resource {

namespace {

// The resource `held` points to, for either kind of proxy; throws when it holds none.
template <class Pointer>
IResource& heldResource(Pointer const& held) {
    if (!held) {
        detail::throwNotAvailable();
    }
    return *held;
}

}  // namespace

// The two proxies differ only in how they hold the resource, so each operation is written for
// both side by side.

ResourceProxy::~ResourceProxy() = default;

UniqueResourceProxy::UniqueResourceProxy(std::unique_ptr<IResource> resource) noexcept
    : m_resource(std::move(resource)) {}
SharedResourceProxy::SharedResourceProxy(std::shared_ptr<IResource> resource) noexcept
    : m_resource(std::move(resource)) {}

UniqueResourceProxy::~UniqueResourceProxy() = default;
SharedResourceProxy::~SharedResourceProxy() = default;

bool UniqueResourceProxy::hasResource() const noexcept {
    return m_resource != nullptr;
}
bool SharedResourceProxy::hasResource() const noexcept {
    return m_resource != nullptr;
}

bool UniqueResourceProxy::isShared() const noexcept {
    return false;
}
bool SharedResourceProxy::isShared() const noexcept {
    return true;
}

IResource& UniqueResourceProxy::get() {
    return heldResource(m_resource);
}
IResource& SharedResourceProxy::get() {
    return heldResource(m_resource);
}

IResource const& UniqueResourceProxy::get() const {
    return heldResource(m_resource);
}
IResource const& SharedResourceProxy::get() const {
    return heldResource(m_resource);
}

IResource* UniqueResourceProxy::getPtr() noexcept {
    return m_resource.get();
}
IResource* SharedResourceProxy::getPtr() noexcept {
    return m_resource.get();
}

std::unique_ptr<IResource> UniqueResourceProxy::release() noexcept {
    return std::move(m_resource);
}
std::shared_ptr<IResource> SharedResourceProxy::release() noexcept {
    return std::move(m_resource);
}

std::shared_ptr<IResource> UniqueResourceProxy::releaseAsShared() {
    // Converting from the unique pointer leaves it untouched if the control block cannot be
    // allocated, so the resource then stays here.
    return std::shared_ptr<IResource>(std::move(m_resource));
}

}  // namespace alm::resource
