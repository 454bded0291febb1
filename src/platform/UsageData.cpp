#include "alm/platform/UsageData.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>

#include <boost/signals2/signal.hpp>
#include <nlohmann/json.hpp>

#include "alm/platform/Unicode.hpp"

namespace platform {
namespace {

struct Service {
    std::mutex fileMutex;  // guards `file` and serializes appends, so lines never interleave
    std::optional<std::filesystem::path> file;
    boost::signals2::signal<void(UsageRecordIdentity const&, UsageData const&)> subscribers;
};

Service& service() {
    // Never destroyed: records may be logged from static destructors of other libraries.
    static auto* instance = new Service;
    return *instance;
}

// Record text always goes out as valid UTF-8: a lone surrogate becomes U+FFFD, since no JSON
// text may hold the ill-formed bytes of the plain conversion.
std::string toValidUtf8(std::u16string const& text) {
    return utf16ToValidUtf8(text);
}

// An ordered JSON object keeps the record's keys in the order they were set.
using OrderedJson = nlohmann::ordered_json;

OrderedJson toJson(UsageData::Value const& value) {
    struct Visitor {
        OrderedJson operator()(std::u16string const& text) const { return toValidUtf8(text); }
        OrderedJson operator()(std::vector<std::u16string> const& texts) const {
            OrderedJson list = OrderedJson::array();
            for (auto const& text : texts) {
                list.push_back(toValidUtf8(text));
            }
            return list;
        }
        OrderedJson operator()(std::int64_t number) const { return number; }
    };
    return std::visit(Visitor{}, value);
}

std::string toLine(UsageRecordIdentity const& identity, UsageData const& data) {
    OrderedJson record;
    record["identity"] = {{"product", identity.product},
                          {"feature", identity.feature},
                          {"event", identity.event},
                          {"schemaVersion", identity.schemaVersion}};
    record["time"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    OrderedJson& entries = record["data"] = OrderedJson::object();
    for (auto const& [key, value] : data.entries()) {
        entries[key] = toJson(value);
    }
    // Keys are narrow text from the caller and may be ill-formed UTF-8; replacing such bytes
    // keeps the record instead of losing it.
    return record.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

bool append(std::filesystem::path const& file, std::string const& line) {
    std::ofstream out(file, std::ios::out | std::ios::app | std::ios::binary);
    if (!out) {
        return false;
    }
    out << line << '\n';
    out.flush();
    return static_cast<bool>(out);
}

}  // namespace

void UsageData::setKeyValue(std::string const& key, std::u16string const& value) {
    set(key, Value(value));
}

void UsageData::setKeyValue(std::string const& key, std::vector<std::u16string> const& values) {
    set(key, Value(values));
}

void UsageData::setKeyValue(std::string const& key, std::int64_t value) {
    set(key, Value(value));
}

UsageData::Value const* UsageData::find(std::string const& key) const {
    auto const it = std::find_if(m_entries.begin(), m_entries.end(),
                                 [&key](Entry const& entry) { return entry.first == key; });
    return it == m_entries.end() ? nullptr : &it->second;
}

void UsageData::set(std::string const& key, Value value) {
    auto const it = std::find_if(m_entries.begin(), m_entries.end(),
                                 [&key](Entry const& entry) { return entry.first == key; });
    if (it != m_entries.end()) {
        it->second = std::move(value);
    } else {
        m_entries.emplace_back(key, std::move(value));
    }
}

int logUsageData(UsageRecordIdentity const& identity, UsageData const& data,
                 UsageDataOptions const& options) {
    Service& s = service();
    int status = USAGE_DATA_OK;
    if (options.appendToFile) {
        std::lock_guard lock(s.fileMutex);
        if (s.file && !append(*s.file, toLine(identity, data))) {
            status = USAGE_DATA_WRITE_FAILED;
        }
    }
    if (options.deliverToSubscribers) {
        s.subscribers(identity, data);
    }
    return status;
}

boost::signals2::connection subscribeUsageData(UsageDataSubscriber subscriber) {
    return service().subscribers.connect(std::move(subscriber));
}

void setUsageDataFile(std::optional<std::filesystem::path> file) {
    Service& s = service();
    std::lock_guard lock(s.fileMutex);
    s.file = std::move(file);
}

std::optional<std::filesystem::path> usageDataFile() {
    Service& s = service();
    std::lock_guard lock(s.fileMutex);
    return s.file;
}

}  // namespace platform
