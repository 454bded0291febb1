// Argument templates: "Opened {0} for {user}" expanded from positional and named arguments.
//
//     alm::utils::ArgFormatter formatter;
//     formatter.addIndexedArgument("a.txt");
//     formatter.addNamedArgument("user", "ann");
//     std::string text = formatter.formatString("Opened {0} for {user}");  // "Opened a.txt for
//     ann" formatter.clear();                                                  // ready for the
//     next one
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
// Cost: named arguments are kept in a flat list searched in order, which beats hashing for the
// handful of names a log record carries, and clear() keeps the storage of earlier arguments for
// reuse, so a formatter that expands one record after another settles into allocating only for
// the texts handed to it. Lookups are linear in the number of named arguments.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "alm/Export.hpp"

namespace alm::utils {

class ALM_API ArgFormatter {
  public:
    ArgFormatter() = default;

    /// Appends `value` as the next positional argument (position 0 is the first added).
    void addIndexedArgument(std::string value);

    /// Sets the named argument `name` to `value`, adding the name or replacing its earlier value.
    void addNamedArgument(std::string name, std::string value);

    /// Like addNamedArgument, but copies both texts into storage kept from earlier arguments, so
    /// that a formatter reused record after record does not allocate for them.
    void setNamedArgument(std::string_view name, std::string_view value);

    /// Removes all named and all positional arguments.
    void clear() noexcept;

    /// The expansion of `format` with the current arguments (grammar above). The arguments are
    /// not changed. Throws only std::bad_alloc.
    [[nodiscard]] std::string formatString(std::string const& format) const;

    /// Appends the expansion of `format` to `out` (grammar above), reusing the capacity `out`
    /// already has. `format` must not view the text of `out` itself.
    void formatTo(std::string& out, std::string_view format) const;

    /// The value of the named argument `name`, or null when there is none. The pointer is valid
    /// until the formatter is next changed.
    [[nodiscard]] std::string const* findNamedArgument(std::string_view name) const noexcept;

    /// The number of positional arguments.
    [[nodiscard]] std::size_t indexedArgumentCount() const noexcept {
        return indexedArguments.size();
    }

  private:
    struct NamedArgument {
        std::string name;
        std::string value;
    };

    NamedArgument* findSlot(std::string_view name) noexcept;
    NamedArgument& nextFreeSlot();
    void expandKey(std::string& out, std::string_view key) const;

    // The first namedCount entries are the named arguments; the entries after them are left over
    // from before the last clear() and only lend their storage to later arguments.
    std::vector<NamedArgument> namedArguments;
    std::size_t namedCount = 0;
    std::vector<std::string> indexedArguments;
};

}  // namespace alm::utils
