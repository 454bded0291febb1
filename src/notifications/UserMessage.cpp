/*
 * Builds user messages: a factory settles the type, obtains title and text as UTF-16 and hands
 * them with the caller's timestamp to the constructor. Given two identifiers, it looks both up in
 * the message catalogue; given one, it looks up the text and uses the identifier itself as title.
 * The lookup happens while the message is built, under the global locale of that moment, so a
 * later locale change leaves existing messages as they are.
 */
#include "alm/UserMessage.hpp"

#include <locale>
#include <utility>

#include <boost/algorithm/string/case_conv.hpp>

#include "alm/platform/Exceptions.hpp"
#include "alm/platform/Unicode.hpp"
#include "alm/utils/Utilities.hpp"

namespace alm {

namespace {

std::u16string catalogueText(platform::MessageId const& id) {
    return platform::MessageCatalogue::getMessage(id, platform::MessageCatalogue::globalLocale());
}

std::u16string identifierText(platform::MessageId const& id) {
    return platform::utf8ToUtf16(id.identifierText());
}

// Lowers a copy under the global C++ locale, then compares whole words: "Error" gives ERROR, while
// "warning", an empty string or an unknown word falls through to INFO instead of failing.
UserMessage::MessageType parseType(std::string const& type) {
    std::string const lowered = boost::algorithm::to_lower_copy(type, std::locale());
    if (lowered == "status") {
        return UserMessage::STATUS;
    }
    if (lowered == "error") {
        return UserMessage::ERROR;
    }
    if (lowered == "warn") {
        return UserMessage::WARN;
    }
    return UserMessage::INFO;
}

UserMessage fromTwo(UserMessage::MessageType type, platform::MessageId const& title,
                    platform::MessageId const& message, long timestamp) {
    std::u16string titleText = catalogueText(title);
    std::u16string messageText = catalogueText(message);
    return UserMessage(type, std::move(titleText), std::move(messageText), timestamp);
}

UserMessage fromOne(UserMessage::MessageType type, platform::MessageId const& message,
                    long timestamp) {
    std::u16string titleText = identifierText(message);
    std::u16string messageText = catalogueText(message);
    return UserMessage(type, std::move(titleText), std::move(messageText), timestamp);
}

}  // namespace

// Named rvalue parameters are lvalues here, so without std::move the strings would be copied.
UserMessage::UserMessage(MessageType type_, std::u16string&& title_, std::u16string&& message_,
                         long timestamp_)
    : type(type_), title(std::move(title_)), message(std::move(message_)), timestamp(timestamp_) {}

// Delegates to the shared clock helper, so the value is in milliseconds since the Unix epoch and
// follows adjustments of the system clock.
long UserMessage::getTimestamp() {
    return utils::getTimestamp();
}

UserMessage UserMessage::info(platform::MessageId const& title, platform::MessageId const& message,
                              long timestamp) {
    return fromTwo(INFO, title, message, timestamp);
}

UserMessage UserMessage::warn(platform::MessageId const& title, platform::MessageId const& message,
                              long timestamp) {
    return fromTwo(WARN, title, message, timestamp);
}

UserMessage UserMessage::error(platform::MessageId const& title, platform::MessageId const& message,
                               long timestamp) {
    return fromTwo(ERROR, title, message, timestamp);
}

UserMessage UserMessage::info(platform::MessageId const& message, long timestamp) {
    return fromOne(INFO, message, timestamp);
}

UserMessage UserMessage::warn(platform::MessageId const& message, long timestamp) {
    return fromOne(WARN, message, timestamp);
}

UserMessage UserMessage::error(platform::MessageId const& message, long timestamp) {
    return fromOne(ERROR, message, timestamp);
}

// Does no catalogue lookup of its own: the exception supplies the text, and its identifier becomes
// the title.
UserMessage UserMessage::error(platform::UserFacingException const& exception, long timestamp) {
    std::u16string titleText = platform::utf8ToUtf16(exception.identifier());
    std::u16string messageText = exception.messageText();
    return UserMessage(ERROR, std::move(titleText), std::move(messageText), timestamp);
}

// The title is ready-made UTF-8 text, only converted and never looked up; the message still goes
// through the catalogue.
UserMessage UserMessage::status(std::string const& title, platform::MessageId const& message,
                                long timestamp) {
    std::u16string titleText = platform::utf8ToUtf16(title);
    std::u16string messageText = catalogueText(message);
    return UserMessage(STATUS, std::move(titleText), std::move(messageText), timestamp);
}

// The type "status" is accepted too and gives a STATUS message whose title, unlike in status(),
// comes from the catalogue.
UserMessage UserMessage::fromStringType(std::string const& type, platform::MessageId const& title,
                                        platform::MessageId const& message, long timestamp) {
    return fromTwo(parseType(type), title, message, timestamp);
}

UserMessage UserMessage::fromStringType(std::string const& type, platform::MessageId const& message,
                                        long timestamp) {
    return fromOne(parseType(type), message, timestamp);
}

}  // namespace alm
