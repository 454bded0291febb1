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
    // A slot may drop the last reference to this resource (a cache erasing its entry). The later
    // slots then still get valid arguments (copies), and emitting through a weak signal keeps the
    // signal's state alive until the emission ends.
    std::string const type = m_type;
    std::u16string const id = m_id;
    decltype(m_postDeallocate)::weak_signal_type emit(m_postDeallocate);
    emit(type, id);
}

}  // namespace alm::resource
