/*
 * Checks how a UserMessage is built from message identifiers, exceptions or plain strings. The
 * fixture registers two texts in the process-wide MessageCatalogue, and the factories look
 * identifiers up there and store the finished strings in the message. The tests then compare type,
 * title, text and timestamp, and cover failures, type names, enum numbers, copying and the clock.
 * Tests that need the registered texts must use the fixture, since it adds them before a test and
 * removes them after it.
 */
#include "alm/UserMessage.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "alm/platform/Exceptions.hpp"
#include "alm/platform/Messages.hpp"
#include "alm/resourcemgmt/Messages.hpp"
#include "alm/utils/Utilities.hpp"

namespace {

using alm::UserMessage;
using platform::MessageCatalogue;
using platform::MessageId;

class UserMessageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The key is the MessageId's two parts joined by a colon: "test:usermessage" and "Title"
        // give "test:usermessage:Title". A change on either side must be made on the other, or the
        // lookup misses this text.
        MessageCatalogue::registerText("test:usermessage:Title", u"Copying {0}");
        MessageCatalogue::registerText("test:usermessage:Body", u"{0} of {1} files copied");
    }
    void TearDown() override {
        // The catalogue outlives the test, so texts left here, including one a test has replaced,
        // would be visible to later tests in the same process.
        MessageCatalogue::unregisterText("test:usermessage:Title");
        MessageCatalogue::unregisterText("test:usermessage:Body");
    }

    // These are built before SetUp registers the texts. That works because an identifier carries
    // its name and arguments, while the text is looked up when a factory is called. Here "Copying
    // {0}" with "photos" becomes "Copying photos".
    MessageId const title{"test:usermessage", "Title", {std::u16string(u"photos")}};
    MessageId const body{"test:usermessage", "Body", {std::int64_t{3}, std::int64_t{7}}};
};

// Runs the factories in the table against several timestamps. Those given two identifiers render
// the first as the title, while those given one use the bare identifier as the title. The status
// factory takes its title as UTF-8 bytes, so C3 A9 must arrive as the single UTF-16 unit 00E9.
TEST_F(UserMessageTest, FactoriesFillTypeTitleAndTextAndKeepTheTimestamp) {
    using Factory = std::function<UserMessage(long)>;
    struct Case {
        char const* name;
        Factory make;
        UserMessage::MessageType type;
        std::u16string title;
        std::u16string message;
    };
    std::u16string const titleText = u"Copying photos";
    std::u16string const bodyText = u"3 of 7 files copied";
    std::u16string const bodyId = u"test:usermessage:Body";
    Case const cases[] = {
        {"info2", [&](long t) { return UserMessage::info(title, body, t); }, UserMessage::INFO,
         titleText, bodyText},
        {"warn2", [&](long t) { return UserMessage::warn(title, body, t); }, UserMessage::WARN,
         titleText, bodyText},
        {"error2", [&](long t) { return UserMessage::error(title, body, t); }, UserMessage::ERROR,
         titleText, bodyText},
        {"info1", [&](long t) { return UserMessage::info(body, t); }, UserMessage::INFO, bodyId,
         bodyText},
        {"warn1", [&](long t) { return UserMessage::warn(body, t); }, UserMessage::WARN, bodyId,
         bodyText},
        {"error1", [&](long t) { return UserMessage::error(body, t); }, UserMessage::ERROR, bodyId,
         bodyText},
        {"status", [&](long t) { return UserMessage::status("R\xC3\xA9sum\xC3\xA9", body, t); },
         UserMessage::STATUS, u"R\u00E9sum\u00E9", bodyText},
        {"fromStringType2",
         [&](long t) { return UserMessage::fromStringType("Error", title, body, t); },
         UserMessage::ERROR, titleText, bodyText},
        {"fromStringType1", [&](long t) { return UserMessage::fromStringType("status", body, t); },
         UserMessage::STATUS, bodyId, bodyText},
    };
    for (auto const& c : cases) {
        // Zero, negative and extreme values must come back unchanged, so no timestamp is treated
        // as "not set". The third value needs a 64-bit long.
        for (long const timestamp : {0L, -1L, 1700000000123L, LONG_MIN}) {
            UserMessage const m = c.make(timestamp);
            EXPECT_EQ(m.type, c.type) << c.name;
            EXPECT_EQ(m.title, c.title) << c.name;
            EXPECT_EQ(m.message, c.message) << c.name;
            EXPECT_EQ(m.timestamp, timestamp) << c.name;
        }
    }
}

TEST_F(UserMessageTest, OneIdentifierTitleIsTheIdentifierText) {
    UserMessage const m = UserMessage::info(alm::resourcemgmt::NotAvailable{}, 5);
    EXPECT_EQ(m.title, u"alm:resourcemgmt:NotAvailable");
    // Compared with the catalogue's own answer rather than a literal, so rewording the text does
    // not break the test.
    EXPECT_EQ(m.message, MessageCatalogue::getMessage(alm::resourcemgmt::NotAvailable{},
                                                      MessageCatalogue::globalLocale()));
}

TEST_F(UserMessageTest, SameIdentifierTwiceGivesTheSameTitleAndText) {
    // Two identifiers are given, so the title is rendered even though both are the same; it must
    // not fall back to "test:usermessage:Body" as the one-identifier form does.
    UserMessage const m = UserMessage::warn(body, body, 0);
    EXPECT_EQ(m.title, m.message);
    EXPECT_EQ(m.title, u"3 of 7 files copied");
}

