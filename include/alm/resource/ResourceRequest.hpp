// The ready-to-use resource request, which announces what happens to it.
//
// An allocator puts a resource into a ResourceRequest with set() or reports failure with
// allocationFailed(); whoever asked for the resource listens on three signals. Each slot receives
// the request itself and the event name, so one callback can serve several events:
//
//     operation            state change first                          then emitted
//     set(unique/shared)   new resource installed, previous released   "Allocate"
//     allocationFailed()   failed flag set                             "Failed"
//     destructor           none                                        "Deallocate", then the
//                                                                      resource is released
//
// Every call emits, whether or not a resource is held ("Allocate" also for a null resource).
// Replacing a resource with set() and the releases of IResourceRequest emit nothing.
//
// Threading: connecting, disconnecting and emitting are safe from any thread; slots run
// synchronously on the thread of the operation. set(), allocationFailed(), the releases and the
// destruction of one request must not run concurrently.
//
//     auto request = alm::resource::ResourceRequest::create("printer", u"floor-2");
//     auto c = request->onAllocate([](alm::resource::ResourceRequest& r, std::string const&) {
//         use(r.get());
//     });
//     request->set(std::make_unique<Printer>(u"floor-2"));   // the slot runs, get() works
//     request.reset();                                         // "Deallocate", then deleted
#pragma once

#include <boost/signals2/signal.hpp>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "alm/Export.hpp"
#include "alm/resource/IResource.hpp"
#include "alm/resource/IResourceRequest.hpp"

namespace alm::resource {

/// A resource request that tells its listeners when it is granted, fails or is destroyed.
class ALM_API ResourceRequest : public IResourceRequest {
  public:
    /// Signature of the slots of all three signals: (the request, the event name).
    using EventSlot = void(ResourceRequest&, std::string const&);

    /// The event name passed by set().
    static constexpr std::string_view ALLOCATE_EVENT{"Allocate"};
    /// The event name passed by allocationFailed().
    static constexpr std::string_view FAILED_EVENT{"Failed"};
    /// The event name passed by the destructor.
    static constexpr std::string_view DEALLOCATE_EVENT{"Deallocate"};

    /// An Empty, active request for (type, id) whose signals have no slots.
    ResourceRequest(std::string const& type, std::u16string const& id);

    /// The same, allocated on the heap.
    static std::unique_ptr<ResourceRequest> create(std::string const& type,
                                                   std::u16string const& id);

    /// Emits "Deallocate" (the slots still see the held resource), destroys the signals and then
    /// releases the resource. Never throws: an exception of a deallocate slot is swallowed and
    /// the remaining slots still run, so every listener hears of the destruction and the
    /// resource is released all the same.
    ~ResourceRequest() override;

    /// Connects `callback` at the back of the allocate signal ("Allocate", sent by set()) and
    /// returns the connection that disconnects it. A connection may outlive the request;
    /// disconnecting it then does nothing. Throws what Signals2 throws (std::bad_alloc).
    boost::signals2::connection onAllocate(std::function<EventSlot> const& callback);
    /// As onAllocate(), for the failed signal ("Failed", sent by allocationFailed()).
    boost::signals2::connection onFailedToAllocate(std::function<EventSlot> const& callback);
    /// As onAllocate(), for the deallocate signal ("Deallocate", sent by the destructor).
    boost::signals2::connection onDeallocate(std::function<EventSlot> const& callback);

    /// Installs `resource` (setInternalUnique: the previous resource is released, onSet() is
    /// called), then emits "Allocate". An exception of a slot stops the emission and reaches the
    /// caller; the resource stays installed.
    void set(std::unique_ptr<IResource> resource);

    /// As above with a pointer to a derived resource (std::make_unique<Printer>(...)), which
    /// would otherwise convert to both overloads.
    template <std::derived_from<IResource> Resource>
    void set(std::unique_ptr<Resource> resource) {
        set(std::unique_ptr<IResource>(std::move(resource)));
    }

    /// As set(std::unique_ptr<IResource>{}): the request is Empty and "Allocate" is emitted.
    void set(std::nullptr_t) { set(std::unique_ptr<IResource>()); }

    /// Installs `resource` shared (setInternalShared), then emits "Allocate", like the unique
    /// form.
    void set(std::shared_ptr<IResource> resource);

    /// Marks the request as failed (active() is false for good), then emits "Failed". An
    /// exception of a slot stops the emission and reaches the caller; the flag stays set.
    void allocationFailed();

    /// Same type and id (IResourceRequest::operator==).
    bool operator==(ResourceRequest const& other) const noexcept {
        return IResourceRequest::operator==(other);
    }

  private:
    using Signal = boost::signals2::signal<EventSlot>;

    Signal m_allocate;
    Signal m_failed;
    Signal m_deallocate;
};

}  // namespace alm::resource
