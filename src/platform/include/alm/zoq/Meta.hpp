// Meta model of the model framework: packages of types, classes with their owned attributes,
// enumerations with their literals, and the registry of the standard primitive types.
//
// A host (or a test) defines its meta model once, then builds elements of it in a model
// (alm/zoq/Model.hpp):
//
//     zoq::meta::Package demo = zoq::meta::Package::create(u"demo");
//     zoq::meta::Class item = demo.createClass(u"Item");
//     zoq::meta::Property key =
//         item.addAttribute(u"key", zoq::meta::TypeRegistry::find(u"String"));
//     zoq::meta::Class folder = demo.createClass(u"Folder");
//     folder.addAttribute(u"items", item,
//                         {.upperBound = zoq::meta::UNBOUNDED, .qualifiedBy = key,
//                          .uniqueKey = true});
//
// Every handle here (Type and its kinds, Property, Package) is a cheap shared reference: copies
// refer to the same definition, `==` compares identity, and a default-constructed handle is empty.
// Like a pointer, a const handle still reaches a definition that may be extended.
// A handle keeps its package alive. A package keeps alive the packages its definitions refer to,
// so packages that refer to each other in a circle are never freed: put classes that refer to each
// other into one package.
//
// Threads: define the meta model before other threads use it. Reading definitions is safe from
// any number of threads; changing a package (adding types, attributes or literals) while another
// thread reads it is a data race.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alm/platform/Export.hpp"

namespace zoq::meta {

namespace detail {
struct TypeData;
struct PropertyData;
struct PackageData;
struct Access;
}  // namespace detail

/// The upper multiplicity bound of an attribute that holds any number of values.
inline constexpr std::uint32_t UNBOUNDED = std::numeric_limits<std::uint32_t>::max();

class Class;
class Enum;
class PrimitiveType;

/// A type: a primitive type, a class or an enumeration.
class ALM_PLATFORM_API Type {
  public:
    Type() = default;

    /// Whether the handle refers to no definition (it was default-constructed).
    [[nodiscard]] bool isEmpty() const noexcept { return m_data == nullptr; }

    /// The simple name ("String", "Task"); empty text for an empty handle.
    [[nodiscard]] std::u16string name() const;

    /// The package name and the simple name joined by "::" ("zoq::String", "demo::Task"); empty
    /// text for an empty handle.
    [[nodiscard]] std::u16string getQualifiedName() const;

    /// Whether the type is a primitive type; false for an empty handle.
    [[nodiscard]] bool isPrimitive() const noexcept;
    /// Whether the type is a class; false for an empty handle.
    [[nodiscard]] bool isClass() const noexcept;
    /// Whether the type is an enumeration; false for an empty handle.
    [[nodiscard]] bool isEnum() const noexcept;

    /// The same type as a class; an empty handle when it is not one.
    [[nodiscard]] Class asClass() const;
    /// The same type as an enumeration; an empty handle when it is not one.
    [[nodiscard]] Enum asEnum() const;

    /// Whether both handles refer to the same definition (two empty handles are equal).
    friend bool operator==(Type const& a, Type const& b) noexcept { return a.m_data == b.m_data; }

  protected:
    friend struct detail::Access;
    /// The shared definition; null for an empty handle.
    std::shared_ptr<detail::TypeData> m_data;
};

/// An attribute of a class: its name, type, multiplicity, optional qualifier and the three flags
/// that serializers of the suite read (omit, retain, unique key).
class ALM_PLATFORM_API Property {
  public:
    Property() = default;

    /// Whether the handle refers to no attribute (it was default-constructed).
    [[nodiscard]] bool isEmpty() const noexcept { return m_data == nullptr; }

    /// The attribute's name. Throws std::logic_error on an empty handle, as do type(), owner()
    /// and upperBound().
    [[nodiscard]] std::u16string name() const;
    /// The type of the attribute's values.
    [[nodiscard]] Type type() const;
    /// The class that defines the attribute.
    [[nodiscard]] Class owner() const;

    /// 0 or 1 for a single value; anything larger (UNBOUNDED included) for a collection.
    [[nodiscard]] std::uint32_t upperBound() const;

    /// Whether the attribute is a qualified association, and its qualifier: an attribute of the
    /// attribute's class type whose value keys the elements (an empty handle when none).
    [[nodiscard]] bool hasQualifiedBy() const;
    /// The qualifier of a qualified association; an empty handle when there is none.
    [[nodiscard]] Property getQualifiedBy() const;

    /// Marks an attribute that serializers leave out...
    [[nodiscard]] bool omitFlag() const;
    /// ...unless this one is set too.
    [[nodiscard]] bool retainFlag() const;
    /// For a qualified collection: one element per qualifier value (rather than a list of them).
    [[nodiscard]] bool uniqueKeyFlag() const;

    /// Whether both handles refer to the same attribute (two empty handles are equal).
    friend bool operator==(Property const& a, Property const& b) noexcept {
        return a.m_data == b.m_data;
    }

