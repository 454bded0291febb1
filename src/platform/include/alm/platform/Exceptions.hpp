// Exceptions whose text is meant for the user.
//
// UserFacingException is the interface: an identifier, a localized message text, what(), and
// clone()/rethrow() that keep the dynamic type. MessageIdException<Id> implements it for one
// message-id type and is also a std::exception, so a handler for either base catches it:
//
//     try {
//         throw platform::MessageIdException<alm::resourcemgmt::NotAvailable>(
//             alm::resourcemgmt::NotAvailable{});
//     } catch (platform::UserFacingException const& e) {
//         show(e.messageText());            // localized through the catalogue, now
//         log(e.identifier());              // "alm:resourcemgmt:NotAvailable"
//     }
//
// what() returns the identifier text; it never consults the catalogue and never throws.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "alm/platform/Export.hpp"
#include "alm/platform/Messages.hpp"
#include "alm/platform/Unicode.hpp"

namespace platform {

/// The interface of exceptions whose text is meant for the user. It is not a std::exception
/// itself; the implementations (MessageIdException) are both.
class ALM_PLATFORM_API UserFacingException {
  public:
    /// An owned copy of the same dynamic type.
    [[nodiscard]] virtual std::unique_ptr<UserFacingException> clone() const = 0;

    /// Throws a copy of the same dynamic type.
    [[noreturn]] virtual void rethrow() const = 0;

    virtual ~UserFacingException();

    /// The identifier text, "component:key"; it never consults the catalogue and never throws.
    [[nodiscard]] virtual char const* what() const noexcept = 0;

    /// Appends the localized message text to `out`.
    virtual void appendText(std::u16string& out) const = 0;
    /// Appends the localized message text to `out`, converted to UTF-8.
    virtual void appendText(std::string& out) const = 0;

    /// The identifier and the localized text, as "identifier: text".
    [[nodiscard]] virtual std::u16string toU16String() const = 0;

    /// The identifier text, "component:key" (UTF-8).
    [[nodiscard]] virtual std::string const& identifier() const noexcept = 0;

    /// The message text, looked up in the catalogue in the global locale at the time of the call.
    [[nodiscard]] virtual std::u16string messageText() const = 0;

    /// The message identifier with its arguments.
    [[nodiscard]] virtual MessageId const& messageId() const noexcept = 0;

  protected:
    UserFacingException() = default;
    /// Copying is for the implementations (clone(), rethrow()); users copy through clone().
    UserFacingException(UserFacingException const&) = default;
    /// Copying is for the implementations; users copy through clone().
    UserFacingException& operator=(UserFacingException const&) = default;
};

/// A user-facing exception for one message-id type. It keeps a copy of the identifier (component,
/// key and arguments) and computes the identifier text once, when it is built.
template <typename Id>
class ALM_PLATFORM_API MessageIdException : public UserFacingException, public std::exception {
    static_assert(std::is_base_of_v<MessageId, Id>, "Id must be a message-id type");

  public:
    /// Keeps `id` and computes its identifier text.
    explicit MessageIdException(Id id) : m_id(std::move(id)), m_identifier(m_id.identifierText()) {}

    /// A copy of this exception, of the same type.
    [[nodiscard]] std::unique_ptr<UserFacingException> clone() const override {
        return std::make_unique<MessageIdException>(*this);
    }

    /// Throws a copy of this exception, of the same type.
    [[noreturn]] void rethrow() const override { throw MessageIdException(*this); }

    ~MessageIdException() override = default;

    /// The identifier text (stable; never consults the catalogue).
    [[nodiscard]] char const* what() const noexcept override { return m_identifier.c_str(); }

    /// Appends the message text to `out`.
    void appendText(std::u16string& out) const override { out += messageText(); }

    /// Appends the message text to `out`, in UTF-8.
    void appendText(std::string& out) const override { out += utf16ToUtf8(messageText()); }

    /// The identifier text, ": " and the message text.
    [[nodiscard]] std::u16string toU16String() const override {
        std::u16string text = utf8ToUtf16(m_identifier);
        text += u": ";
        text += messageText();
        return text;
    }

    /// The identifier text computed at construction.
    [[nodiscard]] std::string const& identifier() const noexcept override { return m_identifier; }

    /// The message text, looked up in the catalogue in the global locale.
    [[nodiscard]] std::u16string messageText() const override {
        return MessageCatalogue::getMessage(m_id, MessageCatalogue::globalLocale());
    }

    /// The message identifier with its arguments.
    [[nodiscard]] Id const& messageId() const noexcept override { return m_id; }

  private:
    Id m_id;
    std::string m_identifier;
};

}  // namespace platform
