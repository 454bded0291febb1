// Storage behind the meta model handles. A package owns its types, a type owns its attributes;
// definitions refer to each other by plain pointers, and a handle is a shared_ptr that aliases
// its package's ownership, so that a class may refer to itself or to its neighbours without a
// reference cycle.
#pragma once

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "alm/zoq/Meta.hpp"

namespace zoq::meta::detail {

enum class TypeKind { Primitive, Class, Enum };

struct PropertyData {
    std::u16string name;
    TypeData* type = nullptr;
    TypeData* owner = nullptr;
    std::uint32_t upperBound = 1;
    PropertyData* qualifiedBy = nullptr;
    bool omit = false;
    bool retain = false;
    bool uniqueKey = false;
};

struct TypeData {
    TypeKind kind = TypeKind::Primitive;
    std::u16string name;
    PackageData* package = nullptr;
    TypeData* superClass = nullptr;
    // Deques keep the addresses of their entries when they grow.
    std::deque<PropertyData> attributes;
    std::vector<EnumLiteral> literals;
};

struct PackageData : std::enable_shared_from_this<PackageData> {
    std::u16string name;
    std::deque<TypeData> types;
    // Packages whose definitions this one refers to, kept alive as long as this one lives.
    std::vector<std::shared_ptr<PackageData>> dependencies;

    void dependOn(PackageData* other) {
        if (other == this) {
            return;
        }
        auto const found = std::find_if(dependencies.begin(), dependencies.end(),
                                        [other](auto const& p) { return p.get() == other; });
        if (found == dependencies.end()) {
            dependencies.push_back(other->shared_from_this());
        }
    }
};

struct Access {
    template <typename Handle>
    static Handle make(TypeData* data) {
        Handle handle;
        if (data != nullptr) {
            handle.m_data = std::shared_ptr<TypeData>(data->package->shared_from_this(), data);
        }
        return handle;
    }

    static Property property(PropertyData* data) {
        Property handle;
        if (data != nullptr) {
            handle.m_data =
                std::shared_ptr<PropertyData>(data->owner->package->shared_from_this(), data);
        }
        return handle;
    }

    static Package package(std::shared_ptr<PackageData> data) {
        Package handle;
        handle.m_data = std::move(data);
        return handle;
    }

    static TypeData* data(Type const& type) noexcept { return type.m_data.get(); }
    static PropertyData* data(Property const& property) noexcept { return property.m_data.get(); }
    static PackageData* data(Package const& package) noexcept { return package.m_data.get(); }
};

}  // namespace zoq::meta::detail

namespace zoq::meta::detail {

/// The standard primitive types of the registry.
enum class Standard { String, UUID, Boolean, StdString, UInteger64, Integer, Real, Count };

/// The standard type of one kind (a handle to a definition that lives as long as the process).
Type const& standardType(Standard kind) noexcept;

}  // namespace zoq::meta::detail
