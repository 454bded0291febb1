// Message identifiers and the message catalogue.
//
// All user-visible text comes from the catalogue, addressed by a MessageId: a component (a
// colon-separated namespace such as "alm:resourcemgmt"), a key and an ordered list of arguments.
// A host registers the text behind an identifier once, with "{0}", "{1}", ... standing for the
// arguments; the library asks for the text when it needs it, in the global locale.
//
//     MessageCatalogue::registerText("demo:messages:Saved", u"Saved {0} files to {1}");
//     MessageId id{"demo:messages", "Saved", {std::int64_t{3}, std::u16string{u"/tmp"}}};
//     std::u16string text = MessageCatalogue::getMessage(id, MessageCatalogue::globalLocale());
//     // text == u"Saved 3 files to /tmp"
//
// An identifier without a registered text yields a readable fallback, "component:key" followed by
// the arguments in parentheses, never an error. The catalogue is safe to use from any thread.
#pragma once

#include <cstdint>
// std::locale itself (passed and returned by value below) without the facets of <locale>, which
// would add some 10,000 lines to every file that names a message.
#if __has_include(<bits/locale_classes.h>)
#include <bits/locale_classes.h>
#else
#include <locale>
#endif
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "alm/platform/Export.hpp"

namespace platform {

/// One argument of a message: a 64-bit integer, UTF-8 text or UTF-16 text.
using MessageArgument = std::variant<std::int64_t, std::string, std::u16string>;

/// A catalogue message identifier with its arguments. Message-id types of the library derive
/// from it: their constructors set component and key and append their own arguments in order.
class ALM_PLATFORM_API MessageId {
  public:
    /// An empty identifier (no component, no key, no arguments).
    MessageId() = default;
    /// The identifier `key` of `component` with its `arguments` in placeholder order.
    MessageId(std::string component, std::string key, std::vector<MessageArgument> arguments = {});

    /// "component:key".
    [[nodiscard]] std::string identifierText() const;

    std::string component;                   ///< colon-separated, such as "alm:resourcemgmt"
    std::string key;                         ///< the message's key within the component
    std::vector<MessageArgument> arguments;  ///< "{0}" stands for the first, "{1}" the second...
};

/// The process's message catalogue. Texts are looked up by identifier text and locale name: a
/// text registered for the locale's name wins over one registered for every locale ("").
class ALM_PLATFORM_API MessageCatalogue {
  public:
    MessageCatalogue() = delete;

    /// The process's global locale (a copy of the std::locale in force right now).
    static std::locale globalLocale();

    /// The text of `id` in `locale`, with "{n}" replaced by the n-th argument. Integers are
    /// written in decimal, UTF-8 arguments are converted to UTF-16. A placeholder without a
    /// matching argument, and any other brace, is kept as written; "{{" and "}}" stand for one
    /// brace. An identifier without text gives "component:key(arg, arg...)".
    static std::u16string getMessage(MessageId const& id, std::locale const& locale);

    /// Registers (or replaces) the text of an identifier ("component:key"), for the locale named
    /// `localeName` or, with the empty name, for every locale.
    static void registerText(std::string_view identifier, std::u16string text,
                             std::string_view localeName = {});

    /// Removes a registered text; returns whether there was one.
    static bool unregisterText(std::string_view identifier, std::string_view localeName = {});
};

}  // namespace platform
