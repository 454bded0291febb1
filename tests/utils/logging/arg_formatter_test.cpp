/*
 * Checks how ArgFormatter expands brace placeholders from positional and named arguments. Most
 * tests start from the same small set of arguments, expand templates and compare the whole
 * resulting text, so a stray or missing brace fails as well as a wrong value. The cases also pin
 * when a key counts as a position and when as a name, that an absent argument expands to nothing,
 * and that clearing leaves nothing behind for later use.
 */
#include "alm/utils/ArgFormatter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace {

using alm::utils::ArgFormatter;

// Indexed a, b and user = ann throughout.
ArgFormatter sampleFormatter() {
    ArgFormatter formatter;
    formatter.addIndexedArgument("a");
    formatter.addIndexedArgument("b");
    formatter.addNamedArgument("user", "ann");
    return formatter;
}

struct Case {
    char const* format;
    char const* expected;
};

// A closed placeholder without a matching argument vanishes, while an unclosed one stays as text:
// "{2}" gives nothing, but "abc{user{0}" comes back whole, its inner "{0}" unexpanded. Nested
// braces belong to the key, so "{a{b}c}" is one unknown name. Doubled braces collapse to single
// ones, and "{{{0}}}" gives "{{0}}", not "{a}".
TEST(ArgFormatter, TemplateGrammar) {
    Case const cases[] = {
        {"x{0}y{1}z", "xaybz"},
        {"{2}", ""},
        {"{-1}", ""},
        {"{-0}", "a"},
        {"{+1}", "b"},
        {"{user}", "ann"},
        {"{User}", ""},
        {"{ 1}", "b"},
        {"{\t\n1}", "b"},
        {"{1x}", "b"},
        {"{- 1}", ""},  // a sign must be followed by digits: a name, and none such
        {"{}", "{}"},
        {"a{}{0}", "a{}a"},
        {"{{user}}", "{user}"},
        {"{{{0}}}", "{{0}}"},
        {"{{}}", "{}"},
        {"{a{b}c}", ""},
        {"{user}b}", "annb}"},
        {"}x", "}x"},
        {"abc{user", "abc{user"},
        {"abc{user{0}", "abc{user{0}"},
        {"", ""},
        {"no placeholders", "no placeholders"},
        {"{9223372036854775807}", ""},
        {"{-9223372036854775808}", ""},
        {"{0}{0}{user}{user}", "aaannann"},
    };
    ArgFormatter const formatter = sampleFormatter();
    for (Case const& c : cases) {
        EXPECT_EQ(formatter.formatString(c.format), c.expected) << "template: " << c.format;
        // Parsed once, the template expands the same.
        std::string parsed = "<";
        // The "<" already in the string shows that this overload appends too.
        formatter.formatTo(parsed, ArgFormatter::Template(c.format));
        EXPECT_EQ(parsed, std::string("<") + c.expected) << "parsed template: " << c.format;
    }
}

TEST(ArgFormatter, KeysOutsideTheNumberRangeAreNames) {
    // The limits are those of a signed 64-bit integer. 9223372036854775807 still reads as a
    // position, which is why TemplateGrammar expects nothing for it; these two keys lie beyond the
    // range and are looked up by name instead.
    ArgFormatter formatter = sampleFormatter();
    formatter.addNamedArgument("99999999999999999999", "twenty nines");
    formatter.addNamedArgument("-9223372036854775809", "below");
    formatter.addNamedArgument("1x", "never seen");  // reads as position 1
    EXPECT_EQ(formatter.formatString("{99999999999999999999}"), "twenty nines");
    EXPECT_EQ(formatter.formatString("{-9223372036854775809}"), "below");
    EXPECT_EQ(formatter.formatString("{1x}"), "b");
}

TEST(ArgFormatter, NamesAreReplacedAndClearRemovesEverything) {
    ArgFormatter formatter = sampleFormatter();
    // Adding a name that exists overwrites its value, just as setting it does.
    formatter.addNamedArgument("user", "bob");
    formatter.setNamedArgument("host", "h1");
    formatter.setNamedArgument("host", "h2");
    EXPECT_EQ(formatter.formatString("{user}@{host} {0}"), "bob@h2 a");
    EXPECT_EQ(formatter.formatString("{user}"), "bob");  // formatting changes nothing

    formatter.clear();
    EXPECT_EQ(formatter.formatString("[{0}{user}{host}]"), "[]");
    EXPECT_EQ(formatter.findNamedArgument("user"), nullptr);

    // Storage kept from before the clear holds no stale values.
    formatter.addNamedArgument("host", "h3");
    // Positions restart at 0 after a clear: "c" answers to {0}, while {1} and {user} expand to
    // nothing instead of the earlier "b" and "bob".
    formatter.addIndexedArgument("c");
    EXPECT_EQ(formatter.formatString("{user}{host}{0}{1}"), "h3c");
}

TEST(ArgFormatter, ArgumentsAreHeldInThePublicMapAndVector) {
    using NamedMap = std::unordered_map<std::string, std::string>;
    using Indexed = std::vector<std::string>;
    ArgFormatter formatter;
    // Compared at compile time, so changing either member's type stops the build.
    static_assert(std::is_same_v<decltype(formatter.namedArguments), NamedMap>);
    static_assert(std::is_same_v<decltype(formatter.indexedArguments), Indexed>);
    EXPECT_TRUE(formatter.namedArguments.empty());
    EXPECT_TRUE(formatter.indexedArguments.empty());

    formatter.addNamedArgument("user", "ann");
    formatter.addNamedArgument("user", "bob");
    formatter.addIndexedArgument("a");
    EXPECT_EQ(formatter.namedArguments, (NamedMap{{"user", "bob"}}));
    EXPECT_EQ(formatter.indexedArguments, Indexed{"a"});

    // Filled directly, the members are what formatting reads.
    formatter.namedArguments["host"] = "h";
    // Becomes position 1, after the "a" added through the method, hence "ab" at the end.
    formatter.indexedArguments.emplace_back("b");
    EXPECT_EQ(formatter.formatString("{user}@{host} {0}{1}"), "bob@h ab");

    formatter.clear();
    EXPECT_TRUE(formatter.namedArguments.empty());
    EXPECT_TRUE(formatter.indexedArguments.empty());
}

TEST(ArgFormatter, FormatToAppends) {
    ArgFormatter const formatter = sampleFormatter();
    std::string out = "> ";
    formatter.formatTo(out, "{user}:{1}");
    EXPECT_EQ(out, "> ann:b");
}

}  // namespace
