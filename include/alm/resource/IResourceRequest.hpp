// Requests for a resource of a given type and identifier.
//
// An IResourceRequest names the resource it asks for (type and id) and holds the resource once
// an allocator has granted it, either as its only owner or shared with other holders:
//
//     state        meaning                            available()  hasSharedResource()
//     Empty        no proxy, or a proxy holding null  false        false
//     HeldUnique   unique proxy with a resource       true         false
//     HeldShared   shared proxy with a resource       true         true
//
//     any state  --setInternalUnique(p)-->  HeldUnique (Empty when p is null)
//     any state  --setInternalShared(p)-->  HeldShared (Empty when p is null)
//     HeldUnique --releaseUniqueResource() / releaseSharedResource()-->  Empty
//     HeldShared --releaseSharedResource()-->  Empty   (releaseUniqueResource() throws CannotShare)
//     a.swap(b) exchanges the holding states of a and b.
//
// Independently a request is active until setAllocationFailed() marks it failed for good.
// Installing a resource releases the previous one only after the new one is in place.
//
// Requests are neither copied nor moved: a copy would share (or steal) the held resource, and a
// base-class copy would slice a derived request. Hand a request around by pointer
// (ResourceRequest::create returns a std::unique_ptr) and exchange held resources with swap().
//
// Threading: a request carries no lock; use it from one thread at a time or under the caller's
// lock. Shared resources have atomic reference counts and may be held by requests on different
// threads.
//
//     alm::resource::IResourceRequest request("printer", u"floor-2");
//     request.setInternalShared(std::make_shared<Printer>(u"floor-2"));
//     request.get().getID();                      // u"floor-2"
//     request.releaseUniqueResource();            // throws CannotShare: the resource is shared
//     auto printer = request.releaseSharedResource();   // the request is Empty again
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "alm/Export.hpp"
#include "alm/resource/IResource.hpp"
#include "alm/resource/ResourceProxy.hpp"

namespace alm::resource {

/// A request for the resource (type, id) that holds it, uniquely or shared, once granted.
class ALM_API IResourceRequest {
  public:
    /// Copies type and id; the request is Empty and active.
    IResourceRequest(std::string const& type, std::u16string const& id);

    /// Destroys the proxy: a unique resource is deleted, a shared one loses this request's
    /// reference.
    virtual ~IResourceRequest();

    IResourceRequest(IResourceRequest const&) = delete;
    IResourceRequest& operator=(IResourceRequest const&) = delete;
    IResourceRequest(IResourceRequest&&) = delete;
    IResourceRequest& operator=(IResourceRequest&&) = delete;

    /// The type of the resource asked for; never changes.
    std::string const& getResourceType() const noexcept { return m_type; }
    /// The identifier of the resource asked for; never changes.
    std::u16string const& getResourceID() const noexcept { return m_id; }

    /// (type, id), by value.
    std::pair<std::string, std::u16string> getFullId() const;

    /// Whether a resource is held: availableImpl().
    bool available() const { return availableImpl(); }

    /// The base answers whether a proxy holding a resource exists. An override may narrow the
    /// answer but must answer false whenever the base would.
    virtual bool availableImpl() const;

    /// False once setAllocationFailed() has been called.
    bool active() const noexcept { return !m_allocationFailed; }

    /// Marks the request as failed, for good; the held resource, if any, stays.
    void setAllocationFailed() noexcept;

    /// False when not available; otherwise whether the resource is held shared.
    bool hasSharedResource() const;

    /// The held resource. Throws MessageIdException<resourcemgmt::NotAvailable> when the request
    /// is not available. The reference is valid until the resource is replaced or released.
    IResource& get();
    /// The held resource, read-only. Throws like the non-const get().
    IResource const& get() const;

    /// The held pointer, never null. Throws like get().
    IResource* getPtr();

    /// Takes ownership of `resource`, installs it in a new unique proxy, then releases the
    /// previously held resource and calls onSet(). A null pointer leaves the request Empty (and
    /// still calls onSet()). If the proxy cannot be made (std::bad_alloc), `resource` is deleted,
    /// the request keeps what it held and onSet() is not called.
    void setInternalUnique(std::unique_ptr<IResource> resource);

    /// As setInternalUnique, holding `resource` shared.
    void setInternalShared(std::shared_ptr<IResource> resource);

    /// Hands the unique resource over to the caller and leaves the request Empty; onSet() is not
    /// called. Throws MessageIdException<resourcemgmt::NotAvailable> when not available and
    /// MessageIdException<resourcemgmt::CannotShare> (argument: the resource type in UTF-16) when
    /// the resource is held shared; the request is then unchanged.
    std::unique_ptr<IResource> releaseUniqueResource();

    /// Hands the resource over as a shared pointer and leaves the request Empty; onSet() is not
    /// called. A shared resource keeps its control block (the caller's pointer takes the place of
    /// the request's reference); a unique one becomes the only owner of a new shared pointer.
    /// Throws MessageIdException<resourcemgmt::NotAvailable> when not available, and
    /// std::bad_alloc when the new shared pointer cannot be made; the request is then unchanged.
    std::shared_ptr<IResource> releaseSharedResource();

    /// Exchanges the held resources (type, id and failed flag stay), then calls onSet() of this
    /// request only.
    void swap(IResourceRequest& other);

    /// Same type (byte for byte) and same id (code unit for code unit); held resources and flags
    /// play no part.
    bool operator==(IResourceRequest const& other) const noexcept;

    /// Called after each installation of a resource and after swap(); the base does nothing.
    virtual void onSet();

  private:
    // Whether a proxy holding a resource exists; the accessors check it besides available() so
    // that an override of availableImpl() that answers true too often cannot make them crash.
    bool holdsResource() const noexcept { return m_proxy && m_proxy->hasResource(); }
    void install(std::unique_ptr<ResourceProxy> proxy);

    std::string m_type;
    std::u16string m_id;
    bool m_allocationFailed = false;
    std::unique_ptr<ResourceProxy> m_proxy;
};

}  // namespace alm::resource
