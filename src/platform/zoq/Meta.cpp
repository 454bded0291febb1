/*
 * Builds and queries a model of types at run time: packages hold types, classes hold attributes,
 * enumerations hold literals. The handles are thin; their methods reach the definition behind them
 * through Access and change it in place, so copies of a handle see the same change. Definitions
 * are checked when they are added and throw std::invalid_argument when rejected. A package comes
 * first, then its types, then their attributes or literals, because each step needs a non-empty
 * handle from the one before. The standard primitive types live in one package of their own, built
 * on first use.
 */
#include "alm/zoq/Meta.hpp"

#include <array>
#include <stdexcept>

#include "MetaData.hpp"

namespace zoq::meta {

using detail::Access;
using detail::PackageData;
using detail::PropertyData;
using detail::TypeData;
using detail::TypeKind;

namespace {

constexpr std::u16string_view STANDARD_PACKAGE = u"zoq";

// The order must match detail::Standard, since standardType() uses the enumerator as an index:
// UUID is 1 and finds u"UUID", Real is 6 and finds the last entry. A new enumerator before Count
// enlarges the array, and without a name here its entry would be an empty string.
constexpr std::array<std::u16string_view, static_cast<std::size_t>(detail::Standard::Count)>
    STANDARD_NAMES = {u"String",     u"UUID",    u"Boolean", u"StdString",
                      u"UInteger64", u"Integer", u"Real"};

struct StandardTypes {
    // Made by make_shared because Access::make calls shared_from_this() on the package, which
    // works only when a shared_ptr already owns it. It is declared before `types`, so it exists
    // when the constructor body fills them.
    std::shared_ptr<PackageData> package = std::make_shared<PackageData>();
    std::array<Type, STANDARD_NAMES.size()> types;

