// Requests for an identified resource.
//
// An IResourceRequest asks for the resource with a given (encoded) identifier. It holds no
// resource object: a derived class decides when the request is satisfied (availableImpl), how two
// requests exchange their state (swapImpl) and what to do when an error is recorded (onError).
// Once setError() has been called the request is in error for good, as far as this base is
// concerned: valid() and available() are false whatever availableImpl() would answer.
//
// Copying and moving are left to derived classes (protected here, so that a request cannot be
// sliced through a base reference); swap() exchanges state through swapImpl().
//
// Threading: a request is used by one thread at a time.
//
//     class ModelRequest : public alm::resource2::IResourceRequest {
//       public:
//         using IResourceRequest::IResourceRequest;
//         bool availableImpl() const override { return m_model != nullptr; }
//         void swapImpl(IResourceRequest& other) override { ... }
//         void onError() override { m_model = nullptr; }
//       private:
//         Model* m_model = nullptr;
//     };
//     ModelRequest request(alm::resource2::encode({{"path", u"/data/a.slx"}}));
//     request.setError(u"not found");   // !request, request.getError() == u"not found"
#pragma once

#include <string>

#include "alm/Export.hpp"

namespace alm::resource2 {

/// The base of a request for an identified resource; derived classes decide when it is
/// satisfied and how two requests exchange their state.
class ALM_API IResourceRequest {
  public:
    /// Asks for the resource identified by `resourceId`; no error. Not explicit: a derived class
    /// that inherits it (`using IResourceRequest::IResourceRequest;`) converts from an id, as in
    /// `ModelRequest request = id;`.
    IResourceRequest(std::u16string const& resourceId);  // NOLINT(google-explicit-constructor)

    virtual ~IResourceRequest();

    /// The encoded identifier of the resource asked for.
    std::u16string const& getResourceID() const noexcept { return m_resourceId; }

    /// No error has been set.
    bool valid() const noexcept { return !m_hasError; }

    /// valid() && availableImpl(); availableImpl() is not asked when an error is set.
    bool available() const { return valid() && availableImpl(); }

    /// available(). Not explicit: a request reads as its availability wherever a bool is wanted.
    operator bool() const { return available(); }  // NOLINT(google-explicit-constructor)
    /// !available().
    bool operator!() const { return !available(); }

    /// The text given to the last setError(); empty before.
    std::u16string const& getError() const noexcept { return m_error; }

    /// Stores a copy of `error`, puts the request in error, then calls onError(). Each further
    /// call replaces the text and calls onError() again. Throws std::bad_alloc before anything
    /// changes, or what onError() throws.
    void setError(std::u16string const& error);

    /// Same resource id, code unit by code unit; errors and derived state play no part.
    bool operator==(IResourceRequest const& other) const noexcept {
        return m_resourceId == other.m_resourceId;
    }

    /// swapImpl(other), nothing else: the base fields are exchanged only if swapImpl does so.
    void swap(IResourceRequest& other) { swapImpl(other); }

    /// Whether the derived request currently has its resource.
    virtual bool availableImpl() const = 0;

    /// Exchanges the state of this request with `other`.
    virtual void swapImpl(IResourceRequest& other) = 0;

    /// Called right after an error has been recorded.
    virtual void onError() = 0;

  protected:
    /// Copies the resource id and the error state, for a derived class that can be copied.
    IResourceRequest(IResourceRequest const&) = default;
    /// Copies the resource id and the error state, for a derived class that can be copied.
    IResourceRequest& operator=(IResourceRequest const&) = default;
    /// Moves the resource id and the error state, for a derived class that can be moved.
    IResourceRequest(IResourceRequest&&) noexcept = default;
    /// Moves the resource id and the error state, for a derived class that can be moved.
    IResourceRequest& operator=(IResourceRequest&&) noexcept = default;

    /// Exchanges the fields of this base (resource id, error flag and text) with those of
    /// `other`, for a swapImpl() that swaps everything.
    void swapBase(IResourceRequest& other) noexcept;

  private:
    std::u16string m_resourceId;
    bool m_hasError = false;
    std::u16string m_error;
};

}  // namespace alm::resource2
