/*
 * Keeps a request's resource identifier and its latest error.
 */
#include "alm/resource2/IResourceRequest.hpp"

#include <utility>

namespace alm::resource2 {

IResourceRequest::IResourceRequest(std::u16string const& resourceId) : m_resourceId(resourceId) {}

IResourceRequest::~IResourceRequest() = default;

void IResourceRequest::setError(std::u16string const& error) {
    m_error = error;
    // Kept apart from the text, so an empty error still counts.
    m_hasError = true;
    // Called last, so it finds the new error already stored.
    onError();
}

// Exchanges error state without calling onError.
void IResourceRequest::swapBase(IResourceRequest& other) noexcept {
    using std::swap;
    swap(m_resourceId, other.m_resourceId);
    swap(m_hasError, other.m_hasError);
    swap(m_error, other.m_error);
}

}  // namespace alm::resource2