    StandardTypes() {
        package->name = STANDARD_PACKAGE;
        for (std::size_t i = 0; i < STANDARD_NAMES.size(); ++i) {
            TypeData& data = package->types.emplace_back();
            data.kind = TypeKind::Primitive;
            data.name = STANDARD_NAMES[i];
            // Must be set before Access::make, which reads data->package to share the package's
            // ownership. The handle can keep &data because a deque does not move its entries when
            // it grows.
            data.package = package.get();
            types[i] = Access::make<Type>(&data);
        }
    }
};

StandardTypes const& standardTypes() {
    // Never destroyed: values and types may be used by static destructors of other libraries.
    static auto const* instance = new StandardTypes;
    return *instance;
}

// Callers rely on this not returning: they go on to use the value they have just checked.
[[noreturn]] void invalid(char const* what) {
    throw std::invalid_argument(std::string("zoq: ") + what);
}

// Gives mutable access to the definition behind a const handle, which is how the const add methods
// can change it. `what` becomes the exception text if the handle is empty.
TypeData& require(Type const& type, char const* what) {
    TypeData* data = Access::data(type);
    if (data == nullptr) {
        invalid(what);
    }
    return *data;
}

// Throws std::logic_error where the Type overload throws std::invalid_argument: here an accessor
// was called on an empty handle, there a bad argument or target was given to a definition call.
PropertyData& require(Property const& property) {
    PropertyData* data = Access::data(property);
    if (data == nullptr) {
        throw std::logic_error("zoq: the property handle is empty");
    }
    return *data;
}

// Searches the class itself first and then its superclasses, so the nearest match wins. A null
// `type` skips the loop and gives nullptr. The pointer stays usable as attributes are added,
// because they are kept in a deque.
PropertyData* findIn(TypeData* type, std::u16string_view name) {
    for (; type != nullptr; type = type->superClass) {
        for (PropertyData& attribute : type->attributes) {
            if (attribute.name == name) {
                return &attribute;
            }
        }
    }
    return nullptr;
}

// A type conforms to itself, as the first step compares `type` with `base` before climbing. A null
// `base` gives false, since the loop ends before a null could be compared.
bool conforms(TypeData const* type, TypeData const* base) noexcept {
    for (; type != nullptr; type = type->superClass) {
        if (type == base) {
            return true;
        }
    }
    return false;
}

}  // namespace

namespace detail {

// `kind` must be below Count, because the index is not checked. The first call may build the
// standard types; an allocation failure there would end the process, as this function is noexcept.
Type const& standardType(Standard kind) noexcept {
    return standardTypes().types[static_cast<std::size_t>(kind)];
}

}  // namespace detail

// Type ------------------------------------------------------------------------------------------

std::u16string Type::name() const {
    return m_data ? m_data->name : std::u16string();
}

// Joins the package name and the type name, so the standard UUID type gives u"zoq::UUID". The
// plain package pointer is valid here because the handle shares ownership of that package.
std::u16string Type::getQualifiedName() const {
    if (!m_data) {
        return {};
    }
    std::u16string qualified = m_data->package->name;
    qualified += u"::";
    qualified += m_data->name;
    return qualified;
}

bool Type::isPrimitive() const noexcept {
    return m_data && m_data->kind == TypeKind::Primitive;
}

bool Type::isClass() const noexcept {
    return m_data && m_data->kind == TypeKind::Class;
}

bool Type::isEnum() const noexcept {
    return m_data && m_data->kind == TypeKind::Enum;
}

// A handle to another kind of type, or an empty one, gives an empty Class rather than an
// exception, so callers should test isEmpty() on the result.
Class Type::asClass() const {
    return isClass() ? Access::make<Class>(m_data.get()) : Class();
}

Enum Type::asEnum() const {
    return isEnum() ? Access::make<Enum>(m_data.get()) : Enum();
}

// Property --------------------------------------------------------------------------------------

std::u16string Property::name() const {
    return require(*this).name;
}

// The type may belong to another package than the property. The new handle shares ownership of the
// type's own package, so it stays valid after this property handle is gone.
Type Property::type() const {
    return Access::make<Type>(require(*this).type);
}

Class Property::owner() const {
    return Access::make<Class>(require(*this).owner);
}

std::uint32_t Property::upperBound() const {
    return require(*this).upperBound;
}

bool Property::hasQualifiedBy() const {
    return require(*this).qualifiedBy != nullptr;
}

// Gives an empty handle when there is no qualifier; only an empty property handle throws.
Property Property::getQualifiedBy() const {
    return Access::property(require(*this).qualifiedBy);
}

bool Property::omitFlag() const {
    return require(*this).omit;
}

bool Property::retainFlag() const {
    return require(*this).retain;
}

bool Property::uniqueKeyFlag() const {
    return require(*this).uniqueKey;
}

// Class -----------------------------------------------------------------------------------------

Class Class::getSuperClass() const {
    // A root class has a null superClass, which Access::make turns into an empty handle.
    // getAllAttributes() ends its recursion on that.
    return m_data ? Access::make<Class>(m_data->superClass) : Class();
}

std::vector<Property> Class::getOwnedAttributes() const {
    std::vector<Property> attributes;
    if (m_data) {
        attributes.reserve(m_data->attributes.size());
        for (PropertyData& attribute : m_data->attributes) {
            attributes.push_back(Access::property(&attribute));
        }
    }
    return attributes;
}

// Inherited attributes come first, from the root class down. If A owns a, B extends A with b and C
// extends B with c, then C gives a, b, c.
std::vector<Property> Class::getAllAttributes() const {
    std::vector<Property> attributes =
        getSuperClass().isEmpty() ? std::vector<Property>() : getSuperClass().getAllAttributes();
    for (Property& attribute : getOwnedAttributes()) {
        attributes.push_back(std::move(attribute));
    }
    return attributes;
}

Property Class::findAttribute(std::u16string_view name) const {
    return Access::property(findIn(m_data.get(), name));
}

bool Class::conformsTo(Class const& other) const noexcept {
    return m_data && conforms(m_data.get(), other.m_data.get());
}

// The checks come before the first change, so a rejected attribute leaves the class as it was.
Property Class::addAttribute(std::u16string name, Type const& type,
                             AttributeOptions const& options) const {
    TypeData& self = require(*this, "cannot add an attribute to an empty class handle");
    TypeData& typeData = require(type, "an attribute needs a type");
    if (name.empty()) {
        invalid("an attribute needs a name");
    }
    // The search covers superclasses too, so a class cannot redeclare a name it already inherits.
    if (findIn(&self, name) != nullptr) {
        invalid("the class already has an attribute of that name");
    }
    PropertyData* qualifier = Access::data(options.qualifiedBy);
    // The qualifier has to be reachable from the attribute's type. For an attribute of class type
    // B, where B extends A, an attribute of A or B will do, but one of an unrelated class will
    // not, and a primitive type allows no qualifier at all.
    if (qualifier != nullptr &&
        (typeData.kind != TypeKind::Class || !conforms(&typeData, qualifier->owner))) {
        invalid("a qualifier must be an attribute of the attribute's class type");
    }
    // Definitions of other packages are referred to by pointer: keep their packages alive.
    self.package->dependOn(typeData.package);

    // Built in place in the deque, so its address stays good for handles and for later attributes
    // that name it as qualifier. The owner must be set before Access::property runs, as that goes
    // through owner->package.
    PropertyData& attribute = self.attributes.emplace_back();
    attribute.name = std::move(name);
    attribute.type = &typeData;
    attribute.owner = &self;
    attribute.upperBound = options.upperBound;
    // Needs no dependency of its own: the qualifier belongs to the type or one of its
    // superclasses, and a package already holds the packages of its classes' superclasses.
    attribute.qualifiedBy = qualifier;
    attribute.omit = options.omit;
    attribute.retain = options.retain;
    attribute.uniqueKey = options.uniqueKey;
    return Access::property(&attribute);
}

// Enum ------------------------------------------------------------------------------------------

EnumLiteral::EnumLiteral(std::u16string name, int value, std::optional<std::u16string> literal)
    : m_name(std::move(name)), m_value(value), m_literal(std::move(literal)) {}

EnumLiteral Enum::addLiteral(std::u16string name, int value,
                             std::optional<std::u16string> literal) const {
    TypeData& self = require(*this, "cannot add a literal to an empty enumeration handle");
    if (name.empty()) {
        invalid("an enumeration literal needs a name");
    }
    // Names and values must each be unique, so that getLiteral() and findLiteral() have one
    // answer. After Red = 0, both Blue = 0 and Red = 1 are refused.
    for (EnumLiteral const& existing : self.literals) {
        if (existing.name() == name || existing.value() == value) {
            invalid("the enumeration already has a literal of that name or value");
        }
    }
    // The caller gets a copy. Literals sit in a vector, so a reference to the entry could dangle
    // once another literal is added.
    return self.literals.emplace_back(std::move(name), value, std::move(literal));
}

std::optional<EnumLiteral> Enum::getLiteral(int value) const {
    if (m_data) {
        for (EnumLiteral const& literal : m_data->literals) {
            if (literal.value() == value) {
                return literal;
            }
        }
    }
    return std::nullopt;
}

std::optional<EnumLiteral> Enum::findLiteral(std::u16string_view name) const {
    if (m_data) {
        for (EnumLiteral const& literal : m_data->literals) {
            if (literal.name() == name) {
                return literal;
            }
        }
    }
    return std::nullopt;
}

std::vector<EnumLiteral> Enum::getLiterals() const {
    return m_data ? m_data->literals : std::vector<EnumLiteral>();
}

// Package ---------------------------------------------------------------------------------------

namespace {

// Shared by the three create methods. Names are unique across kinds, so a class and an enumeration
// in one package cannot have the same name. The reference stays valid as types are added, and the
// package pointer is set before a caller makes a handle from it.
TypeData& addType(std::shared_ptr<PackageData> const& package, std::u16string name, TypeKind kind) {
    if (!package) {
        invalid("cannot add a type to an empty package handle");
    }
    if (name.empty()) {
        invalid("a type needs a name");
    }
    for (TypeData const& existing : package->types) {
        if (existing.name == name) {
            invalid("the package already has a type of that name");
        }
    }
    TypeData& data = package->types.emplace_back();
    data.kind = kind;
    data.name = std::move(name);
    data.package = package.get();
    return data;
}

}  // namespace

Package Package::create(std::u16string name) {
    if (name.empty()) {
        invalid("a package needs a name");
    }
    auto data = std::make_shared<PackageData>();
    data->name = std::move(name);
    return Access::package(std::move(data));
}

std::u16string Package::name() const {
    return m_data ? m_data->name : std::u16string();
}

Class Package::createClass(std::u16string name, Class const& superClass) const {
    TypeData* super = Access::data(superClass);
    // Throws on an empty package handle, so m_data can be dereferenced below.
    TypeData& data = addType(m_data, std::move(name), TypeKind::Class);
    if (super != nullptr) {
        // The superclass is held by plain pointer; this keeps its package alive. For a superclass
        // in the same package dependOn() does nothing, which avoids a package owning itself.
        m_data->dependOn(super->package);
        data.superClass = super;
    }
    return Access::make<Class>(&data);
}

Enum Package::createEnum(std::u16string name) const {
    return Access::make<Enum>(&addType(m_data, std::move(name), TypeKind::Enum));
}

PrimitiveType Package::createPrimitiveType(std::u16string name) const {
    return Access::make<PrimitiveType>(&addType(m_data, std::move(name), TypeKind::Primitive));
}

// Expects the simple name, without a package prefix. An unknown name or an empty package handle
// gives an empty Type.
Type Package::findType(std::u16string_view name) const {
    if (m_data) {
        for (TypeData& type : m_data->types) {
            if (type.name == name) {
                return Access::make<Type>(&type);
            }
        }
    }
    return {};
}

// TypeRegistry ----------------------------------------------------------------------------------

Type TypeRegistry::find(std::u16string_view name) {
    std::u16string_view simple = name;
    // Strips the prefix only when something follows it: u"zoq::UUID" has 9 characters, more than
    // 5, and becomes u"UUID", while u"zoq::" alone stays as it is and matches nothing. The size
    // test also keeps substr() within range.
    if (simple.size() > STANDARD_PACKAGE.size() + 2 && simple.starts_with(STANDARD_PACKAGE) &&
        simple.substr(STANDARD_PACKAGE.size(), 2) == u"::") {
        simple.remove_prefix(STANDARD_PACKAGE.size() + 2);
    }
    for (std::size_t i = 0; i < STANDARD_NAMES.size(); ++i) {
        if (STANDARD_NAMES[i] == simple) {
            return standardTypes().types[i];
        }
    }
    return {};
}

}  // namespace zoq::meta
