/*
 * Reads and writes the attribute values of model elements and builds the typed values that go in
 * and out. An element handle holds only a weak reference, so each access first locks the element's
 * data, then checks that the attribute belongs to the element's class, and only then touches the
 * stored values. Values carry a meta type next to their payload; writes compare that type with the
 * attribute's, and mismatches end in one shared cast error. Attributes that were never set have no
 * stored entry, and reads make up an empty value for them.
 */
#include "alm/zoq/Element.hpp"

#include <algorithm>
#include <stdexcept>

#include "ModelData.hpp"
#include "alm/zoq/Exceptions.hpp"

namespace zoq {

using detail::ElementAccess;
using detail::ElementData;
using meta::detail::Access;
using meta::detail::PropertyData;
using meta::detail::Standard;
using meta::detail::standardType;

namespace {

// The returned pointer keeps the element's data alive until the caller drops it, even if the model
// lets go of the element meanwhile.
std::shared_ptr<ElementData> requireValid(ModelElement const& element) {
    std::shared_ptr<ElementData> data = ElementAccess::lock(element);
    if (!data) {
        throw std::logic_error("zoq: the element handle is empty or its element no longer exists");
    }
    return data;
}

// Accepts inherited attributes too, because the element's class only has to conform to the owner.
// The null test must come first: owner() throws std::logic_error on an empty property. The
// returned address is the key under which the value is stored.
PropertyData const* requireAttribute(ElementData const& element, meta::Property const& property) {
    PropertyData const* data = Access::data(property);
    if (data == nullptr || !element.metaClass.conformsTo(property.owner())) {
        throw std::invalid_argument("zoq: the property is not an attribute of the element's class");
    }
    return data;
}

meta::Property requireAttribute(ElementData const& element, std::u16string_view name) {
    meta::Property property = element.metaClass.findAttribute(name);
    if (property.isEmpty()) {
        throw std::invalid_argument("zoq: the element's class has no attribute of that name");
    }
    return property;
}

[[noreturn]] void castError(meta::Type const& type) {
    reportException(messages::CannotCastIncompatibleTypes(type.getQualifiedName()));
}

// Whether `value` may be stored in a single-valued attribute of `type`.
void checkSingle(meta::Type const& type, Value const& value) {
    // An empty value fits an attribute of any type, which is how a single-valued attribute is
    // cleared.
    if (value.isEmpty()) {
        return;
    }
    if (type.isClass()) {
        ModelElement const element = value.getValue<ModelElement>();
        // A handle whose element is gone is let through, since metaClass() would throw on it.
        if (element.isValid() && !element.metaClass().conformsTo(type.asClass())) {
            castError(value.type());
        }
    } else if (!(value.type() == type)) {
        // Types must be identical and numbers are not converted: Value(1) has type zoq::Integer,
        // so storing it in a Real attribute raises the error with "zoq::Integer".
        castError(value.type());
    }
}

}  // namespace

// ModelElement ----------------------------------------------------------------------------------

bool ModelElement::isValid() const noexcept {
    return !m_data.expired();
}

boost::uuids::uuid ModelElement::uuid() const {
    return requireValid(*this)->id;
}

meta::Class ModelElement::metaClass() const {
    return requireValid(*this)->metaClass;
}

Value ModelElement::getValue(meta::Property const& property) const {
    std::shared_ptr<ElementData> const data = requireValid(*this);
    PropertyData const* const attribute = requireAttribute(*data, property);
    for (auto const& [key, value] : data->values) {
        if (key == attribute) {
            return value;
        }
    }
    meta::Type type = property.type();
    // Yields an empty collection of the matching kind, so callers can loop over an unset attribute
    // without a cast error. With an upper bound of 0 or 1 the result is an empty single value
    // instead.
    if (attribute->upperBound > 1) {
        Value empty =
            type.isClass() ? Value(ReferenceCollection()) : Value(AbstractPrimitiveCollection());
        empty.m_type = std::move(type);
        return empty;
    }
    return Value::empty(std::move(type));
}

Value ModelElement::getValue(std::u16string_view attributeName) const {
    return getValue(requireAttribute(*requireValid(*this), attributeName));
}

// All checks run before the stored values change, so a rejected value leaves the previous one in
// place.
void ModelElement::setValue(meta::Property const& property, Value value) const {
    std::shared_ptr<ElementData> const data = requireValid(*this);
    PropertyData const* const attribute = requireAttribute(*data, property);
    meta::Type type = property.type();
    if (attribute->upperBound > 1) {
        if (type.isClass()) {
            // A value that holds no reference collection raises the cast error here, so a lone
            // element is refused and clearing the attribute takes an empty collection.
            for (ModelElement const& element : value.getReferenceCollection().elements()) {
                if (element.isValid() && !element.metaClass().conformsTo(type.asClass())) {
                    castError(element.metaClass());
                }
            }
        } else {
            for (Value const& item : value.getPrimitiveCollection().values()) {
                checkSingle(type, item);
            }
        }
        // A collection read back from the element has the attribute's type.
        value.m_type = std::move(type);
    } else {
        checkSingle(type, value);
    }

    // Replacing an existing entry keeps at most one per attribute, which getValue() relies on when
    // it returns the first match.
    auto const found =
        std::find_if(data->values.begin(), data->values.end(),
                     [attribute](auto const& entry) { return entry.first == attribute; });
    if (found != data->values.end()) {
        found->second = std::move(value);
    } else {
        data->values.emplace_back(attribute, std::move(value));
    }
}

void ModelElement::setValue(std::u16string_view attributeName, Value value) const {
    setValue(requireAttribute(*requireValid(*this), attributeName), std::move(value));
}

// Collections -----------------------------------------------------------------------------------

AbstractPrimitiveCollection::AbstractPrimitiveCollection() = default;
// A Value can hold this collection, which itself holds Values, so the members are defined here,
// where both types are complete.
AbstractPrimitiveCollection::AbstractPrimitiveCollection(std::vector<Value> values)
    : m_values(std::move(values)) {}
AbstractPrimitiveCollection::AbstractPrimitiveCollection(std::initializer_list<Value> values)
    : m_values(values) {}
AbstractPrimitiveCollection::AbstractPrimitiveCollection(AbstractPrimitiveCollection const&) =
    default;
AbstractPrimitiveCollection::AbstractPrimitiveCollection(AbstractPrimitiveCollection&&) noexcept =
    default;
AbstractPrimitiveCollection& AbstractPrimitiveCollection::operator=(
    AbstractPrimitiveCollection const&) = default;
AbstractPrimitiveCollection& AbstractPrimitiveCollection::operator=(
    AbstractPrimitiveCollection&&) noexcept = default;
AbstractPrimitiveCollection::~AbstractPrimitiveCollection() = default;

void AbstractPrimitiveCollection::add(Value value) {
    m_values.push_back(std::move(value));
}

// Value -----------------------------------------------------------------------------------------

Value::Value(std::u16string text)
    : m_type(standardType(Standard::String)), m_payload(std::move(text)) {}
Value::Value(char16_t const* text) : Value(std::u16string(text)) {}
Value::Value(std::string text)
    : m_type(standardType(Standard::StdString)), m_payload(std::move(text)) {}
// Without this overload a string literal would turn into a bool, as the built-in pointer
// conversion wins over the one to std::string. The text must not be null.
Value::Value(char const* text) : Value(std::string(text)) {}
Value::Value(boost::uuids::uuid const& id) : m_type(standardType(Standard::UUID)), m_payload(id) {}
Value::Value(bool flag) : m_type(standardType(Standard::Boolean)), m_payload(flag) {}
Value::Value(unsigned long number)
    : m_type(standardType(Standard::UInteger64)), m_payload(number) {}
Value::Value(int number) : m_type(standardType(Standard::Integer)), m_payload(number) {}
Value::Value(double number) : m_type(standardType(Standard::Real)), m_payload(number) {}
// The type has to be read before the element is moved into the payload; that order follows the
// member declarations in the class, not this list.
Value::Value(ModelElement element)
    : m_type(element.isValid() ? meta::Type(element.metaClass()) : meta::Type()),
      m_payload(std::move(element)) {}
// The payload is an int, as for Integer, so only the type tells them apart; a plain int is refused
// for an enumeration attribute.
Value::Value(meta::Enum const& type, int literalValue) : m_type(type), m_payload(literalValue) {}
// Collections start without a type and receive the attribute's type when setValue() stores them.
Value::Value(ReferenceCollection elements) : m_payload(std::move(elements)) {}
Value::Value(AbstractPrimitiveCollection values) : m_payload(std::move(values)) {}

Value Value::empty(meta::Type type) {
    Value value;
    value.m_type = std::move(type);
    return value;
}

// The reference points into this Value, so it must not outlive it; keep the result of getValue()
// in a variable before looping over its elements.
ReferenceCollection const& Value::getReferenceCollection() const {
    if (auto const* held = std::get_if<ReferenceCollection>(&m_payload)) {
        return *held;
    }
    raiseCastError();
}

AbstractPrimitiveCollection const& Value::getPrimitiveCollection() const {
    if (auto const* held = std::get_if<AbstractPrimitiveCollection>(&m_payload)) {
        return *held;
    }
    raiseCastError();
}

// Reports the type this Value carries, not the one asked for; for a Value without a type the
// reported name is empty text.
void Value::raiseCastError() const {
    castError(m_type);
}

}  // namespace zoq
