#include "alm/OperationManager.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include <boost/uuid/random_generator.hpp>

#include "EventLog.hpp"
#include "alm/Cancellation.hpp"

namespace {

using alm::OperationManager;
using alm::OperationProgress;
using alm::OperationStatus;
using namespace alm::test;

TEST(OperationManager, GetReturnsTheSameInstance) {
    auto const first = OperationManager::get();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, OperationManager::get());
}

TEST(OperationManager, EntryLivesAsLongAsTheOperation) {
    OperationManager registry;
    auto op = registry.createOperation(2, true);
    EXPECT_EQ(registry.getNumOperations(), 1u);
    EXPECT_TRUE(op->getIsBackgroundMainThreadOperation());
    EXPECT_EQ(op->weight, 2u);

    // END is sent while the entry exists; the registry's own destruction listener, connected
    // when the operation was created, runs before any listener connected later.
    std::vector<unsigned long> countsSeen;
    op->onUpdate([&](OperationProgress const& e) {
        if (e.type == END) {
            countsSeen.push_back(registry.getNumOperations());
        }
    });
    op->onAboutToDestroy(
        [&](boost::uuids::uuid const&) { countsSeen.push_back(registry.getNumOperations()); });
    auto const child = op->createSubOperation(1, 1);  // sub-operations are not registered
    EXPECT_EQ(registry.getNumOperations(), 1u);
    op.reset();
    EXPECT_EQ(countsSeen, (std::vector<unsigned long>{1, 0}));
    EXPECT_EQ(registry.getNumOperations(), 0u);
}

TEST(OperationManager, CancelById) {
    auto const registry = std::make_shared<OperationManager>();
    auto const op = registry->createOperation(1, false);
    auto const child = op->createSubOperation(1, 1);
    EventLog log(*child);

    EXPECT_TRUE(registry->cancelOperation(op->getMainId()));
    EXPECT_TRUE(op->getCanceled());
    EXPECT_TRUE(child->getCanceled());
    EXPECT_FALSE(registry->cancelOperation(op->getMainId()));
    EXPECT_EQ(log.types(), (Types{CANCELED}));

    EXPECT_FALSE(registry->cancelOperation(boost::uuids::random_generator()()));
}

TEST(OperationManager, ClearAndRemoveForgetWithoutTouchingTheOperations) {
    OperationManager registry;
    auto first = registry.createOperation(1, false);
    auto second = registry.createOperation(1, false);
    auto const firstId = first->getMainId();
    auto const secondId = second->getMainId();
    EXPECT_EQ(registry.getNumOperations(), 2u);

    EXPECT_TRUE(registry.removeOperation(firstId));
    EXPECT_FALSE(registry.removeOperation(firstId));
    EXPECT_EQ(registry.getNumOperations(), 1u);
    EXPECT_FALSE(registry.cancelOperation(firstId));
    EXPECT_FALSE(first->getCanceled());
    EXPECT_EQ(first->progress(), 1.0);  // still usable

    auto third = registry.createOperation(1, false);
    first.reset();  // its removal finds nothing and leaves the others alone
    EXPECT_EQ(registry.getNumOperations(), 2u);

    registry.clear();
    EXPECT_EQ(registry.getNumOperations(), 0u);
    EXPECT_FALSE(registry.cancelOperation(secondId));
    EXPECT_FALSE(second->getCanceled());
    second.reset();
    third.reset();
    EXPECT_EQ(registry.getNumOperations(), 0u);
}

TEST(OperationManager, CancelOfAnOperationThatIsGone) {
    OperationManager registry;
    auto op = registry.createOperation(1, false);
    auto const id = op->getMainId();
    // An entry whose operation no longer exists: keep the entry, drop the operation.
    std::weak_ptr<OperationStatus> weak = op;
    registry.operations[id] = weak;
    op->aboutToDestroySignal.disconnect_all_slots();
    op.reset();
    EXPECT_EQ(registry.getNumOperations(), 1u);
    EXPECT_FALSE(registry.cancelOperation(id));
    EXPECT_NO_THROW(registry.cancelBackgroundMainThreadOperations());
}

