/*
 * Checks how a resource request holds, hands out and gives up a resource, and how a resource
 * announces its deallocation. Probes enter a request through its unique or shared setter and leave
 * it through a release, a swap, a replacement or the end of the request, while the tests compare
 * availability, reference counts, hook calls and deletions. The DeletionLog given to the probes is
 * state they write to when they die, so it is declared before whatever owns them. The last tests
 * connect slots to a resource's post-deallocate notice, and one of those slots deletes the
 * resource while the notice is being sent.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ResourceProbes.hpp"
#include "alm/platform/Exceptions.hpp"
#include "alm/resource/IResource.hpp"
#include "alm/resource/IResourceRequest.hpp"
#include "alm/resource/ResourceRequest.hpp"
#include "alm/resourcemgmt/Messages.hpp"

namespace {

using alm::resource::IResource;
using alm::resource::IResourceRequest;
using alm::test::DeletionLog;
using alm::test::makeProbe;
using alm::test::ProbeResource;
using NotAvailableError = platform::MessageIdException<alm::resourcemgmt::NotAvailable>;
using CannotShareError = platform::MessageIdException<alm::resourcemgmt::CannotShare>;

// Handles to one particular resource or request: neither may be copied or moved.
static_assert(!std::is_copy_constructible_v<IResource> && !std::is_move_constructible_v<IResource>);
static_assert(!std::is_copy_assignable_v<IResource> && !std::is_move_assignable_v<IResource>);
static_assert(!std::is_copy_constructible_v<IResourceRequest> &&
              !std::is_move_constructible_v<IResourceRequest>);
static_assert(!std::is_copy_assignable_v<IResourceRequest> &&
              !std::is_move_assignable_v<IResourceRequest>);
static_assert(!std::is_copy_constructible_v<alm::resource::ResourceRequest> &&
              !std::is_move_constructible_v<alm::resource::ResourceRequest>);
// Only copy construction is ruled out for the proxy; nothing is asserted here about moving it.
static_assert(!std::is_copy_constructible_v<alm::resource::UniqueResourceProxy>);

/// Counts the calls of the onSet() hook.
class CountingRequest : public IResourceRequest {
  public:
    using IResourceRequest::IResourceRequest;
    // Counts calls without looking at what was set, so setting null counts too. Tests zero the
    // counter after their set-up when only the next operation matters.
    void onSet() override { ++onSetCalls; }
    int onSetCalls = 0;
};

// The three states a test can tell apart from outside, through available() and
// hasSharedResource().
enum class Holding { Empty, HeldUnique, HeldShared };

char const* name(Holding holding) {
    switch (holding) {
        case Holding::Empty:
            return "Empty";
        case Holding::HeldUnique:
            return "HeldUnique";
        case Holding::HeldShared:
            return "HeldShared";
    }
    // Reached only for a value outside the enumerators; it gives the function a result on every
    // path.
    return "?";
}

// Checks a state through all the read accessors at once. HeldUnique, for example, means
// available() is true and hasSharedResource() is false. An empty request must throw from each
// accessor instead of returning null.
void expectHolding(IResourceRequest& request, Holding expected) {
    SCOPED_TRACE(name(expected));
    EXPECT_EQ(request.available(), expected != Holding::Empty);
    EXPECT_EQ(request.hasSharedResource(), expected == Holding::HeldShared);
    if (expected == Holding::Empty) {
        EXPECT_THROW(request.get(), NotAvailableError);
        // as_const sends the call through a const reference, so const callers are held to the same
        // refusal.
        EXPECT_THROW(std::as_const(request).get(), NotAvailableError);
        EXPECT_THROW(request.getPtr(), NotAvailableError);
    } else {
        // Both ways of reading must lead to the same object, not to a copy or a second resource.
        EXPECT_EQ(&request.get(), request.getPtr());
        EXPECT_EQ(&std::as_const(request).get(), request.getPtr());
    }
}

// The error an operation is expected to throw; None means that it must finish without throwing.
enum class Failure { None, NotAvailable, CannotShare };

// One row of the state table: `operation` is a key into the map of operations, `to` is the state
// afterwards even if the operation throws, and `onSetCalls` counts only the hook calls made by the
// operation itself.
struct Transition {
    Holding from;
    char const* operation;
    Holding to;
    Failure failure;
    int onSetCalls;
};

TEST(ResourceRequest, HoldingStateTransitions) {
    // Three starting states times six operations give 18 rows, so a new state or operation needs
    // rows for each combination. Each setter calls the hook once, null included, and no release
    // calls it. The only refusal while something is held is a unique release of a shared resource,
    // since other owners may exist.
    std::vector<Transition> const table = {
        {Holding::Empty, "setUnique", Holding::HeldUnique, Failure::None, 1},
        {Holding::Empty, "setUniqueNull", Holding::Empty, Failure::None, 1},
        {Holding::Empty, "setShared", Holding::HeldShared, Failure::None, 1},
        {Holding::Empty, "setSharedNull", Holding::Empty, Failure::None, 1},
        {Holding::Empty, "releaseUnique", Holding::Empty, Failure::NotAvailable, 0},
        {Holding::Empty, "releaseShared", Holding::Empty, Failure::NotAvailable, 0},
        {Holding::HeldUnique, "setUnique", Holding::HeldUnique, Failure::None, 1},
        {Holding::HeldUnique, "setUniqueNull", Holding::Empty, Failure::None, 1},
        {Holding::HeldUnique, "setShared", Holding::HeldShared, Failure::None, 1},
        {Holding::HeldUnique, "setSharedNull", Holding::Empty, Failure::None, 1},
        {Holding::HeldUnique, "releaseUnique", Holding::Empty, Failure::None, 0},
        {Holding::HeldUnique, "releaseShared", Holding::Empty, Failure::None, 0},
        {Holding::HeldShared, "setUnique", Holding::HeldUnique, Failure::None, 1},
        {Holding::HeldShared, "setUniqueNull", Holding::Empty, Failure::None, 1},
        {Holding::HeldShared, "setShared", Holding::HeldShared, Failure::None, 1},
        {Holding::HeldShared, "setSharedNull", Holding::Empty, Failure::None, 1},
        {Holding::HeldShared, "releaseUnique", Holding::HeldShared, Failure::CannotShare, 0},
        {Holding::HeldShared, "releaseShared", Holding::Empty, Failure::None, 0},
    };
    // Each release keeps its result in a local, so the released probe dies when the lambda returns
    // and is already counted when the row ends. A setter given null empties the request.
    std::map<std::string, std::function<void(IResourceRequest&, DeletionLog&)>> const operations = {
        {"setUnique", [](auto& r, auto& log) { r.setInternalUnique(makeProbe(log, u"new")); }},
        {"setUniqueNull", [](auto& r, auto&) { r.setInternalUnique(nullptr); }},
        {"setShared",
         [](auto& r, auto& log) {
             r.setInternalShared(std::make_shared<ProbeResource>(log, u"new"));
         }},
        {"setSharedNull", [](auto& r, auto&) { r.setInternalShared(nullptr); }},
        {"releaseUnique", [](auto& r, auto&) { auto kept = r.releaseUniqueResource(); }},
        {"releaseShared", [](auto& r, auto&) { auto kept = r.releaseSharedResource(); }},
    };

    for (auto const& row : table) {
        SCOPED_TRACE(std::string(name(row.from)) + " --" + row.operation + "--> " + name(row.to));
        // Outlives the inner block on purpose: the probes write to the log while the request is
        // being destroyed, and the total is read after that.
        DeletionLog log;
        {
            CountingRequest request("probe", u"p");
            if (row.from == Holding::HeldUnique) {
                request.setInternalUnique(makeProbe(log, u"old"));
            } else if (row.from == Holding::HeldShared) {
                request.setInternalShared(std::make_shared<ProbeResource>(log, u"old"));
            }
            // Filling the request already called the hook. Without this reset a HeldUnique row
            // with setUnique would count 2 instead of 1.
            request.onSetCalls = 0;

            // at() throws for a name that is not in the map, so a misspelt operation fails its row
            // instead of passing without having run.
            auto const run = [&] { operations.at(row.operation)(request, log); };
            switch (row.failure) {
                case Failure::None:
                    EXPECT_NO_THROW(run());
                    break;
                case Failure::NotAvailable:
                    EXPECT_THROW(run(), NotAvailableError);
                    break;
                case Failure::CannotShare:
                    EXPECT_THROW(run(), CannotShareError);
                    break;
            }
            // Checked after failures as well: a refused operation must leave the request in the
            // state named by the row.
            expectHolding(request, row.to);
            EXPECT_EQ(request.onSetCalls, row.onSetCalls);
            // The rows that fail on an empty request have nothing to look at, and get() would
            // throw there. That leaves the unique release of a shared resource, which must still
            // hold "old".
            if (row.failure != Failure::None && row.to != Holding::Empty) {
                EXPECT_EQ(request.get().getID(), u"old");  // a failed release keeps the resource
            }
            // No operation in the table touches the failed flag, so the request stays active
            // throughout.
            EXPECT_TRUE(request.active());
        }
        // One probe for a filled starting state and one for an operation that brings a new one.
        // HeldUnique with setShared gives 2, HeldUnique with setSharedNull gives 1, Empty with
        // releaseUnique gives 0. The operation is wrapped in std::string because comparing two
        // char pointers would compare addresses.
        int const created =
            (row.from != Holding::Empty ? 1 : 0) +
            (std::string(row.operation) == "setUnique" || std::string(row.operation) == "setShared"
                 ? 1
                 : 0);
        EXPECT_EQ(log.deletions, created);  // every probe deleted, none twice
    }
}

TEST(ResourceRequest, ErrorsCarryTheirMessageIds) {
    // The type is UTF-8, with the u-umlaut as the two bytes C3 BC. The CannotShare error below
    // must carry it as UTF-16, where it is the single unit U+00FC.
    IResourceRequest request("drucker-\xC3\xBC", u"p");
    try {
        request.releaseSharedResource();
        // Runs only if the release returned normally; without it a missing exception would go
        // unnoticed.
        ADD_FAILURE() << "no exception";
    } catch (NotAvailableError const& e) {
        EXPECT_EQ(e.identifier(), "alm:resourcemgmt:NotAvailable");
        EXPECT_TRUE(e.messageId().arguments.empty());
    }

    DeletionLog log;
    // The request must hold something shared now, or the next release would fail with NotAvailable
    // instead of CannotShare.
    request.setInternalShared(std::make_shared<ProbeResource>(log, u"p"));
    try {
        request.releaseUniqueResource();
        ADD_FAILURE() << "no exception";
    } catch (std::exception const& e) {  // also a std::exception
        // Caught through the base class and then narrowed, which proves both that the error is a
        // std::exception and that it has the exact type. The assertion after it stops the test
        // before a null pointer is used.
        auto const* error = dynamic_cast<CannotShareError const*>(&e);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->identifier(), "alm:resourcemgmt:CannotShare");
        // An ASSERT, because the next line indexes the arguments and needs this one to be there.
        ASSERT_EQ(error->messageId().arguments.size(), 1U);
        EXPECT_EQ(std::get<std::u16string>(error->messageId().arguments[0]), u"drucker-\u00FC");
    }
    EXPECT_TRUE(request.hasSharedResource());
}

TEST(ResourceRequest, NewRequestIsEmptyAndActive) {
    // The request is const, so this also shows that the plain queries can be called without write
    // access.
    IResourceRequest const request("printer", u"floor-2");
    EXPECT_FALSE(request.available());
    EXPECT_TRUE(request.active());
    EXPECT_FALSE(request.hasSharedResource());
    EXPECT_EQ(request.getResourceType(), "printer");
    EXPECT_EQ(request.getResourceID(), u"floor-2");
    EXPECT_EQ(request.getFullId(),
              std::make_pair(std::string("printer"), std::u16string(u"floor-2")));
}

TEST(ResourceRequest, ReleasingAUniqueResourceAsSharedMakesItsOnlyOwner) {
    DeletionLog log;
    IResourceRequest request("probe", u"p");
    request.setInternalUnique(makeProbe(log));
    // Remembers the address before the release, so the test can show that the same object comes
    // out.
    IResource* const held = request.getPtr();

    std::shared_ptr<IResource> shared = request.releaseSharedResource();
    EXPECT_EQ(shared.get(), held);
    // A count of 1 means that the request kept no reference. The deletion must therefore happen
    // exactly at the reset below, not earlier and not later.
    EXPECT_EQ(shared.use_count(), 1);
    EXPECT_FALSE(request.available());
    EXPECT_EQ(log.deletions, 0);
    shared.reset();
    EXPECT_EQ(log.deletions, 1);
}

// Follows the reference count of `kept` through set, release and the request's end. Had the
// request built a new shared_ptr from the raw pointer, the count would stay at 1 and two control
// blocks would each delete the probe.
TEST(ResourceRequest, SharedResourcesKeepTheirControlBlock) {
    DeletionLog log;
    auto const kept = std::make_shared<ProbeResource>(log, u"p");
    {
        IResourceRequest request("probe", u"p");
        request.setInternalShared(kept);
        // One reference belongs to `kept` and one to the request.
        EXPECT_EQ(kept.use_count(), 2);

        std::shared_ptr<IResource> released = request.releaseSharedResource();
        EXPECT_EQ(released.get(), kept.get());
        EXPECT_EQ(kept.use_count(), 2);  // the caller's pointer took the request's place
        // Brings the count back to 1, so the 2 expected after the next set can come only from the
        // request.
        released.reset();

        request.setInternalShared(kept);
        EXPECT_EQ(kept.use_count(), 2);
    }
    EXPECT_EQ(kept.use_count(), 1);  // the request's reference went with it
    EXPECT_EQ(log.deletions, 0);
}

TEST(ResourceRequest, ReleasedUniqueResourceBelongsToTheCaller) {
    DeletionLog log;
    // Declared outside the block so that it outlives the request. The probe surviving the block
    // shows that ownership really moved to the caller.
    std::unique_ptr<IResource> released;
    {
        IResourceRequest request("probe", u"p");
        request.setInternalUnique(makeProbe(log));
        released = request.releaseUniqueResource();
        EXPECT_FALSE(request.available());
    }
    EXPECT_EQ(log.deletions, 0);
    ASSERT_NE(released, nullptr);
    released.reset();
    EXPECT_EQ(log.deletions, 1);
}

/// A resource that reports, when it is deleted, what the request holds at that moment.
class WatchingResource : public IResource {
  public:
    WatchingResource(std::u16string const& id, std::function<void()> onDelete)
        : IResource("watch", id), m_onDelete(std::move(onDelete)) {}
    // Runs the callback first, while the object's own members still exist. The callback must not
    // be empty, and an exception leaving it would end the program, because the smart pointers
    // destroy what they own without letting exceptions out.
    ~WatchingResource() override { m_onDelete(); }

  private:
    std::function<void()> m_onDelete;
};

// The old resource's destructor looks into the request that is replacing it. If the request
// dropped the old resource before storing the new one, get() would throw inside that destructor or
// return the wrong object.
TEST(ResourceRequest, PreviousResourceGoesAfterTheNewOneIsInPlace) {
    CountingRequest request("watch", u"w");
    std::u16string heldWhenFirstWasDeleted;
    int deletions = 0;
    request.setInternalUnique(std::make_unique<WatchingResource>(u"first", [&] {
        ++deletions;
        heldWhenFirstWasDeleted = request.get().getID();
    }));
    request.setInternalShared(std::make_shared<WatchingResource>(u"second", [&] { ++deletions; }));
    EXPECT_EQ(deletions, 1);
    EXPECT_EQ(heldWhenFirstWasDeleted, u"second");
    EXPECT_EQ(request.onSetCalls, 2);
    // Removes the second resource while `deletions` still exists. The request is declared first
    // and so destroyed last; a resource left in it would run its callback on a counter that is
    // already gone.
    request.setInternalUnique(nullptr);
    EXPECT_EQ(deletions, 2);
}

TEST(ResourceRequest, SwapExchangesOnlyTheHeldResources) {
    DeletionLog log;
    CountingRequest a("type-a", u"a");
    CountingRequest b("type-b", u"b");
    a.setInternalUnique(makeProbe(log, u"x"));
    // Marks b as failed while a stays active, so the checks after the swap can tell whether that
    // flag travels with the resource.
    b.setAllocationFailed();
    // Drops the count from filling a; b needs no reset because nothing has been set on it.
    a.onSetCalls = 0;

    a.swap(b);
    EXPECT_FALSE(a.available());
    ASSERT_TRUE(b.available());
    EXPECT_EQ(b.get().getID(), u"x");
    EXPECT_EQ(a.getFullId(), std::make_pair(std::string("type-a"), std::u16string(u"a")));
    EXPECT_EQ(b.getFullId(), std::make_pair(std::string("type-b"), std::u16string(u"b")));
    EXPECT_TRUE(a.active());
    EXPECT_FALSE(b.active());
    // The hook runs on the request whose swap() was called, even though that one ends up empty,
    // and not on the one passed in, which received the resource.
    EXPECT_EQ(a.onSetCalls, 1);
    EXPECT_EQ(b.onSetCalls, 0);

    auto const shared = std::make_shared<ProbeResource>(log, u"y");
    // Now a holds shared "y" and b holds unique "x", so the second swap must carry the kind of
    // ownership along with the resource.
    a.setInternalShared(shared);
    a.swap(b);  // both held: unique and shared change places
    EXPECT_EQ(a.get().getID(), u"x");
    EXPECT_FALSE(a.hasSharedResource());
    EXPECT_TRUE(b.hasSharedResource());
    // The local pointer and b hold one reference each; a count of 3 would mean that a had kept its
    // own.
    EXPECT_EQ(shared.use_count(), 2);
    EXPECT_EQ(log.deletions, 0);
}

TEST(ResourceRequest, EqualityLooksAtTypeAndIdOnly) {
    struct Row {
        char const* typeA;
        std::u16string idA;
        char const* typeB;
        std::u16string idB;
        bool equal;
    };
    // Letter case counts in both the type and the id. In the fourth row the id is "p" followed by
    // a NUL, built with an explicit length of 2 because the plain literal would end at the NUL.
    std::vector<Row> const table = {
        {"printer", u"p", "printer", u"p", true},
        {"printer", u"p", "Printer", u"p", false},
        {"printer", u"p", "printer", u"P", false},
        {"printer", u"p", "printer", std::u16string(u"p\0", 2), false},  // length counts
        {"", u"", "", u"", true},
    };
    DeletionLog log;
    for (auto const& row : table) {
        IResourceRequest a(row.typeA, row.idA);
        IResourceRequest b(row.typeB, row.idB);
        a.setInternalUnique(makeProbe(log));  // what is held plays no part
        // With a holding a resource and b marked as failed, the two differ in everything except
        // type and id.
        b.setAllocationFailed();
        EXPECT_EQ(a == b, row.equal) << row.typeA << " / " << row.typeB;
        EXPECT_EQ(b == a, row.equal);
    }
}

// Being available and being active are independent: after a failure is recorded, a resource can
// still arrive and be available while active() stays false.
TEST(ResourceRequest, FailedFlagStaysWhenAResourceArrives) {
    DeletionLog log;
    IResourceRequest request("probe", u"p");
    request.setAllocationFailed();
    EXPECT_FALSE(request.active());
    request.setInternalUnique(makeProbe(log));
    EXPECT_TRUE(request.available());
    EXPECT_FALSE(request.active());
}

TEST(ResourceRequest, AccessorsRefuseWhenAvailabilityIsNarrowed) {
    struct Withheld : IResourceRequest {
        using IResourceRequest::IResourceRequest;
        // Says no although a resource is held. The accessors and the release must obey this answer
        // instead of going by the stored pointer.
        bool availableImpl() const override { return false; }
    };
    DeletionLog log;
    Withheld request("probe", u"p");
    request.setInternalUnique(makeProbe(log));
    EXPECT_FALSE(request.hasSharedResource());
    EXPECT_THROW(request.get(), NotAvailableError);
    EXPECT_THROW(request.releaseUniqueResource(), NotAvailableError);
    // The refused release must not have taken the resource out and dropped it.
    EXPECT_EQ(log.deletions, 0);
}

TEST(ResourceRequest, AccessorsDoNotTrustAnOverlyEagerAvailability) {
    struct Eager : IResourceRequest {
        using IResourceRequest::IResourceRequest;
        // Says yes although nothing is held. Each accessor must also check that a resource is
        // really there, or it would hand out a null one.
        bool availableImpl() const override { return true; }
    };
    Eager request("probe", u"p");
    EXPECT_THROW(request.get(), NotAvailableError);
    EXPECT_THROW(request.getPtr(), NotAvailableError);
    EXPECT_THROW(request.releaseUniqueResource(), NotAvailableError);
    EXPECT_THROW(request.releaseSharedResource(), NotAvailableError);
    // A null shared pointer that was explicitly set is still nothing to hand out.
    request.setInternalShared(nullptr);
    EXPECT_THROW(request.get(), NotAvailableError);
}

TEST(Resource, PostDeallocateCallsItsSlotsInOrder) {
    DeletionLog log;
    auto resource = std::make_unique<ProbeResource>(log, u"id-1", "kind");
    EXPECT_FALSE(resource->isExclusive());
    EXPECT_EQ(resource->getFullId(), std::make_pair(std::string("kind"), std::u16string(u"id-1")));

    std::vector<std::string> calls;
    // Builds a slot that writes its label, the type and the id into `calls`. The label is captured
    // by value because `who` is gone when the slot runs; the id is compared rather than converted,
    // and any other id shows up as "?".
    auto record = [&](char const* who) {
        return [&calls, who](std::string const& type, std::u16string const& id) {
            calls.push_back(std::string(who) + ":" + type + ":" + (id == u"id-1" ? "id-1" : "?"));
        };
    };
    boost::signals2::connection const first = resource->onPostDeallocate(record("first"));
    boost::signals2::connection const second = resource->onPostDeallocate(record("second"));

    resource->postDeallocate();
    // Slots run in the order in which they were connected.
    EXPECT_EQ(calls, (std::vector<std::string>{"first:kind:id-1", "second:kind:id-1"}));

    first.disconnect();
    calls.clear();
    resource->postDeallocate();
    EXPECT_EQ(calls, (std::vector<std::string>{"second:kind:id-1"}));

    // Emptied before the reset so that any entry found afterwards would have come from the
    // destructor.
    calls.clear();
    resource.reset();
    EXPECT_TRUE(calls.empty());  // destruction emits nothing
    // The connection object may outlive the signal; once the resource and its signal are gone it
    // reports that it is disconnected.
    EXPECT_FALSE(second.connected());
    EXPECT_EQ(log.deletions, 1);
}

TEST(Resource, PostDeallocateSlotMayDropTheLastReference) {
    // A cache answers the notice by erasing its entry, which deletes the resource while the
    // emission is under way: the later slot still hears the type and id.
    DeletionLog log;
    std::map<int, std::shared_ptr<ProbeResource>> cache;
    cache[1] = std::make_shared<ProbeResource>(log, u"id-1", "kind");
    // A raw pointer, so that the cache entry stays the only owner. A second shared_ptr would keep
    // the resource alive and the case would not be tested.
    ProbeResource* const resource = cache[1].get();
    resource->onPostDeallocate([&](std::string const&, std::u16string const&) { cache.erase(1); });
    std::vector<std::pair<std::string, std::u16string>> heard;
    resource->onPostDeallocate(
        [&](std::string const& type, std::u16string const& id) { heard.emplace_back(type, id); });

    // The first slot deletes the object this call runs on. Type and id must therefore reach the
    // second slot from something that outlives the resource, and `resource` must not be used after
    // this line.
    resource->postDeallocate();
    EXPECT_EQ(log.deletions, 1);
    EXPECT_EQ(heard, (std::vector<std::pair<std::string, std::u16string>>{{"kind", u"id-1"}}));
}

TEST(Resource, ExclusivenessIsTheDerivedClassesAnswer) {
    struct Exclusive : IResource {
        Exclusive() : IResource("lock", u"l") {}
        bool isExclusive() const override { return true; }
    };
    Exclusive const resource;
    // Asks through the base class, so the answer has to come from the virtual override.
    EXPECT_TRUE(static_cast<IResource const&>(resource).isExclusive());
}

}  // namespace
