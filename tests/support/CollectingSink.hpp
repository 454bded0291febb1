// A Boost.Log sink, as a host would attach one, that keeps each record's severity code, channel
// name and message.
#pragma once

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace alm::test {

struct SeenRecord {
    std::uint32_t severity;
    std::string channel;
    std::string message;
};

// Boost.Log's frontend already serializes consume() for a synchronized_feeding backend. The mutex
// is still needed because seen() and clear() are called directly on the backend, outside the
// frontend's lock, possibly while another thread logs.
class CollectingBackend
    : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
  public:
    void consume(boost::log::record_view const& record) {
        auto const severity = boost::log::extract<std::uint32_t>("Severity", record);
        auto const channel = boost::log::extract<std::string>("Channel", record);
        auto const message = boost::log::extract<std::string>("Message", record);
        std::lock_guard<std::mutex> const lock(m_mutex);
        m_seen.push_back({severity ? *severity : 0U, channel ? *channel : "<none>",
                          message ? *message : "<none>"});
    }

    // Returns a copy made under the lock, so the caller can walk it while further records arrive.
    std::vector<SeenRecord> seen() {
        std::lock_guard<std::mutex> const lock(m_mutex);
        return m_seen;
    }
    void clear() {
        std::lock_guard<std::mutex> const lock(m_mutex);
        m_seen.clear();
    }

  private:
    std::mutex m_mutex;
    std::vector<SeenRecord> m_seen;
};

/// Attaches a collecting sink to the Boost.Log core for its lifetime.
class CollectingSink {
  public:
    CollectingSink()
        : m_backend(boost::make_shared<CollectingBackend>()),
          m_sink(boost::make_shared<Sink>(m_backend)) {
        boost::log::core::get()->add_sink(m_sink);
    }
    // The core shares ownership of the sink, so without this call it would go on collecting after
    // the fixture is gone.
    ~CollectingSink() { boost::log::core::get()->remove_sink(m_sink); }
    CollectingSink(CollectingSink const&) = delete;
    CollectingSink& operator=(CollectingSink const&) = delete;

    std::vector<SeenRecord> seen() { return m_backend->seen(); }
    void clear() { m_backend->clear(); }

  private:
    using Sink = boost::log::sinks::synchronous_sink<CollectingBackend>;
    // Declared before m_sink because members are initialized in this order and the frontend is
    // built from the backend.
    boost::shared_ptr<CollectingBackend> m_backend;
    boost::shared_ptr<Sink> m_sink;
};

}  // namespace alm::test