TEST(OperationManager, CancelBackgroundMainThreadOperations) {
    OperationManager registry;
    auto const background = registry.createOperation(1, true);
    auto const flaggedLater = registry.createOperation(1, false);
    flaggedLater->setIsMainThreadOperation(true);
    auto const other = registry.createOperation(1, false);
    auto const alreadyCanceled = registry.createOperation(1, true);
    alreadyCanceled->cancel();
    EventLog log(*alreadyCanceled);

    registry.cancelBackgroundMainThreadOperations();
    EXPECT_TRUE(background->getCanceled());
    EXPECT_TRUE(flaggedLater->getCanceled());
    EXPECT_FALSE(other->getCanceled());
    EXPECT_TRUE(log.events.empty());
    EXPECT_EQ(registry.getNumOperations(), 4u);
}

TEST(OperationManager, CancelReleasesTheLastReferenceOutsideTheLock) {
    // A CANCELED listener drops the only other owner, so the registry's own reference is the
    // last one; the destruction that follows takes the registry lock again.
    OperationManager registry;
    auto op = registry.createOperation(1, false);
    auto const id = op->getMainId();
    bool destroyed = false;
    op->onAboutToDestroy([&](boost::uuids::uuid const&) { destroyed = true; });
    op->onUpdate([&](OperationProgress const& e) {
        if (e.type == CANCELED) {
            op.reset();
        }
    });
    EXPECT_TRUE(registry.cancelOperation(id));
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(registry.getNumOperations(), 0u);
}

TEST(OperationManager, CancelListenersMayReleaseOtherRegisteredOperations) {
    // Run under the registry lock, a listener of `a`'s cancellation drops the last owner of `b`,
    // whose destruction removes `b`'s entry on the same thread. Each way of running code on the
    // cancellation: a CANCELED listener, a stop callback, and a CANCELED listener that cancels
    // an operation of another registry whose own listener drops `b`.
    enum class Via { CanceledListener, StopCallback, OtherRegistry };
    for (Via const via : {Via::CanceledListener, Via::StopCallback, Via::OtherRegistry}) {
        SCOPED_TRACE(static_cast<int>(via));
        bool bNoticed = false;
        OperationManager registry;
        OperationManager other;
        auto const a = registry.createOperation(1, false);
        auto b = registry.createOperation(1, false);
        auto const c = other.createOperation(1, false);
        b->onAboutToDestroy([&](boost::uuids::uuid const&) { bNoticed = true; });
        auto dropB = [&b](OperationProgress const& e) {
            if (e.type == CANCELED) {
                b.reset();
            }
        };
        std::optional<std::stop_callback<std::function<void()>>> onStop;
        switch (via) {
            case Via::CanceledListener:
                a->onUpdate(dropB);
                break;
            case Via::StopCallback:
                onStop.emplace(alm::stopTokenOf(a), [&b] { b.reset(); });
                break;
            case Via::OtherRegistry:
                c->onUpdate(dropB);
                a->onUpdate([&](OperationProgress const& e) {
                    if (e.type == CANCELED) {
                        EXPECT_TRUE(other.cancelOperation(c->getMainId()));
                    }
                });
                break;
        }

        EXPECT_TRUE(registry.cancelOperation(a->getMainId()));
        EXPECT_TRUE(bNoticed);
        EXPECT_EQ(b, nullptr);
        EXPECT_EQ(registry.getNumOperations(), 1u);  // `a` only; the lock was let go
        EXPECT_EQ(other.getNumOperations(), 1u);
        EXPECT_FALSE(registry.cancelOperation(a->getMainId()));
    }
}

TEST(OperationManager, OperationOutlivingItsRegistry) {
    std::shared_ptr<OperationStatus> op;
    bool noticed = false;
    {
        auto const registry = std::make_shared<OperationManager>();
        op = registry->createOperation(1, false);
        OperationManager onStack;
        auto const other = onStack.createOperation(1, false);
        op->onAboutToDestroy([&](boost::uuids::uuid const&) { noticed = true; });
        op->onUpdate([other](OperationProgress const&) {});  // keeps `other` past `onStack`
    }
    op.reset();  // both registries are gone; neither is reached
    EXPECT_TRUE(noticed);
}

TEST(OperationManager, ProcessRegistryCreatesRegisteredOperations) {
    auto const registry = OperationManager::get();
    unsigned long const before = registry->getNumOperations();
    auto op = registry->createOperation(1, false);
    EXPECT_EQ(registry->getNumOperations(), before + 1);
    EXPECT_TRUE(OperationManager::get()->cancelOperation(op->getMainId()));
    op.reset();
    EXPECT_EQ(registry->getNumOperations(), before);
}

}  // namespace