TEST_F(UserMessageTest, TextIsFixedWhenTheMessageIsBuilt) {
    UserMessage const before = UserMessage::info(title, body, 0);
    // Registering an existing key replaces its text. The message built earlier keeps its old
    // string, while the same identifier used afterwards yields the new one.
    MessageCatalogue::registerText("test:usermessage:Body", u"changed");
    EXPECT_EQ(before.message, u"3 of 7 files copied");
    EXPECT_EQ(UserMessage::info(title, body, 0).message, u"changed");
}

TEST_F(UserMessageTest, ErrorFromUserFacingException) {
    platform::MessageIdException<alm::resourcemgmt::CannotShare> const e(
        alm::resourcemgmt::CannotShare(u"printer"));
    UserMessage const m = UserMessage::error(e, 42);
    EXPECT_EQ(m.type, UserMessage::ERROR);
    EXPECT_EQ(m.title, u"alm:resourcemgmt:CannotShare");
    EXPECT_EQ(m.message, e.messageText());
    // Shows that the exception's argument made it into the text, which comparing with
    // messageText() alone would not prove.
    EXPECT_NE(m.message.find(u"printer"), std::u16string::npos);
    EXPECT_EQ(m.timestamp, 42);
}

// A user-facing exception whose text cannot be produced.
class BrokenException : public platform::UserFacingException {
  public:
    std::unique_ptr<UserFacingException> clone() const override {
        return std::make_unique<BrokenException>(*this);
    }
    // Throws a copy with the static type BrokenException, so a class derived from this one would
    // need its own override to keep its type.
    [[noreturn]] void rethrow() const override { throw *this; }
    char const* what() const noexcept override { return "broken"; }
    void appendText(std::u16string&) const override {}
    void appendText(std::string&) const override {}
    std::u16string toU16String() const override { return {}; }
    std::string const& identifier() const noexcept override { return m_identifier; }
    // The one member that fails. The runtime_error expected by the test below therefore shows that
    // the factory asked for the text and did not swallow the error.
    std::u16string messageText() const override { throw std::runtime_error("no text"); }
    MessageId const& messageId() const noexcept override { return m_id; }

  private:
    std::string m_identifier = "test:broken";
    MessageId m_id{"test", "broken"};
};

TEST_F(UserMessageTest, FactoriesLetFailuresThrough) {
    EXPECT_THROW((void)UserMessage::error(BrokenException{}, 0), std::runtime_error);
}

// The whole word must match apart from case: "wArN" gives WARN, but "warning", " warn" and
// "error\n" give INFO, so neither prefixes nor untrimmed input are accepted.
TEST(UserMessageType, FromStringTypeIgnoresCaseAndDefaultsToInfo) {
    struct Case {
        char const* text;
        UserMessage::MessageType expected;
    };
    Case const cases[] = {
        {"warn", UserMessage::WARN},     {"WARN", UserMessage::WARN},
        {"wArN", UserMessage::WARN},     {"error", UserMessage::ERROR},
        {"ERROR", UserMessage::ERROR},   {"Error", UserMessage::ERROR},
        {"status", UserMessage::STATUS}, {"StAtUs", UserMessage::STATUS},
        {"warning", UserMessage::INFO},  {"info", UserMessage::INFO},
        {"INFO", UserMessage::INFO},     {"", UserMessage::INFO},
        {" warn", UserMessage::INFO},    {"error\n", UserMessage::INFO},
    };
    // This test registers no text for the identifier. Only the resulting type matters, and
    // building the message must still succeed.
    MessageId const id{"test:usermessage", "Any"};
    for (auto const& c : cases) {
        // The quote printed in front makes a leading blank visible in a failure message.
        EXPECT_EQ(UserMessage::fromStringType(c.text, id, 0).type, c.expected) << '"' << c.text;
        EXPECT_EQ(UserMessage::fromStringType(c.text, id, id, 0).type, c.expected) << '"' << c.text;
    }
}

// Inserting or reordering enumerators shifts these numbers and fails here, while adding one at the
// end does not. The size check fails at compile time.
TEST(UserMessageType, NumbersAreFixed) {
    EXPECT_EQ(static_cast<int>(UserMessage::INFO), 0);
    EXPECT_EQ(static_cast<int>(UserMessage::WARN), 1);
    EXPECT_EQ(static_cast<int>(UserMessage::ERROR), 2);
    EXPECT_EQ(static_cast<int>(UserMessage::STATUS), 3);
    static_assert(sizeof(UserMessage::MessageType) == 4);
}

TEST(UserMessageValue, CopyIsEqualAndOwnsItsStrings) {
    UserMessage source(UserMessage::WARN, u"title", u"message", 17);
    UserMessage const copy(source);
    // One string is extended and the other emptied, so storage shared with the copy would show up
    // in either field.
    source.title += u" changed";
    source.message.clear();
    EXPECT_EQ(copy.type, UserMessage::WARN);
    EXPECT_EQ(copy.title, u"title");
    EXPECT_EQ(copy.message, u"message");
    EXPECT_EQ(copy.timestamp, 17);
}

TEST(UserMessageValue, TimestampAgreesWithTheUtility) {
    // The stamp is taken between two readings of the utility, so it must lie between them; equal
    // values are fine because the readings may fall within the same millisecond.
    long const before = alm::utils::getTimestamp();
    long const stamp = UserMessage::getTimestamp();
    long const after = alm::utils::getTimestamp();
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
    // A count in seconds would be about a thousand times smaller and fall below this bound.
    EXPECT_GT(stamp, 1600000000000L);  // milliseconds, not seconds
}

}  // namespace
