// User messages: one information, warning, error or status line meant for the user.
//
// A UserMessage is a plain value (type, title, text, time). Components build it with the static
// factories from catalogue identifiers, from a user-facing exception or from plain text, then
// publish it through a UserMessageProvider or an OperationStatus. The catalogue is consulted once,
// by the factory, in the process's global locale; afterwards the text never changes.
//
//     auto msg = alm::UserMessage::warn(alm::resourcemgmt::NotAvailable{},
//                                       alm::UserMessage::getTimestamp());
//     // msg.type == alm::UserMessage::WARN
//     // msg.title == u"alm:resourcemgmt:NotAvailable", msg.message == the catalogue text
//     provider.notifyUser(msg);
//
// Threading: a message is an ordinary value; distinct messages may be used on distinct threads
// freely, one message like any standard value (concurrent reads are fine). The factories are
// safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "alm/Export.hpp"
// Complete, since UserMessage::error takes the exceptions that callers catch and pass on.
#include "alm/platform/Exceptions.hpp"
#include "alm/platform/Messages.hpp"

namespace alm {

/// One message for the user: its kind, a title, the text and when it was made.
class ALM_API UserMessage {
  public:
    /// The kind of a message. The numbers are part of the message's JSON form.
    enum MessageType : std::int32_t {
        INFO = 0,
        WARN = 1,
        ERROR = 2,
        STATUS = 3,
    };

    /// Takes both texts over. `timestamp` is milliseconds since the Unix epoch; 0 means "unset".
    UserMessage(MessageType type, std::u16string&& title, std::u16string&& message, long timestamp);

    /// Copies all four fields.
    UserMessage(UserMessage const&) = default;
    /// Moves the texts over; the source keeps valid but unspecified texts.
    UserMessage(UserMessage&&) noexcept = default;
    /// Copies all four fields.
    UserMessage& operator=(UserMessage const&) = default;
    /// Moves the texts over; the source keeps valid but unspecified texts.
    UserMessage& operator=(UserMessage&&) noexcept = default;
    ~UserMessage() = default;

    /// The system clock's time in milliseconds since the Unix epoch, truncated toward zero; the
    /// same value as alm::utils::getTimestamp().
    static long getTimestamp();

    // Factories. Each stores `timestamp` unchanged (0 and negative values included) and never
    // reads the clock. Catalogue text is MessageCatalogue::getMessage of the identifier in the
    // global locale, arguments filled in. Nothing is caught: an exception from the catalogue,
    // the text conversion or the exception's own operations reaches the caller.

    /// INFO with the catalogue texts of `title` and `message`.
    static UserMessage info(platform::MessageId const& title, platform::MessageId const& message,
                            long timestamp);
    /// WARN with the catalogue texts of `title` and `message`.
    static UserMessage warn(platform::MessageId const& title, platform::MessageId const& message,
                            long timestamp);
    /// ERROR with the catalogue texts of `title` and `message`.
    static UserMessage error(platform::MessageId const& title, platform::MessageId const& message,
                             long timestamp);

    /// INFO whose title is the identifier text of `message` ("component:key") and whose text is
    /// its catalogue text.
    static UserMessage info(platform::MessageId const& message, long timestamp);
    /// WARN titled and worded from `message` as the one-identifier info() is.
    static UserMessage warn(platform::MessageId const& message, long timestamp);
    /// ERROR titled and worded from `message` as the one-identifier info() is.
    static UserMessage error(platform::MessageId const& message, long timestamp);

    /// ERROR titled with `exception.identifier()`, its text `exception.messageText()`.
    static UserMessage error(platform::UserFacingException const& exception, long timestamp);

    /// STATUS with the UTF-8 `title` converted to UTF-16 and the catalogue text of `message`.
    static UserMessage status(std::string const& title, platform::MessageId const& message,
                              long timestamp);

    /// Like the two-identifier info(), with the type parsed from `type`: the text lower-cased
    /// under a default-constructed std::locale and compared exactly with "status", "error" and
    /// "warn"; any other text, the empty one included, gives INFO.
    static UserMessage fromStringType(std::string const& type, platform::MessageId const& title,
                                      platform::MessageId const& message, long timestamp);

    /// Like the one-identifier info(), with the type parsed from `type` as above.
    static UserMessage fromStringType(std::string const& type, platform::MessageId const& message,
                                      long timestamp);

    /// The kind of the message.
    MessageType type;
    /// The heading shown above the text, or the identifier of the message it came from.
    std::u16string title;
    /// The text for the user, already in its final language.
    std::u16string message;
    /// When the message was made, in milliseconds since the Unix epoch; 0 means "unset".
    long timestamp;
};

}  // namespace alm
