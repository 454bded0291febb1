/*
 * Checks the JSON that the model serializer gives for single property values and for whole
 * elements. Each test defines its own classes in a fresh package, fills elements of a fresh model
 * and compares the result with literal JSON or text. The cases cover value types, references,
 * plain and qualified collections, and the rules that leave attributes out. The later tests cover
 * the errors for wrong value kinds, cycles and excessive nesting, and concurrent use from several
 * threads.
 */
#include <gtest/gtest.h>

#include <boost/uuid/nil_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alm/ModelSerialization.hpp"
#include "alm/platform/Exceptions.hpp"
#include "alm/platform/Unicode.hpp"
#include "alm/zoq/Model.hpp"

namespace {

using nlohmann::json;
using zoq::meta::AttributeOptions;
using zoq::meta::Class;
using zoq::meta::Property;
using zoq::meta::TypeRegistry;
using zoq::meta::UNBOUNDED;
using CastError = platform::MessageIdException<zoq::messages::CannotCastIncompatibleTypes>;

zoq::meta::Type standard(char16_t const* name) {
    return TypeRegistry::find(name);
}

// Fills the id from the front and leaves the rest zero, so uuidOf({1}) reads as
// 01000000-0000-0000-0000-000000000000. The list may hold at most 16 bytes, because the copy runs
// to the end of the list.
boost::uuids::uuid uuidOf(std::initializer_list<unsigned char> bytes) {
    boost::uuids::uuid id{};
    std::copy(bytes.begin(), bytes.end(), id.begin());
    return id;
}

// Bytes 0x01 0x23 ... 0xef twice: upper-case letters or a wrong byte order would show.
boost::uuids::uuid const SAMPLE_ID = uuidOf({0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01,
                                             0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef});
// The text form of SAMPLE_ID; the two must be changed together.
char const* const SAMPLE_TEXT = "01234567-89ab-cdef-0123-456789abcdef";

// The type tag and the value must both match: 1u and 1 and 1.0 compare equal in nlohmann-json.
void expectJson(json const& actual, json const& expected, std::string const& what) {
    EXPECT_EQ(actual, expected) << what;
    EXPECT_EQ(actual.type(), expected.type()) << what << ": " << actual.dump();
}

// GoogleTest builds a new fixture for each test, so names such as Node or Item can be defined
// again without clashing. Qualified names of classes made here start with "demo::", which the
// error tests rely on.
class Serialization : public testing::Test {
  protected:
    zoq::meta::Package package = zoq::meta::Package::create(u"demo");
    // Nothing here freezes the model, so destroyElement() takes effect at once. The tests with
    // destroyed elements depend on that.
    zoq::Model model = zoq::Model::create(boost::uuids::nil_uuid(), zoq::ModelConstellation(),
                                          zoq::DefaultWorkQueueFactory());

    Class defineClass(std::u16string name) { return package.createClass(std::move(name)); }

