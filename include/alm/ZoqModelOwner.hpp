// A base class for components that keep a private model of the platform's model framework.
//
// The owner creates an empty model (with the nil identifier), keeps it frozen for its whole life,
// so that element handles taken from it stay valid while anyone reads them, and carries the
// recursive reader/writer lock that derived classes take around every use of the model: shared
// for reading, exclusive for changing. Both may be taken again by the thread that holds them.
//
//     class TaskStore : public alm::ZoqModelOwner {
//       public:
//         zoq::ModelElement add(zoq::meta::Class const& cls) {
//             std::unique_lock const lock(modelMutex);
//             return model.createElement(cls);
//         }
//         nlohmann::json dump(zoq::ModelElement const& task) const {
//             std::shared_lock const lock(modelMutex);
//             return alm::customSerializeObject(task);
//         }
//     };
//
// Threads: the owner itself takes no lock; derived classes must hold modelMutex while they use
// `model` and its elements. Construction and destruction are not guarded: nobody may use the
// owner while it is being built or destroyed.
#pragma once

#include "alm/Export.hpp"
#include "alm/RecursiveSharedMutex.hpp"
#include "alm/zoq/Model.hpp"

namespace alm {

/// The base of a component that keeps a private, always-frozen model and a recursive
/// reader/writer lock to guard it.
class ALM_API ZoqModelOwner {
  public:
    /// Creates the model (nil identifier, default constellation, the framework's default
    /// work-queue factory), freezes it and builds the lock. Exceptions of the framework or of the
    /// lock propagate, with whatever was built before undone.
    ZoqModelOwner();

    ZoqModelOwner(ZoqModelOwner const&) = delete;
    ZoqModelOwner& operator=(ZoqModelOwner const&) = delete;

    /// Destroys the lock, ends the freeze, then releases the model. The lock must not be held
    /// or waited for.
    virtual ~ZoqModelOwner();

  protected:
    /// The owned model; the owner holds the only reference.
    zoq::Model model;
    /// Keeps `model` frozen while the owner lives.
    zoq::Model::Freezer freezer;
    /// Guards `model`: lock_shared for reading, lock for writing. Mutable so that const members
    /// of derived classes can read under it.
    mutable RecursiveSharedMutex modelMutex;
};

}  // namespace alm
