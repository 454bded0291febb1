/*
 * Checks the conversion between property maps and their JSON id text by comparing encode and
 * decode with a plain implementation that goes through JSON documents. Tables fix the expected
 * texts, maps and errors for chosen cases; after them, seeded generators feed both implementations
 * with valid maps, arbitrary bytes, damaged texts and shuffled tokens. Each call is turned into
 * one string holding either its result or the error's kind and message, so agreement covers
 * failures as well as successes. Map keys are UTF-8, while values and the id text are UTF-16.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "alm/platform/Unicode.hpp"
#include "alm/resource2/IResource.hpp"

namespace {

using alm::resource2::decode;
using alm::resource2::encode;
using alm::resource2::PropertyMap;
using json = nlohmann::json;

// The encoding and decoding spelled out with JSON documents; encode and decode must give the same
// texts, maps and errors. The document is parsed from the UTF-8 form of the text, in which every
// character arrives as it is (see NoncharactersSurviveAndLoneSurrogatesAreParseErrors).
std::u16string encodeWithDocument(PropertyMap const& properties) {
    // A default JSON value is null and becomes an object with the first member written to it. An
    // empty map therefore encodes as null and not as {}.
    json value;
    for (auto const& [key, text] : properties) {
        value[key] = platform::utf16ToUtf8(text);
    }
    // dump() throws a type_error if a key or value is not valid UTF-8, so bad text is reported
    // here and not when it is stored.
    return platform::utf8ToUtf16(value.dump());
}

// Accepts four shapes: an object gives its members, an array gives its elements under their
// indexes, null gives an empty map, and anything else gives one entry with an empty key. Each
// value must be a string, or get() throws a type_error.
PropertyMap decodeWithDocument(std::u16string const& text) {
    json const value = json::parse(platform::utf16ToUtf8(text));
    PropertyMap properties;
    if (value.is_object()) {
        // The parsed object is walked in key order, so with several non-string members the
        // smallest key decides the error, not the first one in the text.
        for (auto const& [key, item] : value.items()) {
            properties[key] = platform::utf8ToUtf16(item.get<std::string>());
        }
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            properties[std::to_string(i)] = platform::utf8ToUtf16(value[i].get<std::string>());
        }
    } else if (!value.is_null()) {
        // Numbers and booleans also get here; get() refuses them with the same type_error as a
        // non-string member.
        properties[""] = platform::utf8ToUtf16(value.get<std::string>());
    }
    return properties;
}

// Makes any text readable in a failure message: printable ASCII stays and every other code unit
// becomes its hex value. U+00E9 shows as <00E9> and U+1F600 as its two surrogates, <D83D><DE00>.
std::string show(std::u16string const& text) {
    std::string out;
    for (char16_t const c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            // Six characters and the closing NUL need 7 bytes, since a 16-bit unit takes at most
            // four hex digits.
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "<%04X>", static_cast<unsigned>(c));
            out += buffer;
        }
    }
    return out;
}

std::string show(PropertyMap const& properties) {
    std::string out = "{";
    for (auto const& [key, value] : properties) {
        out += show(platform::utf8ToUtf16(key)) + "=" + show(value) + ";";
    }
    return out + "}";
}

/// What a call gave: its result, or the kind and text of the JSON library's error.
template <class Result>
std::string outcome(std::function<Result()> const& call) {
    // The message belongs to the outcome, so two calls agree only if their errors match in
    // position and wording too. Any other exception type passes through and fails the test.
    // Callers name Result explicitly because it can't be deduced from a lambda.
    try {
        return "ok " + show(call());
    } catch (json::parse_error const& e) {
        return std::string("parse_error ") + e.what();
    } catch (json::type_error const& e) {
        return std::string("type_error ") + e.what();
    } catch (json::out_of_range const& e) {
        return std::string("out_of_range ") + e.what();
    }
}

TEST(IdEncoding, EncodeTable) {
    struct Row {
        PropertyMap properties;
        std::u16string text;
    };
    std::vector<Row> const table = {
        {{}, u"null"},
        {{{"b", u"2"}, {"a", u"1"}}, u"{\"a\":\"1\",\"b\":\"2\"}"},
        {{{"", u""}}, u"{\"\":\"\"}"},
        {{{"k", u"say \"hi\"\n\u0001\u00e9"}}, u"{\"k\":\"say \\\"hi\\\"\\n\\u0001\u00e9\"}"},
        {{{"k", u"\b\t\n\f\r"}}, u"{\"k\":\"\\b\\t\\n\\f\\r\"}"},
        {{{"k", std::u16string(u"\0\u000b\u001f\u001e", 4)}},
         u"{\"k\":\"\\u0000\\u000b\\u001f\\u001e\"}"},
        {{{"k", u"\\/ \u007f\u0080\u20ac\U0001F600\uFFFF"}},
         u"{\"k\":\"\\\\/ \u007f\u0080\u20ac\U0001F600\uFFFF\"}"},
        {{{"q\"\\\n\x01", u"v"}}, u"{\"q\\\"\\\\\\n\\u0001\":\"v\"}"},
        // Keys in byte order: upper case, lower case, then non-ASCII; a prefix first.
        {{{"\xC3\xA4", u"3"}, {"a", u"2"}, {"B", u"1"}, {"aa", u"4"}},
         u"{\"B\":\"1\",\"a\":\"2\",\"aa\":\"4\",\"\u00e4\":\"3\"}"},
        {{{"\xF0\x9F\x98\x80", u"\u00e4"}}, u"{\"\U0001F600\":\"\u00e4\"}"},
    };
    for (auto const& row : table) {
        EXPECT_EQ(encode(row.properties), row.text) << show(row.properties);
        // Runs the document version on the same row, which shows that the expected text is the
        // library's and not merely encode's.
        EXPECT_EQ(encodeWithDocument(row.properties), row.text) << show(row.properties);
        // Each text must also lead back to the map it came from, so a row tests both directions.
        EXPECT_EQ(decode(row.text), row.properties) << show(row.text);
    }
}

TEST(IdEncoding, EncodeRejectsTextThatIsNotValidUnicode) {
    // Invalid bytes in keys and unpaired surrogates in values. Two rows put a valid member before
    // the bad one: the call must fail as a whole and not return the part already written. In the
    // last row the first high surrogate is alone, although a proper pair follows it.
    std::vector<PropertyMap> const table = {
        {{"\xFF", u"v"}},
        {{"ok", u"v"}, {"\xC3", u"v"}},  // truncated sequence
        {{"\xC0\xAF", u"v"}},            // overlong form
        {{"\xED\xA0\x80", u"v"}},        // encoded surrogate
        {{"\xF4\x90\x80\x80", u"v"}},    // above U+10FFFF
        {{"k", u"\xD800"}},              // high surrogate at the end
        {{"k", u"\xD800x"}},             // high surrogate before a non-surrogate
        {{"k", u"a\xDC00"}},             // low surrogate alone
        {{"a", u"fine"}, {"k", u"\xDBFF\xDBFF\xDC00"}},
    };
    for (auto const& properties : table) {
        try {
            encode(properties);
            // Reached only when encode returned, which means that it let invalid text through.
            ADD_FAILURE() << "accepted " << show(properties);
        } catch (json::type_error const& e) {
            // 316 is the JSON library's id for invalid UTF-8. The comparison below then also
            // covers the message, including what it says about the position and the byte.
            EXPECT_EQ(e.id, 316) << show(properties);
            EXPECT_EQ(outcome<std::u16string>([&] { return encode(properties); }),
                      outcome<std::u16string>([&] { return encodeWithDocument(properties); }));
        }
    }
}

TEST(IdEncoding, DecodeTable) {
    struct Row {
        std::u16string text;
        PropertyMap properties;
    };
    std::vector<Row> const table = {
        {u"null", {}},
        {u" \t\r\n null \n", {}},
        {u"{}", {}},
        {u"[]", {}},
        {u"{ \"b\" : \"2\" , \"a\" : \"1\" }", {{"a", u"1"}, {"b", u"2"}}},
        {u"[\"x\", \"y\"]", {{"0", u"x"}, {"1", u"y"}}},
        {u"\"alone\"", {{"", u"alone"}}},
        {u"{\"k\":\"first\",\"j\":\"x\",\"k\":\"last\"}", {{"j", u"x"}, {"k", u"last"}}},
        {u"{\"k\":1,\"k\":\"string wins\"}", {{"k", u"string wins"}}},
        {u"{\"k\":{\"deep\":[1]},\"k\":\"later\"}", {{"k", u"later"}}},
        {u"{\"e\":\"\\u00e9\\ud83d\\ude00\\/\\\"\"}", {{"e", u"\u00e9\U0001F600/\""}}},
        {u"{\"\u00e4\":\"\u20ac\"}", {{"\xC3\xA4", u"\u20ac"}}},
    };
    for (auto const& row : table) {
        EXPECT_EQ(decode(row.text), row.properties) << show(row.text);
        EXPECT_EQ(decodeWithDocument(row.text), row.properties) << show(row.text);
    }

    // Array keys are decimal indexes, "10" included (it sorts before "2").
    std::u16string text = u"[";
    PropertyMap expected;
    for (int i = 0; i <= 10; ++i) {
        // The comma goes before each element but the first, and each element's text equals its own
        // index. A wrong key would therefore show up as a mismatch.
        text += (i ? u",\"" : u"\"") + platform::utf8ToUtf16(std::to_string(i)) + u"\"";
        expected[std::to_string(i)] = platform::utf8ToUtf16(std::to_string(i));
    }
    // The closing bracket is added only here, so the loop never has to know which element is the
    // last.
    EXPECT_EQ(decode(text + u"]"), expected);
}

TEST(IdEncoding, DecodeErrorsAreTheJsonLibrarys) {
    struct Row {
        std::u16string text;
        std::string expected;  // start of the outcome
    };
    // Common start of the library's message for a value that is not a string; each row adds the
    // name of the type that was found.
    std::string const notAString =
        "type_error [json.exception.type_error.302] type must be string, but is ";
    // Syntax is judged over the whole text before types are, so {"a":1, reports a parse error and
    // not the number. 1e999 is too large for a double and fails as out_of_range, while
    // 18446744073709551615 still fits an unsigned 64-bit integer and fails only for not being a
    // string. A repeated key is judged by its last value.
    std::vector<Row> const table = {
        {u"", "parse_error [json.exception.parse_error.101]"},
        {u"{", "parse_error "},
        {u"nul", "parse_error "},
        {u"{} x", "parse_error "},
        {u"\"a\" \"b\"", "parse_error "},
        {u"{\"a\":\"x\",}", "parse_error "},
        {u"{'a':\"x\"}", "parse_error "},
        {u"{\"a\":1,", "parse_error "},  // the syntax error wins over the number
        {u"[1, }", "parse_error "},
        {u"{\"k\":\"\\a\"}", "parse_error "},
        {u"{\"k\":\"\\u12\"}", "parse_error "},
        {u"{\"k\":\"\\uZZZZ\"}", "parse_error "},
        {u"{\"k\":\"\\udc00\\udc00\"}", "parse_error "},  // escaped lone surrogates
        {u"{\"k\":\"\\ud800\\ud800\"}", "parse_error "},
        {u"{\"k\":\"\\ud800\\u0041\"}", "parse_error "},
        {u"{\"k\\ud800\":\"v\"}", "parse_error "},
        {u"{\"k\":\"tab\there\"}", "parse_error "},  // raw control character
        {u"{\"a\":1e999}", "out_of_range [json.exception.out_of_range.406]"},
        {u"{\"a\":1}", notAString + "number"},
        {u"{\"a\":-1.5}", notAString + "number"},
        {u"{\"a\":true}", notAString + "boolean"},
        {u"{\"a\":null}", notAString + "null"},
        {u"{\"a\":{}}", notAString + "object"},
        {u"{\"a\":[\"x\"]}", notAString + "array"},
        {u"[\"x\",18446744073709551615]", notAString + "number"},
        {u"[\"x\",null,{}]", notAString + "null"},
        {u"1", notAString + "number"},
        {u" false ", notAString + "boolean"},
        // In key order, as a walk over the parsed object meets them.
        {u"{\"b\":1,\"a\":true}", notAString + "boolean"},
        {u"{\"k\":\"x\",\"k\":[]}", notAString + "array"},
    };
    for (auto const& row : table) {
        std::string const got = outcome<PropertyMap>([&] { return decode(row.text); });
        // With 0 as the start, rfind can match only at the beginning, which makes this a prefix
        // test.
        EXPECT_EQ(got.rfind(row.expected, 0), 0U) << show(row.text) << " gave " << got;
        // The table gives only the start of each message; this comparison holds decode to the rest
        // of it.
        EXPECT_EQ(got, outcome<PropertyMap>([&] { return decodeWithDocument(row.text); }))
            << show(row.text);
    }
}

TEST(IdEncoding, TextAfterAnEmbeddedNulIsNotIgnored) {
    using namespace std::string_literals;
    // Between tokens a raw U+0000 is as invalid as U+0001: the error is the one the JSON library
    // gives for U+0001 there.
    for (std::u16string const& text : {u"\"a\"\0garbage"s, u"{\"a\":\"1\"}\0{\"b\":\"2\"}"s,
                                       u"{\"a\":\"1\"\0}"s, u"\0"s, u"null\0"s}) {
        // Same length as the original, so the position named in the error is the same for both
        // texts. The s suffix on the literals keeps what follows the NUL, which a plain pointer
        // would lose.
        std::u16string soh = text;
        std::replace(soh.begin(), soh.end(), u'\0', u'\x01');
        // decode gets the text with the NUL, while the document version gets the one with U+0001.
        std::string const got = outcome<PropertyMap>([&] { return decode(text); });
        EXPECT_EQ(got.rfind("parse_error ", 0), 0U) << show(text) << " gave " << got;
        EXPECT_EQ(got, outcome<PropertyMap>([&] { return decodeWithDocument(soh); })) << show(text);
    }
    // Inside a string the library itself reports the NUL.
    std::u16string const inString = u"{\"a\":\"x\0y\"}"s;
    std::string const got = outcome<PropertyMap>([&] { return decode(inString); });
    // Here both sides get the same text, because no replacement is needed inside a string.
    EXPECT_EQ(got, outcome<PropertyMap>([&] { return decodeWithDocument(inString); }));
    EXPECT_NE(got.find("U+0000"), std::string::npos) << got;
}

TEST(IdEncoding, NoncharactersSurviveAndLoneSurrogatesAreParseErrors) {
    // The JSON library's own UTF-16 reader turns U+FFFF into U+FFFD and joins a lone surrogate
    // with the next code unit ("\xD800" + "b" became U+10062, "\xD800" + '"' swallowed the
    // closing quote).
    EXPECT_EQ(decode(u"{\"k\uFFFF\":\"\uFFFF\uFFFE\"}"),
              (PropertyMap{{"k\xEF\xBF\xBF", u"\uFFFF\uFFFE"}}));
    // Surrogates without a partner inside a value, inside a key and outside any string. The first
    // literal is split because the b after \xD800 would otherwise be read as one more hex digit of
    // the escape.
    std::vector<std::u16string> const table = {
        u"{\"k\":\"a\xD800"
        u"b\"}",
        u"{\"k\":\"\xD800\"}",
        u"{\"k\":\"\xDC00\"}",
        u"{\"k\xDBFF\":\"v\"}",
        u"\xD800",
        u"null\xDC00",
    };
    for (auto const& text : table) {
        EXPECT_THROW(decode(text), json::parse_error) << show(text);
    }
}

// Random maps over pieces that need care: escapes, control characters, non-ASCII letters in two,
// three and four bytes, and JSON punctuation.
class Generator {
  public:
    // The seed fixes the sequence, so a failing case comes back on the next run of the same build.
    explicit Generator(std::uint32_t seed) : m_random(seed) {}

    // Joins whole pieces, each valid on its own, so no UTF-8 sequence or surrogate pair is ever
    // cut and encode must accept the result.
    PropertyMap validMap() {
        // The single NUL is built with a count because "\0" as a plain literal would give an empty
        // string.
        static std::vector<std::string> const keyPieces = {"a",
                                                           "b",
                                                           "Z",
                                                           "0",
                                                           " ",
                                                           "\"",
                                                           "\\",
                                                           "/",
                                                           "\x01",
                                                           "\x1f",
                                                           "\n",
                                                           "\t",
                                                           "\b",
                                                           "\f",
                                                           "\r",
                                                           "\x7f",
                                                           "\xC3\xA4",
                                                           "\xE2\x82\xAC",
                                                           "\xF0\x9F\x98\x80",
                                                           std::string(1, '\0'),
                                                           "{",
                                                           ":",
                                                           ",",
                                                           "null",
                                                           "\xEF\xBB\xBF"};
        static std::vector<std::u16string> const valuePieces = {
            u"x",      u"Y",      u"1",          u" ",          u"\"",
            u"\\",     u"/",      u"\u0001",     u"\u001f",     u"\n",
            u"\t",     u"\b",     u"\f",         u"\r",         u"\u007f",
            u"\u00e4", u"\u20ac", u"\U0001F600", u"\U0010FFFF", std::u16string(1, u'\0'),
            u"\uFFFF", u"\uFEFF", u"}",          u"\u2028",     u"***INVALID***"};
        PropertyMap properties;
        // Zero to seven members; zero gives the empty map, whose text is null.
        std::size_t const members = pick(8);
        for (std::size_t m = 0; m < members; ++m) {
            std::string key;
            // The length is drawn once, in the loop's initializer, and then counted down. Drawing
            // it in the condition would pick a new limit on every pass. Zero pieces give an empty
            // key, which is allowed.
            for (std::size_t i = pick(6); i > 0; --i) {
                key += keyPieces[pick(keyPieces.size())];
            }
            std::u16string value;
            for (std::size_t i = pick(12); i > 0; --i) {
                value += valuePieces[pick(valuePieces.size())];
            }
            // A key drawn twice overwrites the earlier value, so the map may end up smaller than
            // `members`.
            properties[key] = value;
        }
        return properties;
    }

    /// Keys of arbitrary bytes and values of arbitrary code units, lone surrogates included.
    PropertyMap anyMap() {
        PropertyMap properties;
        for (std::size_t m = pick(4); m > 0; --m) {
            std::string key;
            for (std::size_t i = pick(5); i > 0; --i) {
                // Half of the bytes are ASCII and half lie in 0x80 to 0xFF, so most sequences are
                // broken but some keys are valid.
                key += static_cast<char>(pick(2) ? pick(0x80) : 0x80 + pick(0x80));
            }
            std::u16string value;
            for (std::size_t i = pick(5); i > 0; --i) {
                // One unit in three comes from 0xD700 to 0xDFFF, which covers all surrogates and
                // the 256 units just below them; the others are ASCII.
                value += static_cast<char16_t>(pick(3) ? pick(0x80) : 0xD700 + pick(0x900));
            }
            properties[key] = value;
        }
        return properties;
    }

    /// `text` with one to three characters deleted, inserted or replaced.
    std::u16string mutated(std::u16string text) {
        // Structural characters, the letters and digits that escapes are made of, control
        // characters and lone surrogates: the ones likely to change how a text is parsed.
        static std::u16string const characters =
            u"\"\\,:{}[] u0d8Dcx1n\u0001\u001f\xD800\xDC00\uFFFF\u00e4";
        for (std::size_t i = 1 + pick(3); i > 0; --i) {
            // The position may be one past the end, where an insertion appends and the other two
            // edits do nothing. The + 1 also keeps the bound above zero when the text has become
            // empty.
            std::size_t const at = pick(text.size() + 1);
            char16_t const c = characters[pick(characters.size())];
            switch (pick(3)) {
                case 0:
                    if (at < text.size()) {
                        text.erase(at, 1);
                    }
                    break;
                case 1:
                    text.insert(at, 1, c);
                    break;
                default:
                    if (at < text.size()) {
                        text[at] = c;
                    }
            }
        }
        return text;
    }

    /// A text made of JSON tokens in any order, mostly not JSON at all.
    std::u16string tokenSoup() {
        static std::vector<std::u16string> const tokens = {u"{",
                                                           u"}",
                                                           u"[",
                                                           u"]",
                                                           u",",
                                                           u":",
                                                           u"\"a\"",
                                                           u"\"b\"",
                                                           u"\"\\u00e9\"",
                                                           u"1",
                                                           u"-2.5",
                                                           u"true",
                                                           u"null",
                                                           u" ",
                                                           u"\"\u00e4\"",
                                                           u"\"\\ud83d\\ude00\"",
                                                           u"\"\\ud800\"",
                                                           u"1e999",
                                                           u"\"\\x\"",
                                                           u"\"\n\"",
                                                           u"/"};
        std::u16string text;
        for (std::size_t i = 1 + pick(10); i > 0; --i) {
            text += tokens[pick(tokens.size())];
        }
        return text;
    }

    /// An object or array whose members are of random JSON types, keys repeated now and then.
    std::u16string mixedDocument() {
        static std::vector<std::u16string> const values = {u"\"s\"", u"\"t\"", u"1",       u"true",
                                                           u"null",  u"{}",    u"[\"x\"]", u"1.5"};
        // One text in three is an array; the others are objects.
        bool const array = pick(3) == 0;
        std::u16string text = array ? u"[" : u"{";
        for (std::size_t i = pick(6); i > 0; --i) {
            // Only the opening bracket is there while the size is 1, so from the second member on
            // a comma goes first.
            if (text.size() > 1) {
                text += u",";
            }
            if (!array) {
                text += u"\"";
                // Three possible keys for up to five members: from four members on, at least one
                // key must repeat. The cast is needed because the sum has the wider type of
                // pick().
                text += static_cast<char16_t>(u'a' + pick(3));
                text += u"\":";
            }
            text += values[pick(values.size())];
        }
        // The brackets and commas always match, so these texts get past the parser and reach the
        // type checks.
        return text + (array ? u"]" : u"}");
    }

  private:
    // Returns a value from 0 to bound - 1. The bound must be at least 1, since 0 would wrap around
    // to the largest size_t.
    std::size_t pick(std::size_t bound) {
        return std::uniform_int_distribution<std::size_t>(0, bound - 1)(m_random);
    }

    // The engine's numbers are fixed by the C++ standard, but the distribution's use of them is
    // not, so another standard library may generate other cases from the same seed.
    std::mt19937 m_random;
};

TEST(IdEncoding, GeneratedMapsRoundTrip) {
    Generator generator(20240611);
    for (int i = 0; i < 3000; ++i) {
        PropertyMap const properties = generator.validMap();
        std::u16string const text = encode(properties);
        // ASSERT ends the test at the first mismatch, so one fault does not print thousands of
        // messages.
        ASSERT_EQ(text, encodeWithDocument(properties)) << show(properties);
        ASSERT_EQ(decode(text), properties) << show(text);
        // A resource built from a property map must use exactly the encoded text as its id.
        ASSERT_EQ(alm::resource2::IResource(properties).getID(), text);
    }
}

TEST(IdEncoding, GeneratedInputGivesTheJsonLibrarysResultsAndErrors) {
    Generator generator(7);
    for (int i = 0; i < 3000; ++i) {
        PropertyMap const properties = generator.anyMap();
        // Most of these maps can't be encoded, so this mainly compares error messages; the valid
        // ones compare texts.
        ASSERT_EQ(outcome<std::u16string>([&] { return encode(properties); }),
                  outcome<std::u16string>([&] { return encodeWithDocument(properties); }))
            << show(properties);
    }
    for (int i = 0; i < 3000; ++i) {
        // Odd rounds take token soup, which mostly fails on syntax; even rounds take well-formed
        // documents, which fail on types or succeed.
        std::u16string const text = i % 2 ? generator.tokenSoup() : generator.mixedDocument();
        ASSERT_EQ(outcome<PropertyMap>([&] { return decode(text); }),
                  outcome<PropertyMap>([&] { return decodeWithDocument(text); }))
            << show(text);
    }
}

TEST(IdEncoding, DamagedEncodedTextsGiveTheJsonLibrarysResultsAndErrors) {
    Generator generator(99);
    for (int i = 0; i < 5000; ++i) {
        // Starts from a correct text and damages a few characters, which reaches errors deep
        // inside a text that random tokens seldom get to. Some damaged texts are still valid and
        // must then decode to equal maps.
        std::u16string const text = generator.mutated(encode(generator.validMap()));
        ASSERT_EQ(outcome<PropertyMap>([&] { return decode(text); }),
                  outcome<PropertyMap>([&] { return decodeWithDocument(text); }))
            << show(text);
    }
}

TEST(IdEncoding, DecodeThenEncodeGivesTheCanonicalText) {
    EXPECT_EQ(encode(decode(u" { \"b\":\"\\u0041\", \"a\" : \"\\/\" } ")),
              u"{\"a\":\"/\",\"b\":\"A\"}");
    // The map does not remember which shape it came from, so arrays and single strings come back
    // as objects and the text differs from the one decoded.
    EXPECT_EQ(encode(decode(u"[\"x\"]")), u"{\"0\":\"x\"}");
    EXPECT_EQ(encode(decode(u"\"lone\"")), u"{\"\":\"lone\"}");
}

}  // namespace
