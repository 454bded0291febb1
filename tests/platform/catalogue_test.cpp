/*
 * Checks how a message identifier becomes text: through a registered pattern whose numbered
 * placeholders take the arguments, through a pattern registered for one locale, or, with no
 * pattern, through the identifier itself. The registered texts are static state shared by the
 * whole process, so the tests that register use keys of their own under test:catalogue and leave
 * the library texts alone.
 */
#include <gtest/gtest.h>

#include "alm/platform/Messages.hpp"

namespace {

using platform::MessageCatalogue;
using platform::MessageId;

std::u16string textOf(MessageId const& id) {
    return MessageCatalogue::getMessage(id, MessageCatalogue::globalLocale());
}

TEST(MessageCatalogue, IdentifierTextIsComponentColonKey) {
    EXPECT_EQ(MessageId("alm:resourcemgmt", "NotAvailable").identifierText(),
              "alm:resourcemgmt:NotAvailable");
}

TEST(MessageCatalogue, RegisteredTextGetsArgumentsFilledIn) {
    MessageCatalogue::registerText("test:catalogue:Filled",
                                   u"{1} saved {0} files {{literal}} {7} {x}");
    // Placeholder {0} takes -12 and {1} the UTF-8 bytes, which come out as UTF-16. Doubled braces
    // shrink to single ones; {7} has no argument and {x} no number, so both stay as written.
    MessageId const id{"test:catalogue", "Filled", {std::int64_t{-12}, std::string("caf\xC3\xA9")}};
    EXPECT_EQ(textOf(id), u"caf\u00E9 saved -12 files {literal} {7} {x}");

    MessageId const utf16{"test:catalogue", "Filled", {std::u16string(u"a"), std::u16string(u"b")}};
    EXPECT_EQ(textOf(utf16), u"b saved a files {literal} {7} {x}");
    EXPECT_TRUE(MessageCatalogue::unregisterText("test:catalogue:Filled"));
    // The result tells whether there was a text to remove, hence false the second time.
    EXPECT_FALSE(MessageCatalogue::unregisterText("test:catalogue:Filled"));
}

TEST(MessageCatalogue, UnknownIdentifierFallsBackToIdentifierAndArguments) {
    EXPECT_EQ(textOf(MessageId("test:none", "Missing")), u"test:none:Missing");
    EXPECT_EQ(textOf(MessageId("test:none", "Missing", {std::int64_t{3}, std::u16string(u"x")})),
              u"test:none:Missing(3, x)");
}

TEST(MessageCatalogue, LibraryIdentifiersHaveEnglishTexts) {
    for (char const* key : {"NotAvailable", "CannotShare"}) {
        std::u16string const text =
            textOf(MessageId("alm:resourcemgmt", key, {std::u16string(u"printer")}));
        // The fallback text would contain the identifier, so its absence shows that a pattern was
        // found.
        EXPECT_EQ(text.find(u"alm:resourcemgmt"), std::u16string::npos) << key;
        EXPECT_FALSE(text.empty());
    }
    EXPECT_NE(textOf(MessageId("alm:resourcemgmt", "CannotShare", {std::u16string(u"printer")}))
                  .find(u"printer"),
              std::u16string::npos);
    EXPECT_NE(textOf(MessageId("zoq:messages", "CannotCastIncompatibleTypes",
                               {std::u16string(u"zoq::Integer")}))
                  .find(u"zoq::Integer"),
              std::u16string::npos);
}

TEST(MessageCatalogue, LocaleSpecificTextWinsOverTheDefault) {
    MessageCatalogue::registerText("test:catalogue:Greeting", u"Hello");
    MessageCatalogue::registerText("test:catalogue:Greeting", u"Bonjour", "fr-test");
    MessageId const id{"test:catalogue", "Greeting"};
    // The classic locale is named "C": the "fr-test" text must not reach it until a "C" text beats
    // the default.
    EXPECT_EQ(MessageCatalogue::getMessage(id, std::locale::classic()), u"Hello");
    MessageCatalogue::registerText("test:catalogue:Greeting", u"Hi", "C");
    EXPECT_EQ(MessageCatalogue::getMessage(id, std::locale::classic()), u"Hi");
}

}  // namespace
