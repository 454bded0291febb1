#include "alm/ModelSerialization.hpp"

#include <boost/uuid/uuid_io.hpp>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "ModelSerializationDetail.hpp"
#include "alm/platform/Unicode.hpp"

namespace alm {

using nlohmann::json;
using platform::utf16ToUtf8;

std::unordered_map<std::u16string, std::unordered_set<std::u16string>> EXCLUDED_PROPERTIES{
    {u"Results", {u"ArtifactReference"}},
};

ModelSerializationError::ModelSerializationError(std::string reason)
    : MessageIdException(model::CannotSerialize(std::move(reason))) {}

ModelSerializationError::ModelSerializationError(char const* reason)
    : ModelSerializationError(std::string(reason)) {}

ModelSerializationError::~ModelSerializationError() = default;

std::unique_ptr<platform::UserFacingException> ModelSerializationError::clone() const {
    return std::make_unique<ModelSerializationError>(*this);
}

void ModelSerializationError::rethrow() const {
    throw ModelSerializationError(*this);
}

char const* ModelSerializationError::what() const noexcept {
    // The reason is the identifier's one argument, set by the constructors.
    auto const& arguments = messageId().arguments;
    if (auto const* reason =
            arguments.empty() ? nullptr : std::get_if<std::string>(&arguments[0])) {
        return reason->c_str();
    }
    return identifier().c_str();
}

namespace {

// The standard primitive types, looked up once; the registry's types live as long as the process.
struct StandardTypes {
    zoq::meta::Type string = zoq::meta::TypeRegistry::find(u"String");
    zoq::meta::Type uuid = zoq::meta::TypeRegistry::find(u"UUID");
    zoq::meta::Type boolean = zoq::meta::TypeRegistry::find(u"Boolean");
    zoq::meta::Type stdString = zoq::meta::TypeRegistry::find(u"StdString");
    zoq::meta::Type uinteger64 = zoq::meta::TypeRegistry::find(u"UInteger64");
    zoq::meta::Type integer = zoq::meta::TypeRegistry::find(u"Integer");
    zoq::meta::Type real = zoq::meta::TypeRegistry::find(u"Real");
};

StandardTypes const& standardTypes() {
    // Never destroyed: a component may serialize from a static destructor or an atexit handler,
    // after a function-local static built on first use would already be gone.
    static auto const* const types = new StandardTypes;
    return *types;
}

// boost::uuids::to_string writes the 16 bytes in storage order, lower-case, in 8-4-4-4-12 groups.
std::string uuidText(boost::uuids::uuid const& id) {
    return boost::uuids::to_string(id);
}

// The elements being serialized on this thread form a list from the innermost to the outermost,
// one entry in each customSerializeObject frame. The serializer follows every class-typed
// attribute, so data whose elements refer back to one of their containers would recurse without
// end; the list turns that into an error, and its length bounds the nesting (and with it the
// stack) for deep but acyclic data.
//
// The entries live on the stack and the thread keeps only a plain pointer to the innermost one:
// it has no destructor, so serialization works at any point of the thread's or the process's
// end (a container in thread-local storage is destroyed before static destructors and atexit
// handlers run, and before the thread-local objects built ahead of it).
class PathEntry;
thread_local PathEntry const* t_innermost = nullptr;

class PathEntry {
  public:
    explicit PathEntry(zoq::ModelElement const& element)
        : m_element(element),
          m_outer(t_innermost),
          m_depth(m_outer == nullptr ? 1 : m_outer->m_depth + 1) {
        for (PathEntry const* entry = m_outer; entry != nullptr; entry = entry->m_outer) {
            if (entry->m_element == element) {
                throw ModelSerializationError(
                    "cannot serialize model element " + uuidText(element.uuid()) + " of class " +
                    utf16ToUtf8(element.metaClass().getQualifiedName()) +
                    ": it refers back to itself through its class-typed attributes");
            }
        }
        if (m_depth > MAX_SERIALIZATION_DEPTH) {
            throw ModelSerializationError("cannot serialize model element " +
                                          uuidText(element.uuid()) +
                                          ": elements nest deeper than " +
                                          std::to_string(MAX_SERIALIZATION_DEPTH) + " levels");
        }
        t_innermost = this;
    }
    PathEntry(PathEntry const&) = delete;
    PathEntry& operator=(PathEntry const&) = delete;
    ~PathEntry() { t_innermost = m_outer; }

