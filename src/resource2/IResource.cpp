/*
 * Sets a resource's identifier from given text or from properties encoded as JSON.
 */
#include "alm/resource2/IResource.hpp"

#include <utility>

namespace alm::resource2 {

IResource::IResource() : m_id(INVALID_RESOURCE_ID) {}

IResource::IResource(std::u16string const& id) : m_id(id) {}

IResource::IResource(std::u16string&& id) noexcept : m_id(std::move(id)) {}

// An empty map gives the identifier "null".
IResource::IResource(PropertyMap const& properties) : m_id(encode(properties)) {}

}  // namespace alm::resource2
