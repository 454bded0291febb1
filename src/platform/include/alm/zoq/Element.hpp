// Model elements and the values of their attributes.
//
// A ModelElement is a handle to an element that lives in a model (alm/zoq/Model.hpp). The handle
// does not keep the element alive: once the model destroys the element, or the model goes away,
// the handle is no longer valid. Like a pointer, a const handle still reaches an element that may
// be changed. A Value holds one value of an attribute (text, a number, a UUID,
// an element...) or one of the two collection kinds, and knows its type:
//
//     zoq::ModelElement task = model.createElement(taskClass);
//     task.setValue(u"title", u"Write the report");           // a String attribute
//     task.setValue(u"tags", zoq::AbstractPrimitiveCollection{u"urgent", u"home"});
//     std::u16string title = task.getValue(u"title").getValue<std::u16string>();
//
// Typed reads (getValue<T>) give T's empty value when the value holds nothing and raise the cast
// error, platform::MessageIdException<zoq::messages::CannotCastIncompatibleTypes> carrying the
// qualified name of the value's type, when the value holds something of another kind.
//
// Threads: reading an element or a value from several threads at once is safe; changing an
// element while another thread reads or changes it is a data race (the owner of the model guards
// its elements).
#pragma once

#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "alm/platform/Exceptions.hpp"
#include "alm/platform/Export.hpp"
#include "alm/zoq/Exceptions.hpp"
#include "alm/zoq/Meta.hpp"

namespace zoq {

namespace detail {
struct ElementData;
struct ElementAccess;
}  // namespace detail

class Value;

/// A handle to an element of a model; it may be empty (default-constructed).
class ALM_PLATFORM_API ModelElement {
  public:
    ModelElement() = default;

    /// Whether the handle was default-constructed (refers to no element at all).
    [[nodiscard]] bool isEmpty() const noexcept { return *this == ModelElement(); }

    /// Whether the handle refers to an element that still exists in its model.
    [[nodiscard]] bool isValid() const noexcept;

    /// The element's identifier. Throws std::logic_error when the handle is not valid.
    [[nodiscard]] boost::uuids::uuid uuid() const;
    /// The class the element was created as. Throws std::logic_error when the handle is not
    /// valid.
    [[nodiscard]] meta::Class metaClass() const;

    /// The value of an attribute of the element's class (owned or inherited), by handle or by
    /// name. An attribute never set reads as a value of its type that holds nothing, or, for a
    /// collection attribute, as an empty collection of its kind. Throw std::logic_error when the
    /// handle is not valid and std::invalid_argument when the class has no such attribute.
    [[nodiscard]] Value getValue(meta::Property const& property) const;
    /// The value of the attribute named `attributeName`; see the overload above.
    [[nodiscard]] Value getValue(std::u16string_view attributeName) const;

    /// Sets an attribute. A collection attribute (upper bound above 1) takes a
    /// ReferenceCollection (class types) or an AbstractPrimitiveCollection (other types); a
    /// single one takes a value of its type, an element whose class conforms to it, or a value
    /// that holds nothing. Throws like getValue, and raises the cast error (with the qualified
    /// name of the offending value's type) when the value does not fit; the element is unchanged
    /// then.
    void setValue(meta::Property const& property, Value value) const;
    /// Sets the attribute named `attributeName`; see the overload above.
    void setValue(std::u16string_view attributeName, Value value) const;

    /// Whether both handles refer to the same element (two empty handles are equal). Handles of
    /// an element keep comparing equal after the element is gone.
    friend bool operator==(ModelElement const& a, ModelElement const& b) noexcept {
        return !a.m_data.owner_before(b.m_data) && !b.m_data.owner_before(a.m_data);
    }

  private:
    friend struct detail::ElementAccess;
    std::weak_ptr<detail::ElementData> m_data;
};

/// The elements of a class-typed collection attribute, in collection order.
class ALM_PLATFORM_API ReferenceCollection {
  public:
    ReferenceCollection() = default;
    /// The collection of `elements`, in that order.
    ReferenceCollection(std::vector<ModelElement> elements) : m_elements(std::move(elements)) {}
    /// The collection of `elements`, in that order.
    ReferenceCollection(std::initializer_list<ModelElement> elements) : m_elements(elements) {}

    /// The elements in collection order.
    [[nodiscard]] std::vector<ModelElement> const& elements() const noexcept { return m_elements; }
    /// Appends `element`; a collection may hold an element more than once.
    void add(ModelElement element) { m_elements.push_back(std::move(element)); }

