// The usage-data service: records of key-to-value entries that components hand to the host,
// each under a three-part identification.
//
//     platform::UsageData data;
//     data.setKeyValue("operationId", u"notifyUser");
//     data.setKeyValue("parameters", std::vector<std::u16string>{u"a", u"b"});
//     data.setKeyValue("licenseState", std::int64_t{3});
//     int status = platform::logUsageData({"VV", "VV_DASHBOARD", "VV_DASHBOARD_DIAGNOSTICS"},
//                                         data, platform::UsageDataOptions{});
//
// The host observes records by subscribing (subscribeUsageData) and may name a file to which
// every record is appended as one line of JSON (setUsageDataFile):
//
//     {"identity":{"product":"VV","feature":"VV_DASHBOARD","event":"VV_DASHBOARD_DIAGNOSTICS",
//      "schemaVersion":1},"time":1700000000000,
//      "data":{"operationId":"notifyUser","parameters":["a","b"],"licenseState":3}}
//
// Entries keep the order in which their keys were first set. Text is written as UTF-8; a lone
// surrogate in UTF-16 text is written as U+FFFD, so every record yields a valid line.
//
// Everything here may be called from any thread. Lines of concurrent records never interleave.
// Subscribers run synchronously on the thread that logs the record, after the record has been
// written to the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/signals2/connection.hpp>

#include "alm/platform/Export.hpp"

namespace platform {

/// A record of key-to-value entries. Values are UTF-16 text, lists of UTF-16 text or integers.
class ALM_PLATFORM_API UsageData {
  public:
    /// The value of one entry: text, a list of texts or an integer.
    using Value = std::variant<std::u16string, std::vector<std::u16string>, std::int64_t>;
    /// One entry: its key (UTF-8) and its value.
    using Entry = std::pair<std::string, Value>;

    /// Sets `key` to the text `value`: replaces any value the key had (keeping the key's place)
    /// or appends a new entry. The same holds for the other two setKeyValue overloads.
    void setKeyValue(std::string const& key, std::u16string const& value);
    /// Sets `key` to the list `values`, written as a JSON array.
    void setKeyValue(std::string const& key, std::vector<std::u16string> const& values);
    /// Sets `key` to the integer `value`.
    void setKeyValue(std::string const& key, std::int64_t value);

    /// The value of `key`, or null.
    [[nodiscard]] Value const* find(std::string const& key) const;

    /// The entries in the order their keys were first set.
    [[nodiscard]] std::vector<Entry> const& entries() const noexcept { return m_entries; }

  private:
    void set(std::string const& key, Value value);

    std::vector<Entry> m_entries;
};

/// The identification of a record: three texts, most general first, and the record layout's
/// version.
struct UsageRecordIdentity {
    std::string product;    ///< the product the record belongs to, for example "VV"
    std::string feature;    ///< the feature within the product
    std::string event;      ///< the kind of event the record reports
    int schemaVersion = 1;  ///< the version of the record's layout
};

/// How a record is sent.
struct UsageDataOptions {
    /// Hand the record to the subscribers.
    bool deliverToSubscribers = true;
    /// Append the record to the usage-data file, when one is set.
    bool appendToFile = true;
};

/// Status values of logUsageData.
inline constexpr int USAGE_DATA_OK = 0;
/// The usage-data file could not be opened or written; the record is not in it.
inline constexpr int USAGE_DATA_WRITE_FAILED = 1;

/// Hands a record to the service: appends it to the usage-data file (if one is set) and then
/// delivers it to the subscribers. Returns USAGE_DATA_OK, or USAGE_DATA_WRITE_FAILED when the
/// file could not be written (the subscribers still receive the record). An exception thrown by a
/// subscriber propagates to the caller; the subscribers after it do not receive the record.
ALM_PLATFORM_API int logUsageData(UsageRecordIdentity const& identity, UsageData const& data,
                                  UsageDataOptions const& options);

/// Receives each record logged after it subscribed, on the logging thread.
using UsageDataSubscriber = std::function<void(UsageRecordIdentity const&, UsageData const&)>;

/// Adds a subscriber that receives every later record; disconnect the connection to remove it.
ALM_PLATFORM_API boost::signals2::connection subscribeUsageData(UsageDataSubscriber subscriber);

/// Names the file to which each later record is appended as one JSON line (created when
/// missing); std::nullopt stops writing records to a file.
ALM_PLATFORM_API void setUsageDataFile(std::optional<std::filesystem::path> file);

/// The file that records are appended to, if any.
ALM_PLATFORM_API std::optional<std::filesystem::path> usageDataFile();

}  // namespace platform
