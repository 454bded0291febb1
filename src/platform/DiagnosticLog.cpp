#include "alm/platform/DiagnosticLog.hpp"

#include <atomic>
#include <boost/log/core/core.hpp>
#include <boost/log/core/record.hpp>
#include <boost/log/keywords/channel.hpp>
#include <boost/log/keywords/severity.hpp>
#include <boost/log/sources/severity_channel_logger.hpp>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace platform {

namespace {

namespace logging = boost::log;

// The mask of one channel name: bit 32 set when the name has a mask of its own, which is then
// the low 32 bits; clear when the name uses the default mask. One word, so that a channel reads
// its mask with one atomic load, and a mask the host sets applies to the next record at once.
constexpr std::uint64_t OWN_MASK = std::uint64_t{1} << 32;

struct NameMask {
    std::atomic<std::uint64_t> word{0};
};

// The host's severity masks. Never destroyed, so that channels living in other static objects
// can still be asked for their mask while the process ends. A name's cell, once made, stays
// (resetting a name only marks it as using the default), so that channels keep a pointer to the
// cell of their name; there is a cell for each name a channel or the host has used.
struct SeverityMasks {
    std::mutex mutex;  // guards byName itself; the cells are atomic
    std::unordered_map<std::string, std::unique_ptr<NameMask>> byName;
    std::atomic<std::uint32_t> defaultMask{DiagnosticLogChannel::ALL_SEVERITIES};

    NameMask& cellOf(std::string const& name) {
        std::lock_guard<std::mutex> const lock(mutex);
        std::unique_ptr<NameMask>& cell = byName[name];
        if (!cell) {
            cell = std::make_unique<NameMask>();
        }
        return *cell;
    }
};

SeverityMasks& severityMasks() {
    static auto* masks = new SeverityMasks;
    return *masks;
}

}  // namespace

struct DiagnosticLogChannel::Impl {
    explicit Impl(std::string channelName)
        : name(std::move(channelName)),
          mask(severityMasks().cellOf(name)),
          logger(logging::keywords::channel = name) {}

    std::string name;
    NameMask& mask;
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
    std::uint64_t const word = m_impl->mask.word.load(std::memory_order_acquire);
    if ((word & OWN_MASK) != 0) {
        return static_cast<std::uint32_t>(word);
    }
    return severityMasks().defaultMask.load(std::memory_order_acquire);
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
    severityMasks().cellOf(name).word.store(OWN_MASK | mask, std::memory_order_release);
}

void DiagnosticLogChannel::resetEnabledSeverities(std::string const& name) {
    SeverityMasks& masks = severityMasks();
    std::lock_guard<std::mutex> const lock(masks.mutex);
    auto const found = masks.byName.find(name);
    if (found != masks.byName.end()) {
        found->second->word.store(0, std::memory_order_release);
    }
}

void DiagnosticLogChannel::setDefaultEnabledSeverities(std::uint32_t mask) {
    severityMasks().defaultMask.store(mask, std::memory_order_release);
}

std::uint32_t DiagnosticLogChannel::defaultEnabledSeverities() {
    return severityMasks().defaultMask.load(std::memory_order_acquire);
}

}  // namespace platform