  private:
    zoq::ModelElement const& m_element;  // the caller's, alive for the whole frame
    PathEntry const* const m_outer;
    std::size_t const m_depth;
};

// The text that keys an element in a qualified collection, or nothing for a qualifier type that
// forms no key.
bool qualifierKey(zoq::meta::Type const& type, zoq::Value const& value, std::string& key) {
    StandardTypes const& types = standardTypes();
    if (type == types.string) {
        key = utf16ToUtf8(value.getValue<std::u16string>());
    } else if (type == types.uuid) {
        key = uuidText(value.getValue<boost::uuids::uuid>());
    } else if (type == types.stdString) {
        key = value.getValue<std::string>();
    } else {
        return false;
    }
    return true;
}

}  // namespace

namespace detail {

json serializeValue(zoq::meta::Type const& type, zoq::Value const& value) {
    StandardTypes const& types = standardTypes();
    if (type == types.string) {
        return utf16ToUtf8(value.getValue<std::u16string>());
    }
    if (type == types.uuid) {
        return uuidText(value.getValue<boost::uuids::uuid>());
    }
    if (type == types.boolean) {
        return value.getValue<bool>();
    }
    if (type == types.stdString) {
        return value.getValue<std::string>();
    }
    if (type == types.uinteger64) {
        return value.getValue<unsigned long>();
    }
    if (type == types.integer) {
        return value.getValue<int>();
    }
    if (type == types.real) {
        return value.getValue<double>();
    }
    if (type.isClass()) {
        return customSerializeObject(value.getValue<zoq::ModelElement>());
    }
    if (type.isEnum()) {
        int const number = value.getValue<int>();
        std::optional<zoq::meta::EnumLiteral> const literal = type.asEnum().getLiteral(number);
        if (!literal) {
            // A number that names no literal (say, stored by a newer version of the meta model)
            // is kept as its decimal text rather than dropped or turned into an error, and the
            // result stays a string like every enumeration value.
            return std::to_string(number);
        }
        return utf16ToUtf8(literal->literal() ? *literal->literal() : literal->name());
    }
    return nullptr;
}

json serializeElementList(zoq::meta::Property const& /*property*/, zoq::Value const& value) {
    json result = json::array();
    for (zoq::ModelElement const& element : value.getReferenceCollection().elements()) {
        result.push_back(customSerializeObject(element));
    }
    return result;
}

json serializeQualifiedElements(zoq::meta::Property const& property, zoq::Value const& value) {
    json result = json::object();
    zoq::meta::Property const qualifier = property.getQualifiedBy();
    zoq::meta::Type const qualifierType = qualifier.type();
    zoq::meta::Class const qualifierClass = qualifier.owner();
    bool const uniqueKey = property.uniqueKeyFlag();
    std::string key;
    for (zoq::ModelElement const& element : value.getReferenceCollection().elements()) {
        // An element that is gone, or whose class lacks the qualifier, has no key to go under.
        if (!element.isValid() || !element.metaClass().conformsTo(qualifierClass)) {
            continue;
        }
        if (!qualifierKey(qualifierType, element.getValue(qualifier), key)) {
            continue;
        }
        if (uniqueKey) {
            result[key] = customSerializeObject(element);
        } else {
            json& entries = result[key];
            if (!entries.is_array()) {
                entries = json::array();
            }
            entries.push_back(customSerializeObject(element));
        }
    }
    return result;
}

}  // namespace detail

json customSerializeObject(zoq::ModelElement const& element) {
    if (element.isEmpty() || !element.isValid()) {
        return nullptr;
    }
    PathEntry const entry(element);

    json result = json::object();
    result["Uuid"] = uuidText(element.uuid());

    zoq::meta::Class const metaClass = element.metaClass();
    auto const excluded = EXCLUDED_PROPERTIES.find(metaClass.name());
    for (zoq::meta::Property const& attribute : metaClass.getOwnedAttributes()) {
        if (attribute.omitFlag() && !attribute.retainFlag()) {
            continue;
        }
        std::u16string const name = attribute.name();
        if (excluded != EXCLUDED_PROPERTIES.end() && excluded->second.contains(name)) {
            continue;
        }
        result[utf16ToUtf8(name)] = customSerializeProperty(attribute, element.getValue(attribute));
    }
    return result;
}

json customSerializeProperty(zoq::meta::Property const& property, zoq::Value const& value) {
    zoq::meta::Type const type = property.type();
    if (property.upperBound() <= 1) {
        return detail::serializeValue(type, value);
    }
    if (type.isClass()) {
        return property.hasQualifiedBy() ? detail::serializeQualifiedElements(property, value)
                                         : detail::serializeElementList(property, value);
    }
    json result = json::array();
    for (zoq::Value const& item : value.getPrimitiveCollection().values()) {
        result.push_back(detail::serializeValue(type, item));
    }
    return result;
}

}  // namespace alm
