/*
 * Checks the lifetime, freezing and locking of the model that a ZoqModelOwner holds, through a
 * derived class that exposes the protected model and mutex. The first tests look at a new owner's
 * model and at what becomes of elements when the owner is destroyed. The last one has threads
 * change and serialize one shared element, with each access made under the owner's lock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/uuid/nil_generator.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "alm/ModelSerialization.hpp"
#include "alm/ZoqModelOwner.hpp"

namespace {

// A derived class, as the suite's components write them: it reaches the protected members.
class Store : public alm::ZoqModelOwner {
  public:
    zoq::Model const& ownedModel() const { return model; }
    // Returns a non-const reference even from a const Store, since taking the lock changes the
    // mutex.
    alm::RecursiveSharedMutex& lock() const { return modelMutex; }
};

// The class is built once, on the first call, and later calls return the same one.
zoq::meta::Class itemClass() {
    static zoq::meta::Class const item = [] {
        zoq::meta::Package const package = zoq::meta::Package::create(u"owner");
        zoq::meta::Class cls = package.createClass(u"Item");
        cls.addAttribute(u"count", zoq::meta::TypeRegistry::find(u"Integer"));
        return cls;
    }();
    return item;
}

TEST(ZoqModelOwner, EachOwnerHasItsOwnFrozenModelWithTheNilId) {
    Store const first;
    Store const second;
    for (Store const* store : {&first, &second}) {
        ASSERT_FALSE(store->ownedModel().isEmpty());
        EXPECT_EQ(store->ownedModel().id(), boost::uuids::nil_uuid());
        EXPECT_TRUE(store->ownedModel().isFrozen());
        EXPECT_TRUE(store->ownedModel().elements().empty());
    }
    // Both models are empty and have the nil id, so the comparison must go by the model itself and
    // not by its id or content.
    EXPECT_FALSE(first.ownedModel() == second.ownedModel());
}

TEST(ZoqModelOwner, TheModelStaysFrozenUntilTheOwnerGoes) {
    // The optional lets the test end the owner at a chosen point while the element handle lives
    // on.
    std::optional<Store> store(std::in_place);
    zoq::ModelElement element;
    {
        // The lock is released at the end of this block, before reset() destroys the mutex with
        // its owner.
        std::unique_lock const writer(store->lock());
        element = store->ownedModel().createElement(itemClass());
        // Frozen: destroying an element is put off, so the handle stays valid.
        store->ownedModel().destroyElement(element);
    }
    EXPECT_TRUE(store->ownedModel().isFrozen());
    EXPECT_TRUE(element.isValid());

    // Observe the model past its owner through a second handle (a test-only liberty).
    zoq::Model const observer = store->ownedModel();
    store.reset();
    // The observer still holds the model, so the element becomes invalid because the freeze ends
    // and the destruction put off above takes effect.
    EXPECT_FALSE(observer.isFrozen());
    EXPECT_FALSE(element.isValid());
}

TEST(ZoqModelOwner, ReleasesItsModelWithItself) {
    zoq::ModelElement element;
    {
        Store const store;
        element = store.ownedModel().createElement(itemClass());
        EXPECT_TRUE(element.isValid());
    }
    // The element handle alone does not keep the model alive.
    EXPECT_FALSE(element.isValid());
}

TEST(ZoqModelOwner, DerivedClassesGuardTheModelWithItsLock) {
    Store store;
    zoq::ModelElement shared;
    {
        std::unique_lock const writer(store.lock());
        shared = store.ownedModel().createElement(itemClass());
    }
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                if (t % 2 == 0) {
                    std::unique_lock const writer(store.lock());
                    // The writer may take shared access too, as code it calls might.
                    std::shared_lock const nested(store.lock());
                    shared.setValue(u"count", i);
                    (void)store.ownedModel().createElement(itemClass());
                } else {
                    // Shared access is taken twice on one thread. The second request must succeed
                    // even while a writer waits, or reader and writer would block each other.
                    std::shared_lock const reader(store.lock());
                    std::shared_lock const again(store.lock());
                    nlohmann::json const j = alm::customSerializeObject(shared);
                    // An unset count serializes as the integer 0, so this holds even for a reader
                    // that runs before the first write.
                    failed = failed || !j.at("count").is_number_integer();
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(failed);
    std::shared_lock const reader(store.lock());
    // Two writer threads create 200 elements each, and the shared one makes 401. Dropping the
    // returned handle does not remove an element.
    EXPECT_EQ(store.ownedModel().elements().size(), 401U);
}

}  // namespace
