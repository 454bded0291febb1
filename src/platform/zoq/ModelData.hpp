// Storage behind models and element handles. A model owns its elements through shared_ptrs;
// element handles hold weak references, so that elements may refer to each other (and to
// themselves) through their attribute values without keeping each other alive.
#pragma once

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "MetaData.hpp"
#include "alm/zoq/Element.hpp"
#include "alm/zoq/Model.hpp"

namespace zoq::detail {

struct ModelData;

struct ElementData {
    ModelData* model = nullptr;
    meta::Class metaClass;
    boost::uuids::uuid id{};
    // Values that were set, by attribute; attributes without an entry hold nothing.
    std::vector<std::pair<meta::detail::PropertyData const*, Value>> values;
};

struct ModelData {
    boost::uuids::uuid id{};
    ModelConstellation constellation;
    // The queue may refer to the coordinator, so it is declared (and destroyed) after it.
    std::unique_ptr<TransactionCoordinator> coordinator;
    std::shared_ptr<WorkQueue> queue;

    mutable std::mutex mutex;
    std::size_t freezeCount = 0;
    std::unordered_map<ElementData const*, std::shared_ptr<ElementData>> elements;
    // Elements destroyed while the model was frozen; they go when the last freeze ends.
    std::vector<ElementData const*> doomed;
    std::unique_ptr<boost::uuids::random_generator> generator;
};

struct ElementAccess {
    static std::shared_ptr<ElementData> lock(ModelElement const& element) noexcept {
        return element.m_data.lock();
    }

    static ModelElement make(std::shared_ptr<ElementData> const& data) {
        ModelElement element;
        element.m_data = data;
        return element;
    }
};

}  // namespace zoq::detail
