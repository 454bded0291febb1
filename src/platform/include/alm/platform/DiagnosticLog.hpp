// The platform's diagnostic log: named channels over Boost.Log records.
//
// A channel is a Boost.Log logger carrying two attributes on every record it opens:
// "Severity" (std::uint32_t, a severity code, one bit per kind: 0x4, 0x8, 0x100, 0x200, 0x800
// as the suite uses them) and "Channel" (std::string, the channel's name). The host sees the
// records through ordinary Boost.Log sinks and filters:
//
//     namespace expr = boost::log::expressions;
//     auto sink = boost::log::add_file_log("diagnostics.log");
//     sink->set_formatter(expr::stream << expr::attr<std::uint32_t>("Severity") << ' '
//                                      << expr::attr<std::string>("Channel") << ' '
//                                      << expr::smessage);
//     platform::DiagnosticLogChannel::setEnabledSeverities("alm.net", 0x800);  // errors only
//
// Writing a record (record_ostream comes from <boost/log/sources/record_ostream.hpp>; the suite's
// diagnostic-log output, which has its line finished, sets the same std::string "Message" value
// on the record directly):
//
//     platform::DiagnosticLogChannel channel("alm.net");
//     if ((channel.enabledSeverities() & code) && platform::DiagnosticLogChannel::loggingEnabled())
//         if (boost::log::record rec = channel.openRecord(code)) {
//             boost::log::record_ostream(rec) << text;
//             channel.pushRecord(std::move(rec));
//         }
//
// Severity masks. Each channel name has a mask of the severity codes it accepts, which the host
// can set at any time (also for channels that exist already). A name without a mask of its own
// uses the default mask, which is ALL_SEVERITIES (every code) unless the host changes it. The
// mask is advice to the writer, read through enabledSeverities(); what reaches the sinks is
// decided by the Boost.Log core's filters when a record is opened.
//
// Threads: all operations may be called from any thread. openRecord serializes on the channel's
// own lock; a record belongs to the thread that opened it until it is pushed.
//
// This header only declares boost::log::record; callers that open records include
// <boost/log/core/record.hpp> (and record_ostream.hpp to write their text).
#pragma once

#include <boost/log/detail/config.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "alm/platform/Export.hpp"

namespace boost {
BOOST_LOG_OPEN_NAMESPACE
class record;
BOOST_LOG_CLOSE_NAMESPACE
}  // namespace boost

namespace platform {

/// A named channel of the diagnostic log: opens records that carry its name and a severity code.
class ALM_PLATFORM_API DiagnosticLogChannel {
  public:
    /// The mask that accepts every severity code.
    static constexpr std::uint32_t ALL_SEVERITIES = 0xffffffffU;

    /// A channel named `name`; its records carry `name` as their "Channel" attribute.
    explicit DiagnosticLogChannel(std::string name);
    ~DiagnosticLogChannel();
    DiagnosticLogChannel(DiagnosticLogChannel const&) = delete;
    DiagnosticLogChannel& operator=(DiagnosticLogChannel const&) = delete;

    /// The channel's name, as given to the constructor.
    [[nodiscard]] std::string const& name() const noexcept;

    /// The mask of severity codes this channel accepts: the one set for its name, else the
    /// default mask.
    [[nodiscard]] std::uint32_t enabledSeverities() const;

    /// Whether the Boost.Log core accepts records at all.
    [[nodiscard]] static bool loggingEnabled();

    /// Opens a record carrying `severity` and this channel's name; an empty record when the
    /// core's filters (or those of every sink) reject it. Takes the channel's lock. Throws what
    /// the core's filters throw when the core's exception handler lets it through.
    boost::log::record openRecord(std::uint32_t severity);

    /// Hands a record opened by openRecord, with its message written, to the sinks. An empty
    /// record is ignored.
    void pushRecord(boost::log::record&& record);

    /// Sets the mask of the channel `name` (existing channels of that name included).
    static void setEnabledSeverities(std::string const& name, std::uint32_t mask);

    /// Makes the channel `name` use the default mask again.
    static void resetEnabledSeverities(std::string const& name);

    /// The mask of the names without a mask of their own; ALL_SEVERITIES at start.
    static void setDefaultEnabledSeverities(std::uint32_t mask);
    /// The mask used by the names without a mask of their own.
    [[nodiscard]] static std::uint32_t defaultEnabledSeverities();

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace platform
