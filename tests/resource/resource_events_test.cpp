/*
 * Checks which events a resource request emits, in which order, and what a slot can see or do
 * while it is called. Setting a resource emits "Allocate", a reported failure emits "Failed", and
 * destroying the request emits "Deallocate" while its resource is still held. Slots run inside the
 * call that triggers them, so they can throw into it or destroy the request under it. Probe
 * resources count their deletions in a log that is declared before the requests, because it has to
 * outlive them. The last two tests connect and disconnect slots on several threads while events
 * are emitted.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ResourceProbes.hpp"
#include "alm/platform/Exceptions.hpp"
#include "alm/resource/ResourceRequest.hpp"
#include "alm/resourcemgmt/Messages.hpp"

namespace {

using alm::resource::IResource;
using alm::resource::ResourceRequest;
using alm::test::DeletionLog;
using alm::test::makeProbe;
using alm::test::ProbeResource;
using NotAvailableError = platform::MessageIdException<alm::resourcemgmt::NotAvailable>;

/// Records each event with what the slot sees of the request at that moment: the event name,
/// whether a resource is available (and its id), whether the request is active, and how many
/// probes have been deleted so far.
struct EventLog {
    // Keeps a reference to the log, which therefore has to outlive this object. The slots read the
    // count at the time of each event.
    explicit EventLog(DeletionLog const& deletions) : m_deletions(deletions) {}

    // The returned function captures this, so the EventLog must stay in place for as long as a
    // request can still emit.
    std::function<void(ResourceRequest&, std::string const&)> slot() {
        return [this](ResourceRequest& request, std::string const& event) {
            std::string line = event;
            // Asks available first because get throws on an empty request. The id is copied
            // character by character from UTF-16, which suits the plain ASCII ids used here. A
            // line reads, for example, "Allocate held:a active deleted:0".
            line += request.available() ? " held:" + std::string(request.get().getID().begin(),
                                                                 request.get().getID().end())
                                        : " empty";
            line += request.active() ? " active" : " failed";
            line += " deleted:" + std::to_string(m_deletions.deletions);
            lines.push_back(line);
        };
    }

    std::vector<std::string> lines;

  private:
    DeletionLog const& m_deletions;
};

TEST(ResourceRequestEvents, OrderAndWhatSlotsSee) {
    DeletionLog deletions;
    EventLog log(deletions);
    auto request = ResourceRequest::create("probe", u"p");
    request->onAllocate(log.slot());
    request->onFailedToAllocate(log.slot());
    request->onDeallocate(log.slot());

    // The test keeps its own reference, so "s" survives being replaced and does not add to the
    // deletion count.
    auto const shared = std::make_shared<ProbeResource>(deletions, u"s");
    request->set(makeProbe(deletions, u"a"));
    request->set(std::make_unique<ProbeResource>(deletions, u"b"));  // "a" goes before the event
    // Clears the active state but keeps "b". No later set brings the state back, which is why each
    // following line says "failed".
    request->allocationFailed();
    request->set(shared);  // "b" goes
    request->allocationFailed();
    // Setting an empty pointer still emits "Allocate". The request drops its reference to "s", and
    // the count stays at 2.
    request->set(std::unique_ptr<IResource>());
    request->set(makeProbe(deletions, u"c"));
    request.reset();  // "Deallocate" still sees "c", which goes afterwards

    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "Allocate held:a active deleted:0",
                             "Allocate held:b active deleted:1",
                             "Failed held:b failed deleted:1",
                             "Allocate held:s failed deleted:2",
                             "Failed held:s failed deleted:2",
                             "Allocate empty failed deleted:2",
                             "Allocate held:c failed deleted:2",
                             "Deallocate held:c failed deleted:2",
                         }));
    // The three are "a", "b" and "c". The shared "s" is still alive, with the test's pointer as
    // its only owner.
    EXPECT_EQ(deletions.deletions, 3);
    EXPECT_EQ(shared.use_count(), 1);
}

TEST(ResourceRequestEvents, EachSignalCarriesOnlyItsOwnEvent) {
    std::vector<std::string> allocate;
    std::vector<std::string> failed;
    std::vector<std::string> deallocate;
    {
        ResourceRequest request("probe", u"p");
        request.onAllocate([&](ResourceRequest&, std::string const& e) { allocate.push_back(e); });
        request.onFailedToAllocate(
            [&](ResourceRequest&, std::string const& e) { failed.push_back(e); });
        request.onDeallocate(
            [&](ResourceRequest&, std::string const& e) { deallocate.push_back(e); });
        // Emits "Allocate" although there is no resource, so one event of this kind is expected
        // below.
        request.set(nullptr);
        request.allocationFailed();
        request.allocationFailed();
        EXPECT_FALSE(request.active());
    }
    // Checked after the block because "Deallocate" is emitted by the request's destructor at the
    // closing brace.
    EXPECT_EQ(allocate, std::vector<std::string>{"Allocate"});
    EXPECT_EQ(failed, (std::vector<std::string>{"Failed", "Failed"}));
    EXPECT_EQ(deallocate, std::vector<std::string>{"Deallocate"});
}

TEST(ResourceRequestEvents, NeverSetRequestStillSaysDeallocateToEverySlot) {
    std::vector<int> order;
    {
        ResourceRequest request("probe", u"p");
        for (int i = 0; i < 3; ++i) {
            // Captures i by value, since the slots run when the request is destroyed, long after
            // the loop variable has gone. The expected 0, 1, 2 is the order of connection.
            request.onDeallocate([&order, i](ResourceRequest& r, std::string const&) {
                EXPECT_FALSE(r.available());
                order.push_back(i);
            });
        }
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(ResourceRequestEvents, DeallocateSeesTheSharedResourceBeforeItsReferenceGoes) {
    DeletionLog deletions;
    auto const shared = std::make_shared<ProbeResource>(deletions, u"s");
    long useCountInSlot = 0;
    IResource* seen = nullptr;
    {
        ResourceRequest request("probe", u"p");
        request.set(shared);
        request.onDeallocate([&](ResourceRequest& r, std::string const&) {
            seen = &r.get();
            // Expected to be 2, one reference for the test and one for the request. A count of 1
            // would mean that the request had let go before telling its slots.
            useCountInSlot = shared.use_count();
        });
    }
    EXPECT_EQ(seen, shared.get());
    EXPECT_EQ(useCountInSlot, 2);
    EXPECT_EQ(shared.use_count(), 1);
    EXPECT_EQ(deletions.deletions, 0);
}

TEST(ResourceRequestEvents, ThrowingAllocateOrFailedSlotStopsTheEmission) {
    DeletionLog deletions;
    ResourceRequest request("probe", u"p");
    int laterSlots = 0;
    // Connected first, so its exception ends the emission before the counting slot is reached. The
    // "Failed" pair below works the same way.
    request.onAllocate([](ResourceRequest&, std::string const&) { throw std::runtime_error("a"); });
    request.onAllocate([&](ResourceRequest&, std::string const&) { ++laterSlots; });
    request.onFailedToAllocate(
        [](ResourceRequest&, std::string const&) { throw std::runtime_error("f"); });
    request.onFailedToAllocate([&](ResourceRequest&, std::string const&) { ++laterSlots; });

    EXPECT_THROW(request.set(makeProbe(deletions)), std::runtime_error);
    EXPECT_TRUE(request.available());  // installed all the same
    EXPECT_THROW(request.allocationFailed(), std::runtime_error);
    // The state was changed before the event was emitted, so the exception does not undo it.
    EXPECT_FALSE(request.active());
    EXPECT_EQ(laterSlots, 0);
    // The request still holds the probe at this point, as neither the exception nor the failure
    // released it.
    EXPECT_EQ(deletions.deletions, 0);
}

TEST(ResourceRequestEvents, ErrorsOfTheRequestRaisedInASlotReachTheCaller) {
    ResourceRequest request("probe", u"p");
    // The request is empty, so get throws inside the slot. The error keeps its type on its way
    // through the emission and out of set.
    request.onAllocate([](ResourceRequest& r, std::string const&) { r.get(); });
    EXPECT_THROW(request.set(nullptr), NotAvailableError);
}

TEST(ResourceRequestEvents, ThrowingDeallocateSlotEscapesNothingAndSkipsNobody) {
    DeletionLog deletions;
    std::vector<int> order;
    auto request = ResourceRequest::create("probe", u"p");
    request->set(makeProbe(deletions));
    request->onDeallocate([&](ResourceRequest&, std::string const&) { order.push_back(1); });
    request->onDeallocate([&](ResourceRequest&, std::string const&) {
        order.push_back(2);
        // Unlike "Allocate" and "Failed", this event comes from the destructor, where an escaping
        // exception would end the program. It is therefore swallowed, and the third slot is still
        // called.
        throw std::runtime_error("slot failed");
    });
    request->onDeallocate([&](ResourceRequest&, std::string const&) { order.push_back(3); });
    // An int is not derived from std::exception, so this checks that exceptions of any type are
    // held back.
    request->onDeallocate([](ResourceRequest&, std::string const&) { throw 42; });

    EXPECT_NO_THROW(request.reset());
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(deletions.deletions, 1);  // released once, all the same
}

TEST(ResourceRequestEvents, DisconnectedSlotsHearNothingAndConnectionsMayOutliveTheRequest) {
    int calls = 0;
    boost::signals2::connection allocate;
    boost::signals2::connection deallocate;
    {
        ResourceRequest request("probe", u"p");
        allocate = request.onAllocate([&](ResourceRequest&, std::string const&) { ++calls; });
        deallocate = request.onDeallocate([&](ResourceRequest&, std::string const&) { ++calls; });
        allocate.disconnect();
        deallocate.disconnect();
        request.set(nullptr);
        // Connected after the last set, so it is not called either. It is left connected on
        // purpose, so that only the end of the request can break the connection.
        allocate = request.onAllocate([&](ResourceRequest&, std::string const&) { ++calls; });
    }
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(allocate.connected());
    // Disconnecting has to stay harmless once the request and its signals have gone.
    allocate.disconnect();
    deallocate.disconnect();
}

TEST(ResourceRequestEvents, SlotThatDestroysTheRequestEndsTheEmission) {
    // A requester that drops its request from an "Allocate" or "Failed" slot: the request says
    // "Deallocate" once, and the later slots of that emission do not get the dead request.
    using Slot = std::function<void(ResourceRequest&, std::string const&)>;
    // Describes one way to emit an event: connect attaches a slot to the signal and trigger makes
    // the request emit it. The slots and checks below are then shared by the cases.
    struct Case {
        char const* name;
        void (*connect)(ResourceRequest&, Slot const&);
        void (*trigger)(ResourceRequest&, DeletionLog&);
    };
    Case const cases[] = {
        {"Allocate", [](ResourceRequest& r, Slot const& slot) { r.onAllocate(slot); },
         [](ResourceRequest& r, DeletionLog& d) { r.set(makeProbe(d)); }},
        {"Allocate shared", [](ResourceRequest& r, Slot const& slot) { r.onAllocate(slot); },
         [](ResourceRequest& r, DeletionLog& d) {
             // The conversion to shared_ptr selects the other overload of set, which has to
             // survive the loss of the request as well.
             r.set(std::shared_ptr<IResource>(makeProbe(d)));
         }},
        {"Failed", [](ResourceRequest& r, Slot const& slot) { r.onFailedToAllocate(slot); },
         [](ResourceRequest& r, DeletionLog&) { r.allocationFailed(); }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        DeletionLog deletions;
        std::vector<std::string> events;
        auto request = ResourceRequest::create("t", u"i");
        // The first slot empties the owning pointer while the triggering call is still running on
        // this object.
        ResourceRequest* const raw = request.get();
        request->onDeallocate(
            [&](ResourceRequest&, std::string const& event) { events.push_back(event); });
        c.connect(*request, [&](ResourceRequest&, std::string const& event) {
            events.push_back(event);
            request.reset();
        });
        // Would read the state of a destroyed request if it were called. Its " after:" text would
        // then show up as an extra event.
        c.connect(*request, [&](ResourceRequest& r, std::string const& event) {
            events.push_back(event + " after:" + (r.active() ? "active" : "failed"));
        });
        c.trigger(*raw, deletions);
        std::string const first = c.name[0] == 'A' ? "Allocate" : "Failed";
        EXPECT_EQ(events, (std::vector<std::string>{first, "Deallocate"}));
        EXPECT_EQ(request, nullptr);
        // Both "Allocate" cases begin with 'A' and install a probe, which goes with the request.
        // The "Failed" case never had one, so its count is 0.
        EXPECT_EQ(deletions.deletions, c.name[0] == 'A' ? 1 : 0);
    }
}

TEST(ResourceRequestEvents, EqualityIsTheBaseComparison) {
    DeletionLog deletions;
    ResourceRequest a("probe", u"p");
    ResourceRequest b("probe", u"p");
    ResourceRequest c("probe", u"q");
    // Only a holds a resource, yet a and b are still equal, since their type and id match. c
    // differs by its id alone.
    a.set(makeProbe(deletions));
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == c);
}

// Listeners come and go on other threads while the owner keeps setting resources; shared
// resources are released by requests on several threads. Run under ThreadSanitizer in CI.
TEST(ResourceRequestEvents, ConcurrentConnectionsAndSharedReleases) {
    DeletionLog deletions;
    auto shared = std::make_shared<ProbeResource>(deletions, u"s");
    auto request = ResourceRequest::create("probe", u"p");
    std::atomic<bool> stop{false};
    std::atomic<int> heard{0};

    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                auto c = request->onAllocate(
                    [&](ResourceRequest&, std::string const&) { heard.fetch_add(1); });
                std::this_thread::yield();
                // A plain signals2 connection does not disconnect when it goes out of scope, so
                // without this call slots would pile up with each round.
                c.disconnect();
            }
        });
    }
    for (int t = 0; t < 3; ++t) {
        // Copies shared, so each thread has its own reference while it runs. The requests are
        // local to the thread as well, and what the threads really share is the reference count
        // and the resource.
        threads.emplace_back([&, shared] {
            for (int i = 0; i < 2000; ++i) {
                ResourceRequest own("probe", u"p");
                own.set(shared);
                // Takes the reference out of the request and puts it back, so that references keep
                // moving in and out while other threads do the same.
                auto const back = own.releaseSharedResource();
                own.set(back);
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        request->set(shared);
        request->set(nullptr);
    }
    // Set only after the loop above, so that listeners come and go during the whole of it. Without
    // it the joins below would not return.
    stop = true;
    for (auto& thread : threads) {
        thread.join();
    }
    request.reset();
    // The count is meaningful only now: the joined threads have given up their copies, and the
    // request was last set to null and then destroyed.
    EXPECT_EQ(shared.use_count(), 1);
    shared.reset();
    EXPECT_EQ(deletions.deletions, 1);
}

TEST(ResourceEvents, PostDeallocateSlotsComeAndGoWhileItIsEmitted) {
    DeletionLog deletions;
    ProbeResource resource(deletions, u"r");
    std::atomic<bool> stop{false};
    std::atomic<int> heard{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                auto c = resource.onPostDeallocate(
                    [&](std::string const&, std::u16string const&) { heard.fetch_add(1); });
                std::this_thread::yield();
                c.disconnect();
            }
        });
    }
    std::thread emitter([&] {
        for (int i = 0; i < 5000; ++i) {
            // Only emits the event. The resource itself stays alive, so the call can be repeated.
            resource.postDeallocate();
        }
    });
    // Joined before stop is set, so the listeners keep connecting for as long as events are
    // emitted.
    emitter.join();
    stop = true;
    for (auto& thread : threads) {
        thread.join();
    }
    // The number depends on thread timing and may be zero, so it is reported and not checked. The
    // test passes by finishing without a crash or a hang.
    SUCCEED() << heard.load() << " calls heard";
}

}  // namespace
