// The model framework stand-in: what the serializer and the model owner rely on.
#include <gtest/gtest.h>

#include <boost/uuid/nil_generator.hpp>
#include <stdexcept>

#include "alm/zoq/Model.hpp"

namespace {

using zoq::meta::Class;
using zoq::meta::Property;
using zoq::meta::TypeRegistry;
using zoq::meta::UNBOUNDED;
using CastError = platform::MessageIdException<zoq::messages::CannotCastIncompatibleTypes>;

// The default constellation lists no packages, and models made here accept elements from whatever
// package a test creates.
zoq::Model makeModel(boost::uuids::uuid const& id = boost::uuids::nil_uuid()) {
    return zoq::Model::create(id, zoq::ModelConstellation(), zoq::DefaultWorkQueueFactory());
}

// Runs the callable and returns the type name that the cast error carries as its first message
// argument. If nothing is thrown, it records a failure and returns an empty name, so the caller's
// comparison fails too. Exceptions of other types pass through to the test.
std::u16string castTypeName(auto&& read) {
    try {
        read();
    } catch (CastError const& e) {
        return std::get<std::u16string>(e.messageId().arguments.at(0));
    }
    ADD_FAILURE() << "no cast error";
    return {};
}

TEST(ZoqMeta, RegistryHoldsTheStandardTypesByName) {
    for (char16_t const* name :
         {u"String", u"UUID", u"Boolean", u"StdString", u"UInteger64", u"Integer", u"Real"}) {
        // Lookup works with the bare name and with the "zoq::" name, and both must lead to the
        // same type.
        zoq::meta::Type const type = TypeRegistry::find(name);
        ASSERT_FALSE(type.isEmpty());
        EXPECT_TRUE(type.isPrimitive());
        EXPECT_EQ(type.getQualifiedName(), u"zoq::" + std::u16string(name));
        EXPECT_EQ(TypeRegistry::find(type.getQualifiedName()), type);
    }
    // A name that is not found gives an empty type instead of an exception. Case counts, a prefix
    // alone is no name, and a bare name is not matched behind another package's prefix.
    EXPECT_TRUE(TypeRegistry::find(u"string").isEmpty());
    EXPECT_TRUE(TypeRegistry::find(u"zoq::").isEmpty());
    EXPECT_TRUE(TypeRegistry::find(u"other::String").isEmpty());
}

TEST(ZoqMeta, ClassesEnumsAndAttributes) {
    zoq::meta::Package const demo = zoq::meta::Package::create(u"demo");
    Class const item = demo.createClass(u"Item");
    Property const key = item.addAttribute(u"key", TypeRegistry::find(u"String"));
    Class const special = demo.createClass(u"Special", item);
    // The qualifier belongs to Item, the type of this attribute, which is what makes it
    // acceptable. The String attribute "badQualifier" further down is refused with the same
    // qualifier, as String has no such attribute.
    Property const items = special.addAttribute(
        u"items", item, {.upperBound = UNBOUNDED, .qualifiedBy = key, .omit = true});

    EXPECT_EQ(special.getQualifiedName(), u"demo::Special");
    EXPECT_TRUE(special.isClass());
    // Goes through the general type handle and back. Asking for the wrong kind, as in the next
    // line, gives an empty handle.
    EXPECT_EQ(zoq::meta::Type(special).asClass(), special);
    EXPECT_TRUE(special.asEnum().isEmpty());
    EXPECT_TRUE(special.conformsTo(item));
    EXPECT_FALSE(item.conformsTo(special));
    EXPECT_EQ(special.getOwnedAttributes(), std::vector<Property>{items});
    // Inherited attributes come before the class's own, so key from Item precedes items.
    EXPECT_EQ(special.getAllAttributes(), (std::vector<Property>{key, items}));
    EXPECT_EQ(special.findAttribute(u"key"), key);
    EXPECT_EQ(items.owner(), special);
    EXPECT_EQ(items.type(), item);
    EXPECT_EQ(items.upperBound(), UNBOUNDED);
    EXPECT_TRUE(items.hasQualifiedBy());
    EXPECT_EQ(items.getQualifiedBy(), key);
    EXPECT_TRUE(items.omitFlag());
    EXPECT_FALSE(items.retainFlag() || items.uniqueKeyFlag() || key.hasQualifiedBy());
    EXPECT_EQ(demo.findType(u"Item"), item);

    zoq::meta::Enum const colour = demo.createEnum(u"Colour");
    colour.addLiteral(u"Red", 1);
    // The third argument is the literal's text, kept apart from its name. Red is added without one
    // and so reports no text at all, not its name.
    colour.addLiteral(u"Blue", 2, u"deep blue");
    EXPECT_EQ(colour.getLiteral(2)->literal(), u"deep blue");
    EXPECT_FALSE(colour.getLiteral(1)->literal().has_value());
    EXPECT_EQ(colour.findLiteral(u"Red")->value(), 1);
    EXPECT_FALSE(colour.getLiteral(3).has_value());

    // Faulty definitions are refused.
    EXPECT_THROW(demo.createClass(u"Item"), std::invalid_argument);
    EXPECT_THROW(special.addAttribute(u"key", item), std::invalid_argument);  // inherited name
    EXPECT_THROW(item.addAttribute(u"", item), std::invalid_argument);
    EXPECT_THROW(item.addAttribute(u"untyped", zoq::meta::Type()), std::invalid_argument);
    EXPECT_THROW(item.addAttribute(u"badQualifier", TypeRegistry::find(u"String"),
                                   {.upperBound = UNBOUNDED, .qualifiedBy = key}),
                 std::invalid_argument);
    // The name is new, but the value 1 already belongs to Red. Values have to be unique because
    // getLiteral looks literals up by value.
    EXPECT_THROW(colour.addLiteral(u"Green", 1), std::invalid_argument);
    // Defining something through an empty handle is an invalid argument, while reading from one is
    // a logic error.
    EXPECT_THROW(Class().addAttribute(u"x", item), std::invalid_argument);
    EXPECT_THROW((void)Property().name(), std::logic_error);
}

TEST(ZoqMeta, DefinitionsOutliveTheHandlesThatMadeThem) {
    // Declared outside the block so that it is the only handle left once the packages and classes
    // made inside have gone.
    Property attribute;
    {
        zoq::meta::Package const other = zoq::meta::Package::create(u"other");
        zoq::meta::Package const mine = zoq::meta::Package::create(u"mine");
        Class const target = other.createClass(u"Target");
        attribute = mine.createClass(u"Holder").addAttribute(u"target", target);
    }
    // The attribute keeps its package alive, and that package the one it refers to.
    EXPECT_EQ(attribute.owner().getQualifiedName(), u"mine::Holder");
    EXPECT_EQ(attribute.type().getQualifiedName(), u"other::Target");
}

class ZoqElements : public testing::Test {
  protected:
    // Must stay ahead of item and node, which are created from it during member initialisation.
    // Each test gets a fresh package, so attributes added to node in one test cannot clash with
    // those of another.
    zoq::meta::Package package = zoq::meta::Package::create(u"demo");
    Class item = package.createClass(u"Item");
    Class node = package.createClass(u"Node");
    zoq::Model model = makeModel();
};

TEST_F(ZoqElements, ReadsGiveTheEmptyValueOrTheCastError) {
    Property const title = node.addAttribute(u"title", TypeRegistry::find(u"String"));
    Property const next = node.addAttribute(u"next", node);
    Property const children = node.addAttribute(u"children", node, {.upperBound = UNBOUNDED});
    // A bound of 5 makes this a collection just as UNBOUNDED does. The element type decides the
    // kind: String values are read as a primitive collection, Node elements as a reference
    // collection.
    Property const tags =
        node.addAttribute(u"tags", TypeRegistry::find(u"String"), {.upperBound = 5});
    zoq::ModelElement const e = model.createElement(node);

    // Attributes never set hold nothing, or an empty collection of their kind.
    zoq::Value const unset = e.getValue(title);
    EXPECT_TRUE(unset.isEmpty());
    EXPECT_EQ(unset.type(), TypeRegistry::find(u"String"));
    EXPECT_EQ(unset.getValue<std::u16string>(), u"");
    // An unset value gives the default of whatever type is asked for, so even a String attribute
    // reads as 0 here. The cast checks below apply to values that are set.
    EXPECT_EQ(unset.getValue<int>(), 0);
    EXPECT_TRUE(e.getValue(next).getValue<zoq::ModelElement>().isEmpty());
    EXPECT_TRUE(e.getValue(children).getReferenceCollection().elements().empty());
    EXPECT_TRUE(e.getValue(tags).getPrimitiveCollection().values().empty());
    // The children collection is empty, yet asking for the wrong kind is still an error, and it
    // names the element type of the attribute.
    EXPECT_EQ(castTypeName([&] { (void)e.getValue(children).getPrimitiveCollection(); }),
              u"demo::Node");

    e.setValue(u"title", u"t");
    e.setValue(next, e);
    EXPECT_EQ(e.getValue(u"title").getValue<std::u16string>(), u"t");
    EXPECT_EQ(e.getValue(next).getValue<zoq::ModelElement>(), e);

    zoq::Value const text(u"t");
    // UTF-16 text is zoq::String, and reading it as std::string is refused instead of being
    // converted.
    EXPECT_EQ(castTypeName([&] { (void)text.getValue<std::string>(); }), u"zoq::String");
    EXPECT_EQ(castTypeName([&] { (void)text.getReferenceCollection(); }), u"zoq::String");
    // No narrowing takes place: 7 would fit into an int, but the stored type is UInteger64.
    EXPECT_EQ(castTypeName([&] { (void)zoq::Value(7ul).getValue<int>(); }), u"zoq::UInteger64");
    EXPECT_EQ(castTypeName([&] { (void)zoq::Value(e).getValue<bool>(); }), u"demo::Node");
}

TEST_F(ZoqElements, ValuesThatDoNotFitAreRefusedAndChangeNothing) {
    Property const count = node.addAttribute(u"count", TypeRegistry::find(u"Integer"));
    Property const next = node.addAttribute(u"next", node);
    Property const children = node.addAttribute(u"children", node, {.upperBound = UNBOUNDED});
    zoq::ModelElement const e = model.createElement(node);
    // Gives count a known value, so the check after the refused writes can tell an unchanged 3
    // from a reset 0.
    e.setValue(count, 3);

    EXPECT_EQ(castTypeName([&] { e.setValue(count, 3.5); }), u"zoq::Real");
    EXPECT_EQ(castTypeName([&] { e.setValue(next, model.createElement(item)); }), u"demo::Item");
    // The element has the right class, but a single element is not accepted where the attribute
    // holds a collection.
    EXPECT_EQ(castTypeName([&] { e.setValue(children, e); }), u"demo::Node");
    EXPECT_EQ(castTypeName([&] {
                  // The first element fits and the second does not. The assignment is refused as a
                  // whole, so children is still empty afterwards and does not hold e alone.
                  e.setValue(children, zoq::ReferenceCollection{e, model.createElement(item)});
              }),
              u"demo::Item");
    EXPECT_EQ(e.getValue(count).getValue<int>(), 3);
    EXPECT_TRUE(e.getValue(children).getReferenceCollection().elements().empty());

    EXPECT_THROW(e.setValue(u"missing", 1), std::invalid_argument);
    // The attribute is a valid one, but it belongs to Item while e is a Node. Handing over a
    // Property does not get round the check against the element's class.
    EXPECT_THROW((void)e.getValue(item.addAttribute(u"foreign", item)), std::invalid_argument);
}

TEST_F(ZoqElements, HandlesAreEmptyValidOrGone) {
    zoq::ModelElement const empty;
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_FALSE(empty.isValid());
    EXPECT_THROW((void)empty.uuid(), std::logic_error);

    boost::uuids::uuid id{};
    // Makes the id differ from the nil one, so the uuid check below proves that the given id was
    // used.
    id.data[15] = 9;
    zoq::ModelElement const e = model.createElement(item, id);
    EXPECT_FALSE(e.isEmpty());
    EXPECT_TRUE(e.isValid());
    EXPECT_EQ(e.uuid(), id);
    EXPECT_EQ(e.metaClass(), item);
    EXPECT_NE(model.createElement(item).uuid(), model.createElement(item).uuid());

    model.destroyElement(e);
    // A handle to a destroyed element differs from an empty one: isEmpty stays false because it
    // once referred to something, and only isValid shows that the element has gone.
    EXPECT_FALSE(e.isEmpty());
    EXPECT_FALSE(e.isValid());
    EXPECT_THROW((void)e.metaClass(), std::logic_error);
    model.destroyElement(e);  // ignored

    zoq::Model const other = makeModel();
    zoq::ModelElement const foreign = other.createElement(item);
    EXPECT_THROW(model.destroyElement(foreign), std::invalid_argument);
}

TEST_F(ZoqElements, ElementsReferringToEachOtherGoWithTheirModel) {
    node.addAttribute(u"next", node);
    // These handles outlive the model in the block, so they can show that neither a handle nor the
    // references between the elements keep an element alive.
    zoq::ModelElement a;
    zoq::ModelElement b;
    {
        zoq::Model const scoped = makeModel();
        a = scoped.createElement(node);
        b = scoped.createElement(node);
        a.setValue(u"next", b);
        b.setValue(u"next", a);
        EXPECT_EQ(scoped.elements().size(), 2U);
    }
    // No reference cycle keeps them (the leak checker of the sanitizer build would see one).
    EXPECT_FALSE(a.isValid());
    EXPECT_FALSE(b.isValid());
}

TEST(ZoqModel, FreezingDefersDestructionUntilTheLastFreezeEnds) {
    zoq::meta::Package const package = zoq::meta::Package::create(u"demo");
    Class const item = package.createClass(u"Item");
    zoq::Model const model = makeModel();
    zoq::ModelElement const e = model.createElement(item);
    EXPECT_FALSE(model.isFrozen());
    {
        zoq::Model::Freezer const outer = model.freeze();
        std::optional<zoq::Model::Freezer> inner(model.freeze());
        EXPECT_TRUE(model.isFrozen());
        // The request is only noted while the model is frozen, so e stays usable until the end of
        // the block.
        model.destroyElement(e);
        EXPECT_TRUE(e.isValid());
        // Takes over the freeze that inner held, so two freezes are still open, this one and
        // outer.
        zoq::Model::Freezer moved(std::move(*inner));
        inner.reset();  // a moved-from freezer ends nothing
        EXPECT_TRUE(model.isFrozen());
        // The new freeze is taken before the assignment ends the old one. Together with outer,
        // this keeps the model frozen throughout.
        moved = model.freeze();  // ends the freeze it held, takes a new one
        EXPECT_TRUE(model.isFrozen());
        EXPECT_TRUE(e.isValid());
    }
    // Leaving the block destroyed moved and then outer. The end of outer was the last one, and it
    // carried out the postponed destruction.
    EXPECT_FALSE(model.isFrozen());
    EXPECT_FALSE(e.isValid());
    EXPECT_TRUE(model.elements().empty());

    // A freezer that outlives its model does nothing when it goes.
    std::optional<zoq::Model> shortLived(makeModel());
    // Goes at the end of the test, when the reset below has already destroyed its model.
    zoq::Model::Freezer const late = shortLived->freeze();
    shortLived.reset();
}

TEST(ZoqModel, CreationCallsTheFactoryOnceWithTheCoordinator) {
    boost::uuids::uuid id{};
    id.data[0] = 0x42;
    int calls = 0;
    zoq::Model const model = zoq::Model::create(
        id, zoq::ModelConstellation(), [&](zoq::TransactionCoordinator* coordinator) {
            ++calls;
            // The factory runs inside create, before the caller has a model, so the coordinator
            // must already know the id by then.
            EXPECT_EQ(coordinator->modelId(), id);
            return zoq::DefaultWorkQueueFactory()(coordinator);
        });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(model.id(), id);
    bool ran = false;
    model.workQueue().enqueue([&] { ran = true; });
    // Read straight after enqueue without waiting, which works because the default queue runs the
    // task before enqueue returns.
    EXPECT_TRUE(ran);

    // The empty braces give a factory that holds no function. That is refused just like the
    // factory below, which can be called but returns no queue.
    EXPECT_THROW((void)zoq::Model::create(id, {}, {}), std::invalid_argument);
    EXPECT_THROW(
        (void)zoq::Model::create(
            id, {}, [](zoq::TransactionCoordinator*) { return std::shared_ptr<zoq::WorkQueue>(); }),
        std::invalid_argument);
    EXPECT_THROW((void)zoq::Model().isFrozen(), std::logic_error);
}

TEST(ZoqModel, TheConstellationAdmitsItsPackagesOnly) {
    zoq::meta::Package const admitted = zoq::meta::Package::create(u"admitted");
    zoq::meta::Package const other = zoq::meta::Package::create(u"other");
    zoq::Model const model =
        zoq::Model::create({}, zoq::ModelConstellation({admitted}), zoq::DefaultWorkQueueFactory());
    EXPECT_TRUE(model.createElement(admitted.createClass(u"A")).isValid());
    // Both classes are called "A", so it is the package that decides, not the class name.
    EXPECT_THROW(model.createElement(other.createClass(u"A")), std::invalid_argument);
    EXPECT_THROW(model.createElement(Class()), std::invalid_argument);
}

}  // namespace
