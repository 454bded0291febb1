// Holders of one granted resource, used by IResourceRequest.
//
// A ResourceProxy holds at most one IResource, either as its only owner (UniqueResourceProxy,
// which deletes the resource when it goes) or as one of several owners (SharedResourceProxy,
// which drops its reference). A request owns at most one proxy; applications rarely touch proxies
// directly. Proxies are neither copied nor moved: a copy would either share the resource or have
// to duplicate it.
//
// Threading: a proxy is used by one thread at a time; the reference count of a shared resource is
// atomic, so proxies on different threads may share one resource.
//
//     alm::resource::UniqueResourceProxy proxy(std::make_unique<Printer>(u"floor-2"));
//     proxy.hasResource();          // true
//     proxy.isShared();             // false
//     proxy.get().getID();          // u"floor-2"
//     auto owned = proxy.release(); // the proxy is empty now
#pragma once

#include <memory>

#include "alm/Export.hpp"
#include "alm/resource/IResource.hpp"

namespace alm::resource {

/// The holder of at most one granted resource; see UniqueResourceProxy and SharedResourceProxy.
class ALM_API ResourceProxy {
  public:
    ResourceProxy(ResourceProxy const&) = delete;
    ResourceProxy& operator=(ResourceProxy const&) = delete;
    ResourceProxy(ResourceProxy&&) = delete;
    ResourceProxy& operator=(ResourceProxy&&) = delete;

    /// Whether the held pointer is non-null.
    virtual bool hasResource() const noexcept = 0;

    /// Whether the resource is held shared.
    virtual bool isShared() const noexcept = 0;

    /// The held resource. Throws MessageIdException<resourcemgmt::NotAvailable> when the proxy
    /// holds null.
    virtual IResource& get() = 0;
    /// The held resource, read-only. Throws like the non-const get().
    virtual IResource const& get() const = 0;

    /// The held pointer; null when the proxy holds nothing.
    virtual IResource* getPtr() noexcept = 0;

    /// Releases the held resource (deleting it or dropping one reference); never throws.
    virtual ~ResourceProxy();

  protected:
    ResourceProxy() = default;
};

/// Sole owner of its resource.
class ALM_API UniqueResourceProxy final : public ResourceProxy {
  public:
    /// Takes ownership of `resource`; a null pointer gives an empty proxy.
    explicit UniqueResourceProxy(std::unique_ptr<IResource> resource) noexcept;

    bool hasResource() const noexcept override;
    bool isShared() const noexcept override;
    IResource& get() override;
    IResource const& get() const override;
    IResource* getPtr() noexcept override;

    /// Deletes the resource through its virtual destructor.
    ~UniqueResourceProxy() override;

    /// Hands the resource over to the caller; the proxy then holds null.
    std::unique_ptr<IResource> release() noexcept;

    /// Hands the resource over as the only owner of a new shared pointer whose deleter deletes
    /// it. Throws std::bad_alloc when the shared pointer cannot be made; the proxy then still
    /// holds the resource.
    std::shared_ptr<IResource> releaseAsShared();

  private:
    std::unique_ptr<IResource> m_resource;
};

/// One of the owners of a shared resource.
class ALM_API SharedResourceProxy final : public ResourceProxy {
  public:
    /// Takes over the reference `resource`; a null pointer gives an empty proxy.
    explicit SharedResourceProxy(std::shared_ptr<IResource> resource) noexcept;

    bool hasResource() const noexcept override;
    bool isShared() const noexcept override;
    IResource& get() override;
    IResource const& get() const override;
    IResource* getPtr() noexcept override;

    /// Drops this proxy's reference.
    ~SharedResourceProxy() override;

    /// Hands this proxy's reference over to the caller (same control block); the proxy then
    /// holds null.
    std::shared_ptr<IResource> release() noexcept;

  private:
    std::shared_ptr<IResource> m_resource;
};

}  // namespace alm::resource
