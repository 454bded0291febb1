/*
 * Pins down the event value that operations send to their listeners: what it stores, when two are
 * equal and how its kind is written as text. The equality and text checks are tables run by a
 * loop, which prints the row or value that failed. The tests share no state, so their order does
 * not matter.
 */
#include "alm/OperationProgress.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <boost/uuid/nil_generator.hpp>
#include <boost/uuid/random_generator.hpp>

namespace {

using alm::OperationProgress;
using alm::OperationUpdateEventType;

TEST(OperationProgress, ConstructorKeepsTheFourValues) {
    boost::uuids::uuid const id = boost::uuids::random_generator()();
    OperationProgress const e(id, OperationUpdateEventType::PROGRESS, 0.25, u"half way");
    EXPECT_EQ(e.id, id);
    EXPECT_EQ(e.type, OperationUpdateEventType::PROGRESS);
    EXPECT_EQ(e.progress, 0.25);
    EXPECT_EQ(e.message, u"half way");
}

TEST(OperationProgress, EqualityComparesEveryField) {
    boost::uuids::uuid const id = boost::uuids::random_generator()();
    // A random id has its version and variant bits set, so it can never equal the nil id.
    boost::uuids::uuid const other = boost::uuids::nil_uuid();
    double const nan = std::numeric_limits<double>::quiet_NaN();
    OperationProgress const base(id, OperationUpdateEventType::START, 0.5, u"m");
    struct Case {
        OperationProgress lhs;
        OperationProgress rhs;
        bool equal;
    };
    // Rows two to seven each change one field of base. 0.0 and -0.0 are equal while NaN is not, as
    // in plain double comparison. The length 3 keeps the text behind the embedded null; a
    // comparison that stopped at the null would take it for "a".
    Case const cases[] = {
        {base, base, true},
        {base, OperationProgress(other, OperationUpdateEventType::START, 0.5, u"m"), false},
        {base, OperationProgress(id, OperationUpdateEventType::END, 0.5, u"m"), false},
        {base, OperationProgress(id, OperationUpdateEventType::START, 0.75, u"m"), false},
        {base, OperationProgress(id, OperationUpdateEventType::START, 0.5, u"n"), false},
        {base, OperationProgress(id, OperationUpdateEventType::START, 0.5, u"mm"), false},
        {base, OperationProgress(id, OperationUpdateEventType::START, 0.5, u""), false},
        {OperationProgress(id, OperationUpdateEventType::START, 0.0, u""),
         OperationProgress(id, OperationUpdateEventType::START, -0.0, u""), true},
        {OperationProgress(id, OperationUpdateEventType::START, nan, u""),
         OperationProgress(id, OperationUpdateEventType::START, nan, u""), false},
        {OperationProgress(id, OperationUpdateEventType::START, 0.0, std::u16string(u"a\0b", 3)),
         OperationProgress(id, OperationUpdateEventType::START, 0.0, u"a"), false},
    };
    int row = 0;
    for (auto const& c : cases) {
        EXPECT_EQ(c.lhs == c.rhs, c.equal) << "row " << row;
        EXPECT_EQ(c.rhs == c.lhs, c.equal) << "row " << row;
        ++row;
    }
    // Comparing the object with itself rules out a shortcut that returns true for equal addresses.
    OperationProgress const nanEvent(id, OperationUpdateEventType::PROGRESS, nan, u"");
    EXPECT_FALSE(nanEvent == nanEvent);
}

TEST(OperationProgress, ToStringNamesEachKind) {
    struct Case {
        int value;
        char const* name;
    };
    // 5, 99 and -1 have no named kind and must give an empty text.
    Case const cases[] = {{0, "INVALID"}, {1, "START"}, {2, "PROGRESS"}, {3, "CANCELED"},
                          {4, "END"},     {5, ""},      {99, ""},        {-1, ""}};
    for (auto const& c : cases) {
        EXPECT_EQ(alm::toString(static_cast<OperationUpdateEventType>(c.value)), c.name) << c.value;
    }
    static_assert(sizeof(OperationUpdateEventType) == 4);
}

}  // namespace
