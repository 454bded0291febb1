/*
 * Turns a message identifier and its arguments into UTF-16 text for a locale. The texts sit in one
 * process-wide map behind a reader/writer lock: registering and unregistering take it exclusively,
 * lookups share it. A lookup tries the exact locale name, then the entry with an empty one, and
 * otherwise builds a text from the identifier itself. Placeholders are filled in after the lock is
 * released.
 */
#include "alm/platform/Messages.hpp"

#include <charconv>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "alm/platform/Exceptions.hpp"
#include "alm/platform/Unicode.hpp"

namespace platform {
namespace {

struct Key {
    std::string identifier;
    std::string locale;
    auto operator<=>(Key const&) const = default;
};

struct Catalogue {
    std::shared_mutex mutex;
    std::map<Key, std::u16string, std::less<>> texts;

    Catalogue() {
        // The library's own identifiers read well out of the box; a host may replace them.
        texts[{"alm:resourcemgmt:NotAvailable", ""}] = u"The requested resource is not available.";
        texts[{"alm:resourcemgmt:CannotShare", ""}] =
            u"The {0} resource is held shared and cannot be handed out for exclusive use.";
        texts[{"alm:model:CannotSerialize", ""}] = u"The model data cannot be serialized: {0}.";
        texts[{"zoq:messages:CannotCastIncompatibleTypes", ""}] =
            u"A value of type {0} cannot be cast to the requested type.";
        texts[{"alm:operations:Canceled", ""}] = u"The operation was cancelled.";
        texts[{"alm:service:MainThreadQueueClosed", ""}] =
            u"The main thread's queue closed before the service call \"{0}\" ran.";
        texts[{"alm:logging:CannotOpenLogFile", ""}] = u"The log file {0} cannot be opened: {1}.";
        texts[{"alm:service:CallDropped", ""}] =
            u"The service call \"{0}\" ended without a response: it was dropped before it ran.";
    }
};

// The first call builds the catalogue and concurrent first callers wait for it, so the built-in
// texts are in place before any registration can replace them.
Catalogue& catalogue() {
    // Never destroyed: exceptions may be formatted while other static objects are torn down.
    static auto* instance = new Catalogue;
    return *instance;
}

void appendArgument(std::u16string& out, MessageArgument const& argument) {
    if (auto const* number = std::get_if<std::int64_t>(&argument)) {
        // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot
        // run out of room and its error code needs no check.
        char buffer[24];
        auto const result = std::to_chars(std::begin(buffer), std::end(buffer), *number);
        out.append(buffer, result.ptr);
    } else if (auto const* utf8 = std::get_if<std::string>(&argument)) {
        out += utf8ToUtf16(*utf8);
    } else {
        out += std::get<std::u16string>(argument);
    }
}

// Works in a single pass and never rescans inserted text, so braces inside an argument stay as
// they are. With the argument 5, "{0} of {{1}}" becomes "5 of {1}".
std::u16string fillIn(std::u16string_view text, std::vector<MessageArgument> const& arguments) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char16_t const c = text[i];
        // Must come before the placeholder test, or "{{0}}" would have its inner "{0}" replaced.
        if ((c == u'{' || c == u'}') && i + 1 < text.size() && text[i + 1] == c) {
            out += c;
            ++i;
            continue;
        }
        if (c == u'{') {
            std::size_t j = i + 1;
            std::size_t index = 0;
            // Stops after nine digits, which keeps the index from overflowing; a tenth digit then
            // fails the closing-brace test below.
            while (j < text.size() && text[j] >= u'0' && text[j] <= u'9' && j - i <= 9) {
                index = index * 10 + static_cast<std::size_t>(text[j] - u'0');
                ++j;
            }
            // "{}", an unclosed brace or an index without an argument fails here, and the brace is
            // copied literally.
            if (j > i + 1 && j < text.size() && text[j] == u'}' && index < arguments.size()) {
                appendArgument(out, arguments[index]);
                // Stands on the closing brace; the loop's increment steps past it.
                i = j;
                continue;
            }
        }
        out += c;
    }
    return out;
}

}  // namespace

MessageId::MessageId(std::string component_, std::string key_,
                     std::vector<MessageArgument> arguments_)
    : component(std::move(component_)), key(std::move(key_)), arguments(std::move(arguments_)) {}

std::string MessageId::identifierText() const {
    std::string text;
    text.reserve(component.size() + 1 + key.size());
    text += component;
    text += ':';
    text += key;
    return text;
}

std::locale MessageCatalogue::globalLocale() {
    return std::locale();
}

std::u16string MessageCatalogue::getMessage(MessageId const& id, std::locale const& locale) {
    std::string const identifier = id.identifierText();
    std::string const localeName = locale.name();
    {
        Catalogue& c = catalogue();
        std::shared_lock lock(c.mutex);
        auto found = c.texts.find(Key{identifier, localeName});
        if (found == c.texts.end()) {
            found = c.texts.find(Key{identifier, ""});
        }
        if (found != c.texts.end()) {
            // Copied while the lock is held, since a writer may replace or erase the entry once it
            // is released.
            std::u16string const text = found->second;
            lock.unlock();
            return fillIn(text, id.arguments);
        }
    }

    // With the arguments 3 and "x", an unregistered "app:Missing" reads "app:Missing(3, x)".
    std::u16string fallback = utf8ToUtf16(identifier);
    if (!id.arguments.empty()) {
        fallback += u'(';
        for (std::size_t i = 0; i < id.arguments.size(); ++i) {
            if (i != 0) {
                fallback += u", ";
            }
            appendArgument(fallback, id.arguments[i]);
        }
        fallback += u')';
    }
    return fallback;
}

void MessageCatalogue::registerText(std::string_view identifier, std::u16string text,
                                    std::string_view localeName) {
    Catalogue& c = catalogue();
    std::unique_lock lock(c.mutex);
    c.texts.insert_or_assign(Key{std::string(identifier), std::string(localeName)},
                             std::move(text));
}

bool MessageCatalogue::unregisterText(std::string_view identifier, std::string_view localeName) {
    Catalogue& c = catalogue();
    std::unique_lock lock(c.mutex);
    // Only the exact pair is erased: removing a locale's text uncovers the one with the empty
    // locale name, and a replaced built-in text does not come back.
    return c.texts.erase(Key{std::string(identifier), std::string(localeName)}) > 0;
}

UserFacingException::~UserFacingException() = default;

}  // namespace platform
