/*
 * Pins down how resources and the requests made for them behave as values: which ids count as
 * valid, what converts implicitly, what equality looks at and what a swap moves. The resource
 * tests build objects straight from ids or property maps. The request tests use a probe subclass
 * whose public fields drive and record its hooks. Base calls such as available(), setError() and
 * swap() reach those hooks, so the probe's counters tell whether the base asked the derived class
 * or decided alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "alm/resource2/IResource.hpp"
#include "alm/resource2/IResourceRequest.hpp"

namespace {

using alm::resource2::IResource;
using alm::resource2::IResourceRequest;
using alm::resource2::PropertyMap;

// A nothrow move lets std::vector move resources when it grows; otherwise it would copy them, as
// they are copyable too.
static_assert(std::is_nothrow_move_constructible_v<IResource> &&
              std::is_copy_constructible_v<IResource>);
// A request is not copied or moved through its base (that would slice it).
static_assert(!std::is_copy_constructible_v<IResourceRequest> &&
              !std::is_move_assignable_v<IResourceRequest>);

TEST(IdentifiedResource, ValidityIsTheMarkerExactly) {
    struct Row {
        std::u16string id;
        bool valid;
    };
    // The near misses differ from the marker by a trailing space, lower case, a missing asterisk
    // or an appended NUL. The explicit length 14 is the marker's 13 characters plus that NUL;
    // without it the string would end at the NUL and equal the marker.
    std::vector<Row> const table = {
        {u"***INVALID***", false}, {u"", true},
        {u"***INVALID*** ", true}, {u"***invalid***", true},
        {u"**INVALID***", true},   {std::u16string(u"***INVALID***\0", 14), true},
        {u"{\"a\":\"1\"}", true},
    };
    for (auto const& row : table) {
        IResource const resource(row.id);
        EXPECT_EQ(resource.getID(), row.id);
        // The printed length helps tell the 13-character marker from the rows that are one
        // character longer.
        EXPECT_EQ(resource.valid(), row.valid) << resource.getID().size();
        EXPECT_EQ(static_cast<bool>(resource), row.valid);
        bool const converted = resource;  // the conversion is implicit
        EXPECT_EQ(converted, row.valid);
        EXPECT_EQ(!resource, !row.valid);
    }
}

TEST(IdentifiedResource, DefaultIsInvalidAndMapsAreEncoded) {
    IResource const none;
    EXPECT_FALSE(none.valid());
    EXPECT_EQ(none.getID(), u"***INVALID***");
    EXPECT_EQ(none.getID().size(), 13U);

    PropertyMap const properties = {{"path", u"/data/a.slx"}, {"kind", u"model"}};
    IResource const model(properties);
    EXPECT_TRUE(model.valid());
    EXPECT_EQ(model.getID(), alm::resource2::encode(properties));
    EXPECT_TRUE(IResource(PropertyMap{}).valid());  // "null"
    // Going through the id text gives an equal resource, so the text carries all that equality
    // looks at.
    EXPECT_EQ(model, IResource(model.getID()));
    EXPECT_FALSE(model == none);
}

/// A request whose availability the test sets, and which counts the calls of its hooks.
class ProbeRequest : public IResourceRequest {
  public:
    using IResourceRequest::IResourceRequest;

    bool availableImpl() const override {
        ++availableAsked;
        return has;
    }
    void swapImpl(IResourceRequest& other) override {
        ++swaps;
        // The cast needs both sides to be ProbeRequest objects, which holds for each swap made in
        // this file.
        auto& peer = static_cast<ProbeRequest&>(other);
        std::swap(has, peer.has);
        if (swapBaseToo) {
            swapBase(other);
        }
    }
    // Logs the error text as getError() gives it inside the hook, so a hook that ran before the
    // new text was stored would show up as a wrong entry.
    void onError() override { errorsSeen.push_back(getError()); }

    bool has = false;
    bool swapBaseToo = false;
    mutable int availableAsked = 0;
    int swaps = 0;
    std::vector<std::u16string> errorsSeen;
};

// An id converts to a request of a class that inherits the base's constructor.
static_assert(std::is_convertible_v<std::u16string const&, ProbeRequest>);
static_assert(std::is_convertible_v<std::u16string const&, IResource> &&
              std::is_convertible_v<std::u16string&&, IResource> &&
              std::is_convertible_v<PropertyMap const&, IResource>);

TEST(IdentifiedResource, IdsAndPropertyMapsConvertImplicitly) {
    std::u16string const id = u"{\"a\":\"1\"}";
    IResource const fromId = id;
    IResource const fromMap = PropertyMap{{"a", u"1"}};
    EXPECT_EQ(fromId.getID(), id);
    EXPECT_EQ(fromMap, fromId);
    // The parameter is a resource, so the calls below compile only while strings and maps convert
    // implicitly.
    auto const idOf = [](IResource const& resource) { return resource.getID(); };
    EXPECT_EQ(idOf(std::u16string(u"moved")), u"moved");
    EXPECT_EQ(idOf(PropertyMap{}), u"null");

    ProbeRequest const request = id;
    EXPECT_EQ(request.getResourceID(), id);
    EXPECT_TRUE(request.valid());
}

TEST(IdentifiedResourceRequest, ErrorMakesItInvalidWithoutAskingTheDerivedClass) {
    ProbeRequest request(u"id");
    EXPECT_TRUE(request.valid());
    EXPECT_TRUE(request.getError().empty());
    EXPECT_FALSE(request.available());
    request.has = true;
    EXPECT_TRUE(request.available());
    bool const converted = request;  // the conversion is implicit
    EXPECT_TRUE(converted);
    // Two calls of available() and one bool conversion make three; valid() does not ask the
    // derived class.
    EXPECT_EQ(request.availableAsked, 3);

    request.setError(u"not found");
    // Restarting the count while `has` is still true shows that the four checks below are settled
    // by the error alone.
    request.availableAsked = 0;
    EXPECT_FALSE(request.valid());
    EXPECT_FALSE(request.available());
    EXPECT_FALSE(static_cast<bool>(request));
    EXPECT_TRUE(!request);
    EXPECT_EQ(request.availableAsked, 0);

    request.setError(u"gone");
    EXPECT_EQ(request.getError(), u"gone");
    EXPECT_EQ(request.errorsSeen, (std::vector<std::u16string>{u"not found", u"gone"}));
    EXPECT_EQ(request.getResourceID(), u"id");
}

TEST(IdentifiedResourceRequest, EqualityIsTheResourceIdOnly) {
    ProbeRequest a(u"id");
    ProbeRequest b(u"id");
    // The length 3 keeps the NUL in the id, so this id differs from "id" only by a character that
    // does not print.
    ProbeRequest c(std::u16string(u"id\0", 3));
    b.setError(u"failed");
    b.has = true;
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == c);
}

TEST(IdentifiedResourceRequest, SwapLeavesTheBaseToTheDerivedClass) {
    ProbeRequest a(u"a");
    ProbeRequest b(u"b");
    a.has = true;
    b.setError(u"broken");

    // Only the hook of the left-hand object runs, and with swapBaseToo unset it exchanges just
    // `has`: a goes from true to false, b from false to true.
    a.swap(b);
    EXPECT_EQ(a.swaps, 1);
    EXPECT_EQ(b.swaps, 0);
    EXPECT_FALSE(a.has);
    EXPECT_TRUE(b.has);
    EXPECT_EQ(a.getResourceID(), u"a");  // the base fields stayed
    EXPECT_FALSE(b.valid());

    // Setting the flag on a is enough, since a's hook does the work. This second swap brings `has`
    // back to a and moves the ids and the error across.
    a.swapBaseToo = true;
    a.swap(b);
    EXPECT_EQ(a.getResourceID(), u"b");
    EXPECT_EQ(a.getError(), u"broken");
    EXPECT_FALSE(a.valid());
    EXPECT_TRUE(b.valid());
    EXPECT_TRUE(a.has);
    EXPECT_FALSE(a.available());  // holds the resource, but the error came along
}

}  // namespace
