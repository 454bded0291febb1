/*
 * Tests exceptions built around a message identifier type. The identifier carries component, key
 * and arguments; the exception template wraps it and can be caught as std::exception or through
 * the user-facing interface. The readable text is not stored but looked up in the shared catalogue
 * on request. Cloning and rethrowing through the interface must keep the concrete type.
 */
#include <gtest/gtest.h>

#include "alm/platform/Exceptions.hpp"
#include "alm/zoq/Messages.hpp"

namespace {

using platform::MessageIdException;
using platform::UserFacingException;

// Identifiers of a component of the test's own, as a library on top of the platform declares
// them: one without arguments, one with a text argument.
class NotAvailable : public platform::MessageId {
  public:
    NotAvailable() : MessageId("test:devices", "NotAvailable") {}
};

class CannotShare : public platform::MessageId {
  public:
    // The device becomes argument 0, the one a pattern prints with {0}.
    explicit CannotShare(std::u16string device)
        : MessageId("test:devices", "CannotShare", {platform::MessageArgument(std::move(device))}) {
    }
};

using NotAvailableError = MessageIdException<NotAvailable>;
using CannotShareError = MessageIdException<CannotShare>;
using CastError = MessageIdException<zoq::messages::CannotCastIncompatibleTypes>;

TEST(MessageIdTypes, CarryComponentKeyAndArguments) {
    NotAvailable const notAvailable;
    EXPECT_EQ(notAvailable.component, "test:devices");
    EXPECT_EQ(notAvailable.key, "NotAvailable");
    EXPECT_TRUE(notAvailable.arguments.empty());

    CannotShare const cannotShare(u"printer");
    EXPECT_EQ(cannotShare.identifierText(), "test:devices:CannotShare");
    ASSERT_EQ(cannotShare.arguments.size(), 1U);
    EXPECT_EQ(std::get<std::u16string>(cannotShare.arguments[0]), u"printer");

    zoq::messages::CannotCastIncompatibleTypes const cast(u"zoq::Integer");
    EXPECT_EQ(cast.identifierText(), "zoq:messages:CannotCastIncompatibleTypes");
    EXPECT_EQ(std::get<std::u16string>(cast.arguments.at(0)), u"zoq::Integer");
}

TEST(MessageIdException, IsCaughtByEitherBase) {
    try {
        throw NotAvailableError(NotAvailable{});
    } catch (std::exception const& e) {
        // For handlers that know only std::exception, what() gives the identifier and not the
        // readable text.
        EXPECT_STREQ(e.what(), "test:devices:NotAvailable");
    }
    try {
        throw CannotShareError(CannotShare(u"printer"));
    } catch (UserFacingException const& e) {
        EXPECT_EQ(e.identifier(), "test:devices:CannotShare");
        // No text is registered for this component here, so the lookup falls back to the
        // identifier with its arguments in parentheses, which still names the printer.
        EXPECT_NE(e.messageText().find(u"printer"), std::u16string::npos);
        EXPECT_EQ(e.messageId().key, "CannotShare");
        std::string utf8;
        e.appendText(utf8);
        EXPECT_NE(utf8.find("printer"), std::string::npos);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // check.
        EXPECT_EQ(e.toU16String().rfind(u"test:devices:CannotShare: ", 0), 0U);
    }
}

TEST(MessageIdException, MessageTextComesFromTheCatalogueWhenAsked) {
    CastError const error(zoq::messages::CannotCastIncompatibleTypes(u"zoq::Real"));
    // The exception already exists at this point, so finding the new text proves that the lookup
    // happens in messageText. The text is registered for locale "C" only, which leaves the default
    // one untouched.
    platform::MessageCatalogue::registerText("zoq:messages:CannotCastIncompatibleTypes",
                                             u"{0} does not fit", "C");
    EXPECT_EQ(error.messageText(), u"zoq::Real does not fit");
    // The catalogue outlives the test, so the replacement has to be taken out again.
    platform::MessageCatalogue::unregisterText("zoq:messages:CannotCastIncompatibleTypes", "C");
    EXPECT_NE(error.messageText(), u"zoq::Real does not fit");
}

TEST(MessageIdException, CloneAndRethrowKeepTheDynamicType) {
    CannotShareError const original(CannotShare(u"disk"));
    UserFacingException const& base = original;

    std::unique_ptr<UserFacingException> const copy = base.clone();
    auto const* typed = dynamic_cast<CannotShareError const*>(copy.get());
    // The pointer is used on the next line, so a wrong type must end the test here.
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(std::get<std::u16string>(typed->messageId().arguments.at(0)), u"disk");
    EXPECT_NE(copy.get(), &base);

    // A plain throw of the reference would go by its static type; rethrow has to throw the
    // object's real type for the specific handler to match.
    EXPECT_THROW(base.rethrow(), CannotShareError);
    try {
        copy->rethrow();
    } catch (CannotShareError const& e) {
        EXPECT_EQ(e.identifier(), original.identifier());
    }
}

}  // namespace
