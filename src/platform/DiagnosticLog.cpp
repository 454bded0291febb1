#include "alm/platform/DiagnosticLog.hpp"

#include <boost/log/core/core.hpp>
#include <boost/log/core/record.hpp>
#include <boost/log/keywords/channel.hpp>
#include <boost/log/keywords/severity.hpp>
#include <boost/log/sources/severity_channel_logger.hpp>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace platform {

namespace {

namespace logging = boost::log;

// The host's severity masks. Never destroyed, so that channels living in other static objects
// can still be asked for their mask while the process ends.
struct SeverityMasks {
    std::shared_mutex mutex;
    std::unordered_map<std::string, std::uint32_t> byName;
    std::uint32_t defaultMask = DiagnosticLogChannel::ALL_SEVERITIES;
};

SeverityMasks& severityMasks() {
    static auto* masks = new SeverityMasks;
    return *masks;
}

}  // namespace

struct DiagnosticLogChannel::Impl {
    explicit Impl(std::string channelName)
        : name(std::move(channelName)), logger(logging::keywords::channel = name) {}

    std::string name;
    // The _mt logger serializes open_record on a lock of its own.
    logging::sources::severity_channel_logger_mt<std::uint32_t, std::string> logger;
};

DiagnosticLogChannel::DiagnosticLogChannel(std::string name)
    : m_impl(std::make_unique<Impl>(std::move(name))) {}

DiagnosticLogChannel::~DiagnosticLogChannel() = default;

std::string const& DiagnosticLogChannel::name() const noexcept {
    return m_impl->name;
}

std::uint32_t DiagnosticLogChannel::enabledSeverities() const {
    SeverityMasks& masks = severityMasks();
    std::shared_lock<std::shared_mutex> const lock(masks.mutex);
    auto const found = masks.byName.find(m_impl->name);
    return found != masks.byName.end() ? found->second : masks.defaultMask;
}

bool DiagnosticLogChannel::loggingEnabled() {
    return logging::core::get()->get_logging_enabled();
}

logging::record DiagnosticLogChannel::openRecord(std::uint32_t severity) {
    return m_impl->logger.open_record(logging::keywords::severity = severity);
}

void DiagnosticLogChannel::pushRecord(logging::record&& record) {
    if (record) {
        m_impl->logger.push_record(std::move(record));
    }
}

void DiagnosticLogChannel::setEnabledSeverities(std::string const& name, std::uint32_t mask) {
    SeverityMasks& masks = severityMasks();
    std::lock_guard<std::shared_mutex> const lock(masks.mutex);
    masks.byName[name] = mask;
}

void DiagnosticLogChannel::resetEnabledSeverities(std::string const& name) {
    SeverityMasks& masks = severityMasks();
    std::lock_guard<std::shared_mutex> const lock(masks.mutex);
    masks.byName.erase(name);
}

void DiagnosticLogChannel::setDefaultEnabledSeverities(std::uint32_t mask) {
    SeverityMasks& masks = severityMasks();
    std::lock_guard<std::shared_mutex> const lock(masks.mutex);
    masks.defaultMask = mask;
}

std::uint32_t DiagnosticLogChannel::defaultEnabledSeverities() {
    SeverityMasks& masks = severityMasks();
    std::shared_lock<std::shared_mutex> const lock(masks.mutex);
    return masks.defaultMask;
}

}  // namespace platform
