// Argument templates: "Opened {0} for {user}" expanded from positional and named arguments.
//
//     alm::utils::ArgFormatter formatter;
//     formatter.addIndexedArgument("a.txt");
//     formatter.addNamedArgument("user", "ann");
//     std::string text = formatter.formatString("Opened {0} for {user}");  // "... a.txt for ann"
//     formatter.clear();                                                   // ready for the next
//
// Grammar. Braces are counted over the whole template. A placeholder runs from a "{" met outside
// any placeholder to the "}" that brings the count back to zero; its key is everything between
// them, inner braces included. Then:
// - "{}" is copied unchanged;
// - a key written with doubled braces ("{{name}}") writes the key itself ("{name}"), one level of
//   braces removed;
// - a key that starts like a base-10 number (optional white space and sign, then digits; the
//   rest is ignored, "1x" reads as 1) within the 64-bit signed range selects a positional
//   argument; a position past the last argument, or a negative one, writes nothing;
// - any other key is looked up by name (case-sensitive) and writes nothing when absent;
// - a "}" outside any placeholder and an unterminated placeholder are copied unchanged.
// Nothing in a template makes formatting fail; only an exhausted allocation throws.
//
// Threads: no locking. One formatter is used by one thread at a time; concurrent calls of the
// const member functions alone are safe.
//
// Named arguments live in an unordered map, positional ones in a vector, both public so that a
// caller may inspect or fill them directly. A template expanded often can be parsed once
// (Template), which saves scanning its text again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "alm/Export.hpp"

namespace alm::utils {

namespace detail {
struct TemplateAccess;
}

/// Positional and named arguments, and the expansion of templates from them.
class ALM_API ArgFormatter {
  public:
    /// A template parsed once, to be expanded many times by formatTo: it expands exactly as its
    /// text does through formatString, without scanning the text again.
    class ALM_API Template {
      public:
        Template() = default;
        /// Parses `text`, as assign() does.
        explicit Template(std::string_view text) { assign(text); }

        /// Parses `text` as the new template, reusing the storage of the old one.
        void assign(std::string_view text);

        /// The template's text as it was given.
        [[nodiscard]] std::string const& text() const noexcept { return m_text; }

      private:
        friend struct detail::TemplateAccess;  // the library's expander reads the pieces

        // Literal text followed by a placeholder; the last piece of a template may have no key.
        struct Piece {
            std::size_t literalBegin = 0;
            std::size_t literalLength = 0;
            std::size_t keyBegin = 0;
            std::size_t keyLength = 0;
            std::uint64_t keyTag = 0;
            bool hasKey = false;
            bool doubled = false;   // "{{name}}": the key itself is written first
            bool numbered = false;  // the key reads as a position
            std::uint64_t position = 0;
        };

        std::string m_text;
        std::vector<Piece> m_pieces;
    };

    ArgFormatter() = default;

    /// Appends `value` as the next positional argument (position 0 is the first added).
    void addIndexedArgument(std::string value);

    /// Sets the named argument `name` to `value`, adding the name or replacing its earlier value.
    void addNamedArgument(std::string name, std::string value);

    /// Like addNamedArgument, from views of the texts, which are copied.
    void setNamedArgument(std::string_view name, std::string_view value);

    /// Removes all named and all positional arguments.
    void clear() noexcept;

    /// The expansion of `format` with the current arguments (grammar above). The arguments are
    /// not changed. Throws only std::bad_alloc.
    [[nodiscard]] std::string formatString(std::string const& format) const;

    /// Appends the expansion of `format` to `out` (grammar above), reusing the capacity `out`
    /// already has. `format` must not view the text of `out` itself.
    void formatTo(std::string& out, std::string_view format) const;

    /// Appends the expansion of the parsed template `format` to `out`.
    void formatTo(std::string& out, Template const& format) const;

    /// The value of the named argument `name`, or null when there is none. The pointer is valid
    /// until the formatter is next changed. Throws only std::bad_alloc.
    [[nodiscard]] std::string const* findNamedArgument(std::string_view name) const;

    /// The number of positional arguments.
    [[nodiscard]] std::size_t indexedArgumentCount() const noexcept {
        return indexedArguments.size();
    }

  public:
    std::unordered_map<std::string, std::string> namedArguments;  ///< name to value, exact names
    std::vector<std::string> indexedArguments;                    ///< positional, 0 the first
};

}  // namespace alm::utils
