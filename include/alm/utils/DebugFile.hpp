// A switchable trace of nested scopes in "DashboardsDebugFile.log", in the platform's temporary
// directory.
//
//     alm::utils::DebugFile::m_Active = true;        // the host switches tracing on
//     {
//         alm::utils::DebugFile outer("outer");      // "outer", then "{"
//         alm::utils::DebugFile inner("inner");      // "  inner", then "  {"
//     }                                              // "  }", then "}"
//
// Each scope writes its name and an opening brace when it starts and a closing brace when it
// ends, indented by two blanks per enclosing scope (at most 20 levels, 40 blanks). The file is
// opened, appended to and closed for every entry, so the trace survives a crash up to its last
// line, and it is only ever appended to, also across processes. With tracing off nothing is
// written and the depth does not change.
//
// Safety: the file has a fixed name in a directory other users may write to. It is opened
// without following a symbolic link at that name, and only when what was opened is a regular
// file owned by the current user with a single link; a file the library creates can be read
// and written by its owner only (mode 0600). Anything else makes the entry a no-op.
//
// Threads: no locking. The switch and the depth are plain variables, and scopes from several
// threads interleave their lines and disturb the depth: trace one thread at a time.
#pragma once

#include <fstream>  // kept: callers read the trace file they name
#include <string>

#include "alm/Export.hpp"

namespace alm::utils {

/// One traced scope: writes its opening when built and its closing when destroyed.
class ALM_API DebugFile {
  public:
    /// Opens a scope named `name` (blockBegin).
    explicit DebugFile(std::string const& name);
    /// Closes the scope (blockEnd). Never throws.
    virtual ~DebugFile();
    DebugFile(DebugFile const&) = delete;
    DebugFile& operator=(DebugFile const&) = delete;

    /// The file's path in generic form (forward slashes), UTF-8: the platform's temporary
    /// directory joined with "DashboardsDebugFile.log", or the file name alone (relative to the
    /// current directory) when the platform reports no temporary directory.
    static std::string getFullPath();

    /// The file opened for appending, created (mode 0600) when missing. A failed open, or a file
    /// refused for safety (see above), gives a stream in its failed state; nothing is reported.
    static std::ofstream openFile();

    /// Writes two blanks per level of the current depth, at most 20 levels.
    static void indent(std::ofstream& file);

    /// When tracing is on: writes `name` and "{" at the current depth, then one level deeper.
    static void blockBegin(std::string const& name);

    /// When tracing is on: one level shallower (never below 0), then writes "}" at that depth.
    static void blockEnd();

    static bool m_Active;      ///< the switch, off at start; set by the host
    static int m_IndentLevel;  ///< the current depth
};

}  // namespace alm::utils