  private:
    std::vector<ModelElement> m_elements;
};

/// The values of a collection attribute of a primitive or enumeration type, in collection order.
class ALM_PLATFORM_API AbstractPrimitiveCollection {
  public:
    AbstractPrimitiveCollection();
    /// The collection of `values`, in that order.
    AbstractPrimitiveCollection(std::vector<Value> values);
    /// The collection of `values`, in that order.
    AbstractPrimitiveCollection(std::initializer_list<Value> values);
    /// Copies the values.
    AbstractPrimitiveCollection(AbstractPrimitiveCollection const&);
    /// Takes the values over; the source is left valid but unspecified.
    AbstractPrimitiveCollection(AbstractPrimitiveCollection&&) noexcept;
    /// Copies the values.
    AbstractPrimitiveCollection& operator=(AbstractPrimitiveCollection const&);
    /// Takes the values over; the source is left valid but unspecified.
    AbstractPrimitiveCollection& operator=(AbstractPrimitiveCollection&&) noexcept;
    ~AbstractPrimitiveCollection();

    /// The values in collection order.
    [[nodiscard]] std::vector<Value> const& values() const noexcept { return m_values; }
    /// Appends `value`. Whether it fits the attribute is checked only when the collection is set.
    void add(Value value);

  private:
    std::vector<Value> m_values;
};

/// One value: nothing, a primitive, an enumeration literal's integer, an element, or a
/// collection; always with the type it was built as.
class ALM_PLATFORM_API Value {
  public:
    /// Holds nothing and has no type.
    Value() = default;

    Value(std::u16string text);           ///< a String
    Value(char16_t const* text);          ///< a String; `text` must not be null
    Value(std::string text);              ///< a StdString
    Value(char const* text);              ///< a StdString; `text` must not be null
    Value(boost::uuids::uuid const& id);  ///< a UUID
    Value(bool flag);                     ///< a Boolean
    Value(unsigned long number);          ///< a UInteger64
    Value(int number);                    ///< an Integer
    Value(double number);                 ///< a Real
    /// The element, typed as its class (no type for an invalid element).
    Value(ModelElement element);
    /// A literal of the enumeration `type`, by its integer value (not checked against the
    /// literals).
    Value(meta::Enum const& type, int literalValue);
    /// A collection of elements, without a type of its own.
    Value(ReferenceCollection elements);
    /// A collection of primitive or enumeration values, without a type of its own.
    Value(AbstractPrimitiveCollection values);
    // Other pointers would silently become Booleans.
    Value(void const*) = delete;

    /// A value of `type` that holds nothing.
    [[nodiscard]] static Value empty(meta::Type type);

    /// The type the value was built as; an empty handle for an untyped value.
    [[nodiscard]] meta::Type const& type() const noexcept { return m_type; }

    /// Whether the value holds nothing (typed reads then give their type's empty value).
    [[nodiscard]] bool isEmpty() const noexcept {
        return std::holds_alternative<std::monostate>(m_payload);
    }

    /// The value as T: std::u16string (String), std::string (StdString), boost::uuids::uuid
    /// (UUID), bool (Boolean), unsigned long (UInteger64), int (Integer and enumerations),
    /// double (Real) or ModelElement (class types). Gives T's empty value (empty text, nil UUID,
    /// false, 0, 0.0, empty handle) when the value holds nothing; raises the cast error when it
    /// holds something else.
    template <typename T>
    [[nodiscard]] T getValue() const {
        static_assert(std::is_same_v<T, std::u16string> || std::is_same_v<T, std::string> ||
                          std::is_same_v<T, boost::uuids::uuid> || std::is_same_v<T, bool> ||
                          std::is_same_v<T, unsigned long> || std::is_same_v<T, int> ||
                          std::is_same_v<T, double> || std::is_same_v<T, ModelElement>,
                      "not a kind of value a zoq::Value holds");
        if (isEmpty()) {
            return T{};
        }
        if (auto const* held = std::get_if<T>(&m_payload)) {
            return *held;
        }
        raiseCastError();
    }

    /// The element collection the value holds; raises the cast error when it holds none. The
    /// reference is valid as long as the value is unchanged.
    [[nodiscard]] ReferenceCollection const& getReferenceCollection() const;
    /// The primitive collection the value holds; raises the cast error when it holds none. The
    /// reference is valid as long as the value is unchanged.
    [[nodiscard]] AbstractPrimitiveCollection const& getPrimitiveCollection() const;

  private:
    friend class ModelElement;

    [[noreturn]] void raiseCastError() const;

    meta::Type m_type;
    std::variant<std::monostate, std::u16string, std::string, boost::uuids::uuid, bool,
                 unsigned long, int, double, ModelElement, ReferenceCollection,
                 AbstractPrimitiveCollection>
        m_payload;
};

}  // namespace zoq
