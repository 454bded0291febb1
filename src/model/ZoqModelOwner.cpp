/*
 * Creates a model with a nil UUID and the default work queue factory; the freezer is taken from
 * that model, which must therefore exist first.
 */
#include "alm/ZoqModelOwner.hpp"

#include <boost/uuid/nil_generator.hpp>
#include <functional>
#include <memory>

namespace alm {

ZoqModelOwner::ZoqModelOwner()
    : model(zoq::Model::create(
          boost::uuids::nil_uuid(), zoq::ModelConstellation(),
          std::function<std::shared_ptr<zoq::WorkQueue>(zoq::TransactionCoordinator*)>(
              zoq::DefaultWorkQueueFactory()))),
      freezer(model.freeze()),
      modelMutex() {}

ZoqModelOwner::~ZoqModelOwner() = default;

}  // namespace alm