    // Calls without an id give SAMPLE_ID to each element, even within one model. Tests that must
    // tell elements apart in the output pass ids of their own.
    zoq::ModelElement element(Class const& cls, boost::uuids::uuid const& id = SAMPLE_ID) {
        return model.createElement(cls, id);
    }
};

TEST_F(Serialization, EachStandardTypeSerializesAsInTheValueTable) {
    Class const holder = defineClass(u"Holder");
    struct Row {
        char16_t const* type;
        zoq::Value value;
        json expected;
    };
    // The expected values carry the exact JSON number type: signed 64-bit for Integer, unsigned
    // 64-bit for UInteger64, floating point for Real. The extreme values show that nothing is
    // narrowed or changes sign on the way; the largest UInteger64, for example, would turn into -1
    // as a signed number.
    std::vector<Row> const rows = {
        {u"String", zoq::Value(u"caf\u00e9 \U0001F600"), "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {u"String", zoq::Value::empty(standard(u"String")), ""},
        {u"UUID", zoq::Value(SAMPLE_ID), SAMPLE_TEXT},
        {u"UUID", zoq::Value(boost::uuids::nil_uuid()), "00000000-0000-0000-0000-000000000000"},
        {u"UUID", zoq::Value::empty(standard(u"UUID")), "00000000-0000-0000-0000-000000000000"},
        {u"Boolean", zoq::Value(true), true},
        {u"Boolean", zoq::Value::empty(standard(u"Boolean")), false},
        {u"StdString", zoq::Value("utf-8 \xC3\xA9"), "utf-8 \xC3\xA9"},
        {u"StdString", zoq::Value::empty(standard(u"StdString")), ""},
        {u"UInteger64", zoq::Value(std::numeric_limits<unsigned long>::max()),
         std::numeric_limits<std::uint64_t>::max()},
        {u"UInteger64", zoq::Value::empty(standard(u"UInteger64")), std::uint64_t{0}},
        {u"Integer", zoq::Value(std::numeric_limits<int>::min()),
         std::int64_t{std::numeric_limits<int>::min()}},
        {u"Integer", zoq::Value::empty(standard(u"Integer")), std::int64_t{0}},
        {u"Real", zoq::Value(-2.5), -2.5},
        {u"Real", zoq::Value::empty(standard(u"Real")), 0.0},
        // A value that holds nothing at all, not even a type, reads as the empty value too.
        {u"Integer", zoq::Value(), std::int64_t{0}},
    };
    for (Row const& row : rows) {
        std::u16string name = row.type;
        // Several rows share a type, and the attribute is named after it. The first row of a type
        // adds the attribute and the later ones find it again.
        if (holder.findAttribute(name).isEmpty()) {
            holder.addAttribute(name, standard(row.type));
        }
        Property const property = holder.findAttribute(name);
        expectJson(alm::customSerializeProperty(property, row.value), row.expected,
                   platform::utf16ToUtf8(name));
    }

    // Upper bound 0 is single-valued as well.
    Property const zero = holder.addAttribute(u"zero", standard(u"Integer"), {.upperBound = 0});
    // The value must come out as a plain 7 and not as an array holding 7.
    expectJson(alm::customSerializeProperty(zero, zoq::Value(7)), std::int64_t{7}, "bound 0");
}

TEST_F(Serialization, EnumerationsClassesAndOtherTypes) {
    zoq::meta::Enum const colour = package.createEnum(u"Colour");
    colour.addLiteral(u"Red", 0);
    // The third argument is a display text, which takes precedence over the name: value 2 gives
    // "dark blue", while Red has no text and gives its name.
    colour.addLiteral(u"DarkBlue", 2, u"dark blue");
    Class const item = defineClass(u"Item");
    Class const holder = defineClass(u"Holder");
    Property const tone = holder.addAttribute(u"tone", colour);
    Property const child = holder.addAttribute(u"child", item);
    // A primitive type that the package defines itself, outside the standard types. Its values
    // serialize as null even when one is set, as the last check shows with 5.
    Property const opaque = holder.addAttribute(u"opaque", package.createPrimitiveType(u"Opaque"));

    expectJson(alm::customSerializeProperty(tone, zoq::Value(colour, 2)), "dark blue", "text");
    expectJson(alm::customSerializeProperty(tone, zoq::Value(colour, 0)), "Red", "name");
    // An empty enumeration value reads as Red, which here is both the first literal and the one
    // with value 0.
    expectJson(alm::customSerializeProperty(tone, zoq::Value::empty(colour)), "Red", "nothing");
    // A number without a literal is kept as decimal text, so the result stays a string: 7 gives
    // "7" and -1 gives "-1".
    expectJson(alm::customSerializeProperty(tone, zoq::Value(colour, 7)), "7", "no literal");
    expectJson(alm::customSerializeProperty(tone, zoq::Value(colour, -1)), "-1", "negative");

    zoq::ModelElement const nested = element(item);
    expectJson(alm::customSerializeProperty(child, nested), json{{"Uuid", SAMPLE_TEXT}}, "element");
    // A typed empty value, an empty handle and a handle to a destroyed element must give the same
    // null, so a reader of the JSON cannot tell them apart.
    expectJson(alm::customSerializeProperty(child, zoq::Value::empty(item)), nullptr, "nothing");
    expectJson(alm::customSerializeProperty(child, zoq::ModelElement()), nullptr, "empty handle");
    zoq::ModelElement const gone = element(item);
    model.destroyElement(gone);
    expectJson(alm::customSerializeProperty(child, gone), nullptr, "destroyed");

    expectJson(alm::customSerializeProperty(opaque, zoq::Value(5)), nullptr, "other type");
}

TEST_F(Serialization, ElementObjectHoldsUuidAndEveryOwnedAttribute) {
    Class const task = defineClass(u"Task");
    task.addAttribute(u"title", standard(u"String"));
    task.addAttribute(u"count", standard(u"Integer"));
    zoq::ModelElement const e = element(task);
    e.setValue(u"title", u"Report");
    e.setValue(u"count", 3);
    // nlohmann::json sorts its keys by byte value, which puts "Uuid" before the lower-case names
    // and "count" before "title", although title was added first. Comparing the dumped text is
    // therefore stable.
    EXPECT_EQ(alm::customSerializeObject(e).dump(),
              std::string(R"({"Uuid":")") + SAMPLE_TEXT + R"(","count":3,"title":"Report"})");

    // Attributes never set serialize as their type's empty value.
    EXPECT_EQ(alm::customSerializeObject(element(task, boost::uuids::nil_uuid())).dump(),
              R"({"Uuid":"00000000-0000-0000-0000-000000000000","count":0,"title":""})");
}

TEST_F(Serialization, EmptyAndInvalidElementsGiveNull) {
    Class const task = defineClass(u"Task");
    EXPECT_TRUE(alm::customSerializeObject(zoq::ModelElement()).is_null());
    zoq::ModelElement const gone = element(task);
    model.destroyElement(gone);
    EXPECT_TRUE(alm::customSerializeObject(gone).is_null());

    // The lambda's model is gone when it returns, so what remains is a handle to an element
    // without a model. This is a different way to become invalid than destroyElement() above.
    zoq::ModelElement const orphan = [&] {
        zoq::Model other = zoq::Model::create({}, {}, zoq::DefaultWorkQueueFactory());
        return other.createElement(task);
    }();
    EXPECT_TRUE(alm::customSerializeObject(orphan).is_null());
}

TEST_F(Serialization, AnAttributeNamedUuidReplacesTheIdentifier) {
    Class const tagged = defineClass(u"Tagged");
    tagged.addAttribute(u"Uuid", standard(u"StdString"));
    zoq::ModelElement const e = element(tagged);
    e.setValue(u"Uuid", "mine");
    // The object has one "Uuid" key, and the attribute's value wins over the element's id
    // SAMPLE_ID.
    EXPECT_EQ(alm::customSerializeObject(e).dump(), R"({"Uuid":"mine"})");
}

TEST_F(Serialization, OnlyTheClassOwnAttributesAreVisited) {
    Class const base = defineClass(u"Base");
    base.addAttribute(u"inherited", standard(u"Integer"));
    Class const derived = package.createClass(u"Derived", base);
    derived.addAttribute(u"own", standard(u"Integer"));
    zoq::ModelElement const e = element(derived);
    // The inherited attribute does get a value, so its absence from the result comes from the
    // class that declares it and not from being unset.
    e.setValue(u"inherited", 1);
    e.setValue(u"own", 2);
    EXPECT_EQ(alm::customSerializeObject(e), (json{{"Uuid", SAMPLE_TEXT}, {"own", 2}}));
}

TEST_F(Serialization, ArtifactReferenceIsExcludedOnResultsOnly) {
    // Pins the whole content of the table, so a new entry there must also be entered here.
    ASSERT_EQ(alm::EXCLUDED_PROPERTIES.size(), 1U);
    EXPECT_EQ(alm::EXCLUDED_PROPERTIES.at(u"Results"),
              std::unordered_set<std::u16string>{u"ArtifactReference"});

    zoq::meta::Package const other = zoq::meta::Package::create(u"other");
    struct Case {
        Class cls;
        bool excluded;
    };
    Case const cases[] = {
        {defineClass(u"Results"), true},
        // The lookup uses the simple name, whatever the package...
        {other.createClass(u"Results"), true},
        // ...and compares it exactly.
        {defineClass(u"results"), false},
        {defineClass(u"ResultsView"), false},
        {defineClass(u"Report"), false},
    };
    for (Case const& c : cases) {
        zoq::meta::Class cls = c.cls;
        cls.addAttribute(u"ArtifactReference", standard(u"String"));
        // A second attribute that no case excludes. It shows that an exclusion drops the one
        // attribute and not the rest of the object.
        cls.addAttribute(u"Summary", standard(u"String"));
        zoq::ModelElement const e = element(cls);
        e.setValue(u"ArtifactReference", u"ref");
        json const j = alm::customSerializeObject(e);
        // The qualified name tells the two Results classes apart in a failure message, where the
        // simple name would not.
        std::string const what = platform::utf16ToUtf8(cls.getQualifiedName());
        EXPECT_EQ(j.contains("ArtifactReference"), !c.excluded) << what;
        EXPECT_TRUE(j.contains("Summary")) << what;
    }
}

TEST_F(Serialization, ExclusionsAddedToTheTableApplyAtTheNextSerialization) {
    Class const report = defineClass(u"Report");
    report.addAttribute(u"Draft", standard(u"String"));
    zoq::ModelElement const e = element(report);
    ASSERT_TRUE(alm::customSerializeObject(e).contains("Draft"));

    // operator[] creates the entry for Report. The table is shared by the process, so the entry is
    // taken out again before the results are checked; the last line then shows that no earlier
    // answer is remembered.
    alm::EXCLUDED_PROPERTIES[u"Report"].insert(u"Draft");
    bool const excluded = !alm::customSerializeObject(e).contains("Draft");
    alm::EXCLUDED_PROPERTIES.erase(u"Report");
    EXPECT_TRUE(excluded);
    EXPECT_TRUE(alm::customSerializeObject(e).contains("Draft"));
}

TEST_F(Serialization, OmitFlagHidesAnAttributeUnlessRetained) {
    Class const flagged = defineClass(u"Flagged");
    struct Case {
        char16_t const* name;
        bool omit;
        bool retain;
        bool present;
    };
    // The four combinations of the two flags. Only omit without retain hides the attribute; retain
    // alone changes nothing.
    Case const cases[] = {
        {u"plain", false, false, true},
        {u"omitted", true, false, false},
        {u"omittedRetained", true, true, true},
        {u"retained", false, true, true},
    };
    for (Case const& c : cases) {
        flagged.addAttribute(c.name, standard(u"Integer"), {.omit = c.omit, .retain = c.retain});
    }
    json const j = alm::customSerializeObject(element(flagged));
    for (Case const& c : cases) {
        EXPECT_EQ(j.contains(platform::utf16ToUtf8(c.name)), c.present)
            << platform::utf16ToUtf8(c.name);
    }
}

TEST_F(Serialization, CollectionsOfValuesAndOfElements) {
    zoq::meta::Enum const colour = package.createEnum(u"Colour");
    colour.addLiteral(u"Red", 0);
    colour.addLiteral(u"Green", 1, u"green");
    Class const item = defineClass(u"Item");
    Class const holder = defineClass(u"Holder");
    // The upper bound alone decides the shape: the unbounded attributes and those bounded by 3 and
    // 2 give arrays, and the one bounded by 1 gives a single value.
    holder.addAttribute(u"tags", standard(u"String"), {.upperBound = UNBOUNDED});
    holder.addAttribute(u"tones", colour, {.upperBound = 3});
    holder.addAttribute(u"items", item, {.upperBound = UNBOUNDED});
    holder.addAttribute(u"pair", item, {.upperBound = 2});
    holder.addAttribute(u"single", item, {.upperBound = 1});

    zoq::ModelElement const first = element(item, uuidOf({1}));
    zoq::ModelElement const second = element(item, uuidOf({2}));
    zoq::ModelElement const gone = element(item, uuidOf({3}));
    model.destroyElement(gone);

    zoq::ModelElement const e = element(holder);
    // The repeated "b" must survive: the collection is a sequence, not a set.
    e.setValue(u"tags", zoq::AbstractPrimitiveCollection{u"b", u"a", u"b"});
    // Literal texts apply to entries as well: value 1 gives its text "green", and value 0 gives
    // its name "Red".
    e.setValue(u"tones",
               zoq::AbstractPrimitiveCollection{zoq::Value(colour, 1), zoq::Value(colour, 0)});
    // Order is kept, and an element that is gone leaves a null in its place.
    e.setValue(u"items", zoq::ReferenceCollection{second, gone, first, second});
    e.setValue(u"single", first);

    // The attribute pair is left unset on purpose, to see what a collection without a value gives.
    json const j = alm::customSerializeObject(e);
    json const firstObject = {{"Uuid", "01000000-0000-0000-0000-000000000000"}};
    json const secondObject = {{"Uuid", "02000000-0000-0000-0000-000000000000"}};
    EXPECT_EQ(j.at("tags"), (json{"b", "a", "b"}));
    EXPECT_EQ(j.at("tones"), (json{"green", "Red"}));
    EXPECT_EQ(j.at("items"), (json{secondObject, nullptr, firstObject, secondObject}));
    // Upper bound 2 without elements is an empty array; upper bound 1 is a single value.
    expectJson(j.at("pair"), json::array(), "pair");
    EXPECT_EQ(j.at("single"), firstObject);
}

TEST_F(Serialization, QualifiedCollectionsAreKeyedByTheQualifierText) {
    Class const item = defineClass(u"Item");
    Property const byString = item.addAttribute(u"name", standard(u"String"));
    Property const byStd = item.addAttribute(u"code", standard(u"StdString"));
    Property const byUuid = item.addAttribute(u"ref", standard(u"UUID"));
    Property const byInteger = item.addAttribute(u"rank", standard(u"Integer"));
    Class const folder = defineClass(u"Folder");
    // Adds a collection of items keyed by the given qualifier attribute. With a unique key each
    // key maps to one element, without it to an array of elements.
    auto qualified = [&](char16_t const* name, Property const& qualifier, bool unique) {
        return folder.addAttribute(
            name, item, {.upperBound = UNBOUNDED, .qualifiedBy = qualifier, .uniqueKey = unique});
    };
    Property const uniqueByName = qualified(u"uniqueByName", byString, true);
    Property const listByName = qualified(u"listByName", byString, false);
    Property const uniqueByCode = qualified(u"uniqueByCode", byStd, true);
    Property const uniqueByRef = qualified(u"uniqueByRef", byUuid, true);
    Property const uniqueByRank = qualified(u"uniqueByRank", byInteger, true);
    Property const listByRank = qualified(u"listByRank", byInteger, false);

    // Items made with the same name also share the code, as in "a" and "a-code". The UUID and the
    // rank are the same for all items, so those qualifiers cannot tell any two of them apart.
    auto makeItem = [&](unsigned char id, char16_t const* name) {
        zoq::ModelElement const e = element(item, uuidOf({id}));
        e.setValue(byString, name);
        e.setValue(byStd, platform::utf16ToUtf8(name) + "-code");
        e.setValue(byUuid, SAMPLE_ID);
        e.setValue(byInteger, 5);
        return e;
    };
    zoq::ModelElement const a1 = makeItem(1, u"a");
    zoq::ModelElement const b2 = makeItem(2, u"b");
    zoq::ModelElement const a3 = makeItem(3, u"a");
    zoq::ModelElement const gone = makeItem(4, u"c");
    // The destroyed item must vanish from the keyed results: no key "c" and no null entry. In a
    // plain collection it would leave a null in its place.
    model.destroyElement(gone);
    zoq::Value const items = zoq::ReferenceCollection{a1, b2, gone, a3};
    // The expected objects come from the serializer itself, because this test is about keys and
    // grouping; the form of a single element is checked in other tests.
    json const A1 = alm::customSerializeObject(a1);
    json const B2 = alm::customSerializeObject(b2);
    json const A3 = alm::customSerializeObject(a3);

    struct Case {
        char const* name;
        Property property;
        json expected;
    };
    // With the items a1, b2, a3 the names are a, b, a, so a unique key keeps a3 for "a". All three
    // share one UUID, so the unique UUID case shrinks to a single entry holding the last item, a3.
    Case const cases[] = {
        // A later element with the same key replaces the earlier one.
        {"unique String", uniqueByName, {{"a", A3}, {"b", B2}}},
        // Without a unique key, elements sharing a key stay together in collection order.
        {"list String", listByName, {{"a", {A1, A3}}, {"b", {B2}}}},
        {"unique StdString", uniqueByCode, {{"a-code", A3}, {"b-code", B2}}},
        {"unique UUID", uniqueByRef, {{SAMPLE_TEXT, A3}}},
        // An Integer qualifier forms no key: every element is left out.
        {"unique Integer", uniqueByRank, json::object()},
        {"list Integer", listByRank, json::object()},
    };
    for (Case const& c : cases) {
        expectJson(alm::customSerializeProperty(c.property, items), c.expected, c.name);
    }
    // Without elements the result is an empty object, not an empty array or null, so the shape
    // does not depend on the content.
    expectJson(alm::customSerializeProperty(uniqueByName, zoq::ReferenceCollection()),
               json::object(), "empty");

    // Nested in an element, through the element's own value.
    zoq::ModelElement const f = element(folder);
    f.setValue(listByName, zoq::ReferenceCollection{b2, a1});
    EXPECT_EQ(alm::customSerializeObject(f).at("listByName"), (json{{"a", {A1}}, {"b", {B2}}}));
}

TEST_F(Serialization, AValueOfTheWrongKindRaisesTheCastErrorNamingItsType) {
    zoq::meta::Enum const colour = package.createEnum(u"Colour");
    Class const item = defineClass(u"Item");
    Property const key = item.addAttribute(u"key", standard(u"String"));
    Class const holder = defineClass(u"Holder");
    struct Case {
        char const* what;
        Property property;
        zoq::Value value;
        std::u16string typeName;
    };
    // Each case pairs a property with a value of another kind, and the last field names the type
    // of the value, not that of the property. A wrong entry inside a collection is named by its
    // own type: in {u"a", 2} the 2 gives zoq::Integer. The primitive collection given for an
    // element list is reported with an empty name.
    Case const cases[] = {
        {"String read as Integer", holder.addAttribute(u"count", standard(u"Integer")),
         zoq::Value(u"x"), u"zoq::String"},
        {"Integer read as String", holder.addAttribute(u"title", standard(u"String")),
         zoq::Value(5), u"zoq::Integer"},
        {"Real read as element", holder.addAttribute(u"child", item), zoq::Value(1.5),
         u"zoq::Real"},
        {"element read as enumeration", holder.addAttribute(u"tone", colour),
         zoq::Value(model.createElement(item)), u"demo::Item"},
        {"single value for an element list",
         holder.addAttribute(u"items", item, {.upperBound = UNBOUNDED}), zoq::Value(u"x"),
         u"zoq::String"},
        {"values for an element list", holder.addAttribute(u"others", item, {.upperBound = 4}),
         zoq::AbstractPrimitiveCollection{}, u""},
        {"single value for a qualified collection",
         holder.addAttribute(u"byKey", item, {.upperBound = UNBOUNDED, .qualifiedBy = key}),
         zoq::Value(true), u"zoq::Boolean"},
        {"single value for a value collection",
         holder.addAttribute(u"tags", standard(u"String"), {.upperBound = UNBOUNDED}),
         zoq::Value(std::string("x")), u"zoq::StdString"},
        {"an entry of the wrong kind in a value collection",
         holder.addAttribute(u"names", standard(u"String"), {.upperBound = UNBOUNDED}),
         zoq::AbstractPrimitiveCollection{u"a", 2}, u"zoq::Integer"},
    };
    for (Case const& c : cases) {
        // The value goes straight to customSerializeProperty() and is never stored in an element,
        // so the error comes from the serializer and not from setValue(). An exception of another
        // type is not caught here and fails the test.
        try {
            (void)alm::customSerializeProperty(c.property, c.value);
            ADD_FAILURE() << c.what << ": no error";
        } catch (CastError const& e) {
            EXPECT_EQ(e.identifier(), "zoq:messages:CannotCastIncompatibleTypes") << c.what;
            // An assertion that ends the test, because the next line reads the first argument.
            ASSERT_EQ(e.messageId().arguments.size(), 1U) << c.what;
            EXPECT_EQ(std::get<std::u16string>(e.messageId().arguments[0]), c.typeName) << c.what;
        }
    }
}

TEST_F(Serialization, EveryPropertyKindHasItsShape) {
    zoq::meta::Enum const level = package.createEnum(u"Level");
    level.addLiteral(u"Low", 0);
    Class const part = defineClass(u"Part");
    Property const label = part.addAttribute(u"label", standard(u"String"));
    Class const whole = defineClass(u"Whole");
    whole.addAttribute(u"level", level);
    whole.addAttribute(u"main", part);
    // Never set, to show that a missing element stays in the object as a null instead of being
    // left out.
    whole.addAttribute(u"none", part);
    whole.addAttribute(u"levels", level, {.upperBound = UNBOUNDED});
    whole.addAttribute(u"parts", part, {.upperBound = UNBOUNDED});
    whole.addAttribute(u"byLabel", part,
                       {.upperBound = UNBOUNDED, .qualifiedBy = label, .uniqueKey = true});
    whole.addAttribute(u"groups", part, {.upperBound = UNBOUNDED, .qualifiedBy = label});

    zoq::ModelElement const p1 = element(part, uuidOf({0xaa}));
    p1.setValue(label, u"x");
    zoq::ModelElement const w = element(whole);
    w.setValue(u"level", zoq::Value(level, 0));
    w.setValue(u"main", p1);
    w.setValue(u"levels", zoq::AbstractPrimitiveCollection{zoq::Value(level, 0)});
    w.setValue(u"parts", zoq::ReferenceCollection{p1});
    w.setValue(u"byLabel", zoq::ReferenceCollection{p1});
    // The same element twice under one key: the list keeps both, so "x" maps to two equal objects.
    // Under the unique key of byLabel it appears once.
    w.setValue(u"groups", zoq::ReferenceCollection{p1, p1});

    std::string const P1 = R"({"Uuid":"aa000000-0000-0000-0000-000000000000","label":"x"})";
    // The keys come out in alphabetical order, not in the order of definition. The element p1 is
    // written in full in each place that refers to it.
    EXPECT_EQ(alm::customSerializeObject(w).dump(),
              std::string(R"({"Uuid":")") + SAMPLE_TEXT + R"(","byLabel":{"x":)" + P1 +
                  R"(},"groups":{"x":[)" + P1 + "," + P1 + R"(]},"level":"Low","levels":["Low"],)" +
                  R"("main":)" + P1 + R"(,"none":null,"parts":[)" + P1 + "]}");
}

TEST_F(Serialization, ACycleOfElementsIsAnErrorAndLeavesNoTrace) {
    Class const node = defineClass(u"Node");
    node.addAttribute(u"next", node);
    node.addAttribute(u"children", node, {.upperBound = UNBOUNDED});

    // The shortest cycle, an element that is its own next. The pair a and b below forms a longer
    // one, which passes through a single reference one way and through a collection the other way.
    zoq::ModelElement const self = element(node, uuidOf({1}));
    self.setValue(u"next", self);
    zoq::ModelElement const a = element(node, uuidOf({2}));
    zoq::ModelElement const b = element(node, uuidOf({3}));
    a.setValue(u"next", b);
    b.setValue(u"children", zoq::ReferenceCollection{a});
    // Starting from a and from b shows that the cycle is found wherever the walk enters it.
    for (zoq::ModelElement const& start : {self, a, b}) {
        EXPECT_THROW((void)alm::customSerializeObject(start), alm::ModelSerializationError);
    }
    try {
        (void)alm::customSerializeObject(self);
    } catch (alm::ModelSerializationError const& e) {
        // The message must name the element by its id, so that the faulty data can be found.
        EXPECT_NE(std::string(e.what()).find("01000000-0000-0000-0000-000000000000"),
                  std::string::npos)
            << e.what();
    }

    // An element reached twice along different paths is no cycle. This also shows that the
    // failed runs above left nothing behind on this thread.
    zoq::ModelElement const leaf = element(node, uuidOf({4}));
    zoq::ModelElement const top = element(node, uuidOf({5}));
    top.setValue(u"next", leaf);
    // The leaf is reached three times, once through next and twice through children. Only an
    // element that is met again below itself counts as a cycle, so this must succeed.
    top.setValue(u"children", zoq::ReferenceCollection{leaf, leaf});
    json const j = alm::customSerializeObject(top);
    EXPECT_EQ(j.at("next"), j.at("children").at(1));
    EXPECT_EQ(j.at("children").size(), 2U);
}

TEST_F(Serialization, ASerializationErrorIsTheLibrarysMessageIdException) {
    Class const node = defineClass(u"Node");
    node.addAttribute(u"next", node);
    zoq::ModelElement const self = element(node, uuidOf({1}));
    self.setValue(u"next", self);
    // The full reason, with the id from uuidOf({1}) and the qualified class name. It is compared
    // as a whole, so a change of wording in the library must be repeated here.
    std::string const reason =
        "cannot serialize model element 01000000-0000-0000-0000-000000000000 of class demo::Node: "
        "it refers back to itself through its class-typed attributes";

    // Declared outside the try block so that the clone outlives the exception it was made from.
    std::unique_ptr<platform::UserFacingException> copy;
    try {
        (void)alm::customSerializeObject(self);
        // Leaves the test at once, so the code after the try block is reached only with a clone
        // stored.
        FAIL() << "no error";
    } catch (platform::UserFacingException const& e) {
        EXPECT_EQ(e.identifier(), "alm:model:CannotSerialize");
        EXPECT_EQ(e.messageId().component, "alm:model");
        EXPECT_EQ(e.messageId().key, "CannotSerialize");
        // The text for users wraps the reason in a sentence and adds a full stop, while what()
        // gives the bare reason.
        EXPECT_EQ(e.messageText(),
                  u"The model data cannot be serialized: " + platform::utf8ToUtf16(reason) + u".");
        EXPECT_STREQ(e.what(), reason.c_str());
        copy = e.clone();
    }
    // The clone must keep its full type. The assertion also guards the uses of the pointer that
    // follow.
    ASSERT_NE(dynamic_cast<alm::ModelSerializationError*>(copy.get()), nullptr);
    EXPECT_STREQ(copy->what(), reason.c_str());
    // The rethrown clone is caught by reference as its base type, and the cast shows that it was
    // not sliced to that base. Read as a plain std::exception it must still give the same text.
    try {
        copy->rethrow();
    } catch (platform::MessageIdException<alm::model::CannotSerialize> const& e) {
        EXPECT_NE(dynamic_cast<alm::ModelSerializationError const*>(&e), nullptr);
        std::exception const& standard = e;
        EXPECT_STREQ(standard.what(), reason.c_str());
    }
}

TEST_F(Serialization, NestingIsBoundedByTheDocumentedDepth) {
    Class const node = defineClass(u"Node");
    node.addAttribute(u"next", node);
    std::vector<zoq::ModelElement> chain;
    // Runs up to and including the limit, so the chain has one element more than the limit. With a
    // limit of 3 it would be chain[0] to chain[3], and chain[1] would head three elements.
    for (std::size_t i = 0; i <= alm::MAX_SERIALIZATION_DEPTH; ++i) {
        chain.push_back(model.createElement(node));
        if (i > 0) {
            chain[i - 1].setValue(u"next", chain[i]);
        }
    }
    // chain[1] heads exactly MAX_SERIALIZATION_DEPTH elements; chain[0] one more.
    json const deepest = alm::customSerializeObject(chain[1]);
    // Walks down by pointer, which avoids copying the nested objects at each step. The count
    // starts at 1 for the outermost element, and the walk ends at the last one, whose next was
    // never set and is null.
    json const* level = &deepest;
    std::size_t depth = 1;
    while (!level->at("next").is_null()) {
        level = &level->at("next");
        ++depth;
    }
    EXPECT_EQ(depth, alm::MAX_SERIALIZATION_DEPTH);
    EXPECT_THROW((void)alm::customSerializeObject(chain[0]), alm::ModelSerializationError);
}

TEST_F(Serialization, ThreadsSerializeTheSameElementsAtOnce) {
    Class const node = defineClass(u"Node");
    node.addAttribute(u"name", standard(u"String"));
    node.addAttribute(u"children", node, {.upperBound = UNBOUNDED});
    zoq::ModelElement const root = element(node);
    zoq::ReferenceCollection children;
    for (int i = 0; i < 20; ++i) {
        zoq::ModelElement const child = model.createElement(node);
        // Gives the names "child a" to "child t", so a swapped or missing child changes the text.
        child.setValue(u"name", std::u16string(u"child ") + char16_t(u'a' + i));
        children.add(child);
    }
    root.setValue(u"children", children);
    // Taken on this thread before the others start, as the reference for each comparison. The
    // model is not changed from here on, so a difference can only come from the threads disturbing
    // each other.
    std::string const expected = alm::customSerializeObject(root).dump();

    std::vector<std::thread> threads;
    // One counter for each thread, in a vector that is not resized afterwards, so the threads
    // write to separate ints and need no lock.
    std::vector<int> mismatches(4, 0);
    for (std::size_t t = 0; t < mismatches.size(); ++t) {
        // t is copied because the loop goes on changing it while the threads run; the root, the
        // reference text and the counters are shared by reference until the join below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                mismatches[t] += alm::customSerializeObject(root).dump() != expected ? 1 : 0;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Compared only after the joins, when the counters are final. The vector shows which thread
    // saw differences and how many of its 100 runs were affected.
    EXPECT_EQ(mismatches, std::vector<int>(mismatches.size(), 0));
}

}  // namespace
