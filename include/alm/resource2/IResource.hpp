// Identified resources: a resource that is nothing but an identifier, and the text form of
// identifiers.
//
// An identifier is a set of named properties (std::map<std::string, std::u16string>, keys UTF-8)
// written as one UTF-16 text by encode() and read back by decode(). The text is compact JSON:
//
//     {}                        ->  null
//     {"b": u"2", "a": u"1"}    ->  {"a":"1","b":"2"}
//     {"k": u"say \"hi\"\n"}    ->  {"k":"say \"hi\"\n"}   (with the escapes as written)
//
// Members come in ascending byte order of their keys and nothing else is added, so equal maps
// always give identical texts; only the double quote, the backslash and the control characters
// below U+0020 are escaped (U+0008, U+0009, U+000A, U+000C, U+000D as `\b` `\t` `\n` `\f` `\r`,
// the others as `\u00xx`), every other character, non-ASCII included, is written as it is.
// decode(encode(m)) == m for every map with valid UTF-8 keys and valid UTF-16 values.
//
// IResource is an immutable value holding such an identifier, or the invalid marker
// "***INVALID***".
//
// Threading: no shared state; encode and decode may run on any number of threads at once.
//
//     alm::resource2::IResource model({{"kind", u"model"}, {"path", u"/data/a.slx"}});
//     model.getID();                                  // u"{\"kind\":\"model\",\"path\":...}"
//     auto properties = alm::resource2::decode(model.getID());   // the map again
//     alm::resource2::IResource none;                 // !none: the invalid marker
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "alm/Export.hpp"

namespace alm::resource2 {

/// Property map of an identifier: UTF-8 keys, UTF-16 values.
using PropertyMap = std::map<std::string, std::u16string>;

/// The text of an IResource that identifies nothing (13 code units).
inline constexpr std::u16string_view INVALID_RESOURCE_ID{u"***INVALID***"};

/// The encoded identifier of `properties`: "null" for an empty map, otherwise one compact JSON
/// object (see above). Throws nlohmann::json::type_error 316 when a key is not valid UTF-8 or a
/// value is not valid UTF-16 (a lone surrogate); nothing else.
ALM_API std::u16string encode(PropertyMap const& properties);

/// The property map read from `text`, which must be one JSON value, whitespace around it
/// allowed: an object gives one entry per member (a repeated key keeps its last value), an
/// array one entry per element keyed "0", "1", ..., null no entry and a lone string one entry
/// with the empty key. Throws, and returns nothing partial:
/// - nlohmann::json::parse_error (or its out_of_range 406 for a number beyond double) when the
///   text is not a single JSON value; a lone surrogate in the text is such an error;
/// - nlohmann::json::type_error 302 ("type must be string, but is number", ... naming the JSON
///   type) when a value taken is not a string, or the text is a lone number or boolean.
ALM_API PropertyMap decode(std::u16string const& text);

/// A resource that is nothing but its encoded identifier, or the invalid marker.
class ALM_API IResource {
  public:
    /// The invalid marker.
    IResource();

    // The constructors from an id and from a property map are conversions: an identifier text
    // or a property map can stand wherever a resource is wanted (`IResource r = id;`).

    /// A copy of `id`, unchecked.
    IResource(std::u16string const& id);  // NOLINT(google-explicit-constructor)
    /// Takes `id` over, unchecked.
    IResource(std::u16string&& id) noexcept;  // NOLINT(google-explicit-constructor)

    /// The encoded identifier of `properties`; throws like encode().
    IResource(PropertyMap const& properties);  // NOLINT(google-explicit-constructor)

    /// The encoded identifier, or "***INVALID***".
    std::u16string const& getID() const noexcept { return m_id; }

    /// Whether the id differs from "***INVALID***" (code unit by code unit); the empty id is valid.
    bool valid() const noexcept { return m_id != INVALID_RESOURCE_ID; }

    /// valid(). Not explicit: a resource reads as its validity wherever a bool is wanted.
    operator bool() const noexcept { return valid(); }  // NOLINT(google-explicit-constructor)
    /// !valid().
    bool operator!() const noexcept { return !valid(); }

    /// Same id.
    friend bool operator==(IResource const&, IResource const&) = default;

  private:
    std::u16string m_id;
};

}  // namespace alm::resource2
