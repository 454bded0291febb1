#include "alm/resource/IResource.hpp"

namespace alm::resource {

IResource::IResource(std::string const& type, std::u16string const& id) : m_type(type), m_id(id) {}

IResource::~IResource() = default;

std::pair<std::string, std::u16string> IResource::getFullId() const {
    return {m_type, m_id};
}

bool IResource::isExclusive() const {
    return false;
}

boost::signals2::connection IResource::onPostDeallocate(
    std::function<PostDeallocateSlot> const& callback) {
    return m_postDeallocate.connect(callback);
}

void IResource::postDeallocate() {
    m_postDeallocate(m_type, m_id);
}

}  // namespace alm::resource
