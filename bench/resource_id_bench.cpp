// Resource identifiers: alm::resource2::encode/decode of a 5-entry property map beside what a
// user would write with nlohmann-json: build a json object, dump it, and parse it back, with the
// same UTF-8/UTF-16 conversions on both sides.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "BenchSupport.hpp"
#include "alm/platform/Unicode.hpp"
#include "alm/resource2/IResource.hpp"

namespace {

using alm::resource2::PropertyMap;

// A typical identifier: short ASCII values, a path with a non-ASCII letter and a quote to escape.
PropertyMap const& properties() {
    static PropertyMap const map{
        {"kind", u"model"},
        {"path", u"/data/projects/\u00D6lmotor/controller.slx"},
        {"project", u"Engine \"E7\" controls"},
        {"revision", u"1042"},
        {"user", u"j\u00F6rg"},
    };
    return map;
}

std::u16string peerEncode(PropertyMap const& map) {
    nlohmann::json value;
    for (auto const& [key, text] : map) {
        value[key] = platform::utf16ToUtf8(text);
    }
    return platform::utf8ToUtf16(value.dump());
}

PropertyMap peerDecode(std::u16string const& text) {
    nlohmann::json const value = nlohmann::json::parse(platform::utf16ToUtf8(text));
    PropertyMap map;
    for (auto const& [key, item] : value.items()) {
        map.emplace(key, platform::utf8ToUtf16(item.get_ref<std::string const&>()));
    }
    return map;
}

template <bool Ours>
void encodeMap(benchmark::State& state) {
    PropertyMap const& map = properties();
    for (auto _ : state) {
        std::u16string text;
        if constexpr (Ours) {
            text = alm::resource2::encode(map);
        } else {
            text = peerEncode(map);
        }
        benchmark::DoNotOptimize(text);
    }
}

template <bool Ours>
void decodeMap(benchmark::State& state) {
    std::u16string const text = alm::resource2::encode(properties());
    if (peerEncode(properties()) != text || peerDecode(text) != properties()) {
        state.SkipWithError("the peer does not give the same text and map");
        return;
    }
    for (auto _ : state) {
        PropertyMap map;
        if constexpr (Ours) {
            map = alm::resource2::decode(text);
        } else {
            map = peerDecode(text);
        }
        benchmark::DoNotOptimize(map);
    }
}

ALM_BENCH_TARGET("resource id encode, 5 entries", 1.3);
ALM_BENCH_TARGET("resource id decode, 5 entries", 1.3);

BENCHMARK(encodeMap<true>)->Name("resource id encode, 5 entries:ours");
BENCHMARK(encodeMap<false>)->Name("resource id encode, 5 entries:peer");
BENCHMARK(decodeMap<true>)->Name("resource id decode, 5 entries:ours");
BENCHMARK(decodeMap<false>)->Name("resource id decode, 5 entries:peer");

}  // namespace