  private:
    friend struct detail::Access;
    std::shared_ptr<detail::PropertyData> m_data;
};

/// How Class::addAttribute defines an attribute beyond its name and type.
struct AttributeOptions {
    /// 0 or 1 for a single value; larger (UNBOUNDED for any number) for a collection.
    std::uint32_t upperBound = 1;
    /// The qualifier: an attribute of the attribute's class type; empty for none.
    Property qualifiedBy{};
    bool omit = false;       ///< serializers leave the attribute out (see Property::omitFlag())
    bool retain = false;     ///< keeps an omitted attribute in after all
    bool uniqueKey = false;  ///< one element per qualifier value in a qualified collection
};

/// A meta class: its owned attributes in definition order and an optional super class whose
/// attributes its elements also have.
class ALM_PLATFORM_API Class : public Type {
  public:
    Class() = default;

    /// The super class; an empty handle when there is none.
    [[nodiscard]] Class getSuperClass() const;

    /// The attributes defined on this class itself, in definition order (no inherited ones).
    [[nodiscard]] std::vector<Property> getOwnedAttributes() const;

    /// The inherited attributes (from the root class down), then the owned ones.
    [[nodiscard]] std::vector<Property> getAllAttributes() const;

    /// The owned or inherited attribute of that name; an empty handle when there is none.
    [[nodiscard]] Property findAttribute(std::u16string_view name) const;

    /// Whether this class is `other` or derives from it.
    [[nodiscard]] bool conformsTo(Class const& other) const noexcept;

    /// Defines an attribute. Throws std::invalid_argument when this handle or `type` is empty, the
    /// name is empty or already names an attribute of this class (owned or inherited), or the
    /// qualifier is not an attribute of `type`'s class (qualifiers need a class-typed collection).
    Property addAttribute(std::u16string name, Type const& type,
                          AttributeOptions const& options = {}) const;
};

/// One literal of an enumeration: its name, integer value and optional alternative text.
class ALM_PLATFORM_API EnumLiteral {
  public:
    /// A literal with the given parts, unchecked; Enum::addLiteral() is what defines one.
    EnumLiteral(std::u16string name, int value, std::optional<std::u16string> literal);

    /// The literal's name, unique within its enumeration.
    [[nodiscard]] std::u16string const& name() const noexcept { return m_name; }
    /// The literal's integer value, unique within its enumeration.
    [[nodiscard]] int value() const noexcept { return m_value; }
    /// The alternative text shown instead of the name, when the literal has one.
    [[nodiscard]] std::optional<std::u16string> const& literal() const noexcept {
        return m_literal;
    }

  private:
    std::u16string m_name;
    int m_value;
    std::optional<std::u16string> m_literal;
};

/// An enumeration: named integer literals.
class ALM_PLATFORM_API Enum : public Type {
  public:
    Enum() = default;

    /// Adds a literal. Throws std::invalid_argument when this handle is empty, the name is empty,
    /// or the name or the value is already taken.
    EnumLiteral addLiteral(std::u16string name, int value,
                           std::optional<std::u16string> literal = std::nullopt) const;

    /// The literal whose value is `value`; nothing when no literal has that value.
    [[nodiscard]] std::optional<EnumLiteral> getLiteral(int value) const;

    /// The literal of that name; nothing when there is none.
    [[nodiscard]] std::optional<EnumLiteral> findLiteral(std::u16string_view name) const;

    /// All literals in definition order.
    [[nodiscard]] std::vector<EnumLiteral> getLiterals() const;
};

/// A primitive type. The standard ones come from TypeRegistry; a package may define others.
class ALM_PLATFORM_API PrimitiveType : public Type {
  public:
    PrimitiveType() = default;
};

/// A named collection of type definitions; type names are unique within a package.
class ALM_PLATFORM_API Package {
  public:
    Package() = default;

    /// A new, empty package. Throws std::invalid_argument for an empty name.
    static Package create(std::u16string name);

    /// Whether the handle refers to no package (it was default-constructed).
    [[nodiscard]] bool isEmpty() const noexcept { return m_data == nullptr; }
    /// The package's name; empty text for an empty handle.
    [[nodiscard]] std::u16string name() const;

    /// Defines a class, derived from `superClass` unless that is empty. Each create function
    /// throws std::invalid_argument when this handle is empty, the name is empty or already
    /// names a type of the package.
    Class createClass(std::u16string name, Class const& superClass = {}) const;
    /// Defines an enumeration without literals; throws like createClass().
    Enum createEnum(std::u16string name) const;
    /// Defines a primitive type; throws like createClass().
    PrimitiveType createPrimitiveType(std::u16string name) const;

    /// The type of that simple name in this package; an empty handle when there is none.
    [[nodiscard]] Type findType(std::u16string_view name) const;

    /// Whether both handles refer to the same package (two empty handles are equal).
    friend bool operator==(Package const& a, Package const& b) noexcept {
        return a.m_data == b.m_data;
    }

  private:
    friend struct detail::Access;
    std::shared_ptr<detail::PackageData> m_data;
};

/// The framework's registry of standard primitive types, package "zoq": "String" (UTF-16 text),
/// "StdString" (UTF-8 text), "UUID", "Boolean", "Integer" (32-bit), "UInteger64" and "Real".
class ALM_PLATFORM_API TypeRegistry {
  public:
    TypeRegistry() = delete;

    /// The standard type of that simple name ("String") or qualified name ("zoq::String"); an
    /// empty handle for any other name. Safe from any thread; the types live as long as the
    /// process.
    static Type find(std::u16string_view name);
};

}  // namespace zoq::meta
