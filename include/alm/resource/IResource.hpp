// Resources of the request-based resource model.
//
// An IResource is a resource as an allocator hands it out: it has a type (UTF-8, named by the
// allocator) and an identifier (UTF-16) that never change, says whether only one request may hold
// it at a time, and tells listeners when it has been deallocated. Resources are owned through
// std::unique_ptr or std::shared_ptr (usually inside an IResourceRequest); they are neither
// copied nor moved, because listeners and holders refer to one particular object.
//
// Threading: type, identifier and isExclusive() are immutable. Connecting, disconnecting and
// postDeallocate() are safe from any thread; the slots run on the thread that calls
// postDeallocate().
//
//     class Printer : public alm::resource::IResource {
//       public:
//         explicit Printer(std::u16string const& id) : IResource("printer", id) {}
//         bool isExclusive() const override { return true; }
//     };
//     auto printer = std::make_unique<Printer>(u"floor-2");
//     auto c = printer->onPostDeallocate([](std::string const& type, std::u16string const& id) {});
//     printer->postDeallocate();   // the slot sees ("printer", u"floor-2")
#pragma once

#include <boost/signals2/signal.hpp>
#include <functional>
#include <string>
#include <utility>

#include "alm/Export.hpp"

namespace alm::resource {

/// The base of every resource an allocator hands out: a fixed type and identifier, and a signal
/// for the moment it has been deallocated.
class ALM_API IResource {
  public:
    /// Signature of the post-deallocate slots: (type, id).
    using PostDeallocateSlot = void(std::string const&, std::u16string const&);

    /// Copies type and id; the post-deallocate signal starts without slots.
    IResource(std::string const& type, std::u16string const& id);

    /// Disconnects every post-deallocate slot without calling it. The destructor is noexcept, so
    /// a derived resource's destructor is too: one that throws ends the program, and the compiler
    /// rejects an override declared noexcept(false).
    virtual ~IResource();

    // A resource is one particular object that slots and holders refer to.
    IResource(IResource const&) = delete;
    IResource& operator=(IResource const&) = delete;
    IResource(IResource&&) = delete;
    IResource& operator=(IResource&&) = delete;

    /// The resource's type (UTF-8), as the allocator named it; never changes.
    std::string const& getType() const noexcept { return m_type; }
    /// The resource's identifier within its type; never changes.
    std::u16string const& getID() const noexcept { return m_id; }

    /// (type, id), by value.
    std::pair<std::string, std::u16string> getFullId() const;

    /// Whether only one request may hold the resource at a time; the base answers false. Only the
    /// allocator asks; nothing in this library consults it.
    virtual bool isExclusive() const;

    /// Connects `callback` at the back of the post-deallocate signal and returns the connection
    /// that disconnects it. Throws what Signals2 throws (std::bad_alloc).
    boost::signals2::connection onPostDeallocate(std::function<PostDeallocateSlot> const& callback);

    /// Calls every connected slot with (type, id), in connection order. Whoever deallocates the
    /// resource calls it; nothing in this library does, the destructor included. An exception of a
    /// slot stops the emission and reaches the caller.
    void postDeallocate();

  private:
    std::string m_type;
    std::u16string m_id;
    boost::signals2::signal<PostDeallocateSlot> m_postDeallocate;
};

}  // namespace alm::resource
