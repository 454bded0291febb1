#include <gtest/gtest.h>

#include "alm/resourcemgmt/Messages.hpp"
#include "platform/Exceptions.hpp"
#include "zoq/Messages.hpp"

namespace {

using platform::MessageIdException;
using platform::UserFacingException;
using NotAvailableError = MessageIdException<alm::resourcemgmt::NotAvailable>;
using CannotShareError = MessageIdException<alm::resourcemgmt::CannotShare>;
using CastError = MessageIdException<zoq::messages::CannotCastIncompatibleTypes>;

TEST(MessageIdTypes, CarryComponentKeyAndArguments) {
    alm::resourcemgmt::NotAvailable const notAvailable;
    EXPECT_EQ(notAvailable.component, "alm:resourcemgmt");
    EXPECT_EQ(notAvailable.key, "NotAvailable");
    EXPECT_TRUE(notAvailable.arguments.empty());

    alm::resourcemgmt::CannotShare const cannotShare(std::u16string(u"printer"));
    EXPECT_EQ(cannotShare.identifierText(), "alm:resourcemgmt:CannotShare");
    ASSERT_EQ(cannotShare.arguments.size(), 1U);
    EXPECT_EQ(std::get<std::u16string>(cannotShare.arguments[0]), u"printer");

    zoq::messages::CannotCastIncompatibleTypes const cast(u"zoq::Integer");
    EXPECT_EQ(cast.identifierText(), "zoq:messages:CannotCastIncompatibleTypes");
    EXPECT_EQ(std::get<std::u16string>(cast.arguments.at(0)), u"zoq::Integer");
}

TEST(MessageIdException, IsCaughtByEitherBase) {
    try {
        throw NotAvailableError(alm::resourcemgmt::NotAvailable{});
    } catch (std::exception const& e) {
        EXPECT_STREQ(e.what(), "alm:resourcemgmt:NotAvailable");
    }
    try {
        throw CannotShareError(alm::resourcemgmt::CannotShare(u"printer"));
    } catch (UserFacingException const& e) {
        EXPECT_EQ(e.identifier(), "alm:resourcemgmt:CannotShare");
        EXPECT_NE(e.messageText().find(u"printer"), std::u16string::npos);
        EXPECT_EQ(e.messageId().key, "CannotShare");
        std::string utf8;
        e.appendText(utf8);
        EXPECT_NE(utf8.find("printer"), std::string::npos);
        EXPECT_EQ(e.toU16String().rfind(u"alm:resourcemgmt:CannotShare: ", 0), 0U);
    }
}

TEST(MessageIdException, MessageTextComesFromTheCatalogueWhenAsked) {
    CastError const error(zoq::messages::CannotCastIncompatibleTypes(u"zoq::Real"));
    platform::MessageCatalogue::registerText("zoq:messages:CannotCastIncompatibleTypes",
                                             u"{0} does not fit", "C");
    EXPECT_EQ(error.messageText(), u"zoq::Real does not fit");
    platform::MessageCatalogue::unregisterText("zoq:messages:CannotCastIncompatibleTypes", "C");
    EXPECT_NE(error.messageText(), u"zoq::Real does not fit");
}

TEST(MessageIdException, CloneAndRethrowKeepTheDynamicType) {
    CannotShareError const original(alm::resourcemgmt::CannotShare(u"disk"));
    UserFacingException const& base = original;

    std::unique_ptr<UserFacingException> const copy = base.clone();
    auto const* typed = dynamic_cast<CannotShareError const*>(copy.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(std::get<std::u16string>(typed->messageId().arguments.at(0)), u"disk");
    EXPECT_NE(copy.get(), &base);

    EXPECT_THROW(base.rethrow(), CannotShareError);
    try {
        copy->rethrow();
    } catch (CannotShareError const& e) {
        EXPECT_EQ(e.identifier(), original.identifier());
    }
}

}  // namespace
