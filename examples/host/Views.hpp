// What the service side shows of its calls: a live progress bar, or one JSON line per event.
//
// The host connects a view to the connector's generic events (onAny) and tells it when each
// call starts and how it ended. The host wraps the view's listener with alm::onMainThread, so
// events reach it on the main thread; every member may still be called from any thread (a host
// without a dispatcher hears events on the thread that advances the operation), and each view
// serializes its output with a lock of its own. A view never calls into the library and never logs
// while it holds that lock.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "alm/IServiceConnector.hpp"
#include "alm/ProgressEstimator.hpp"

namespace example {

struct BarLine;

/// How a call ended, as the service side reports it.
struct CallOutcome {
    enum class Status { Succeeded, Failed, Canceled };

    std::string call;
    std::string operationId;  ///< as the events write it: 8-4-4-4-12 lower-case hexadecimal
    Status status = Status::Succeeded;
    std::string text;  ///< the compact JSON result on success, the error message on failure
};

class ServiceView {
  public:
    ServiceView() = default;
    ServiceView(ServiceView const&) = delete;
    ServiceView& operator=(ServiceView const&) = delete;
    virtual ~ServiceView() = default;

    /// The call `call` is about to be made under the operation `operationId`.
    virtual void callStarted(std::string const& call, std::string const& operationId) = 0;
    /// One generic event of the connector. Throws only std::bad_alloc.
    virtual void showEvent(std::u16string const& name, std::u16string const& channel,
                           alm::json const& payload) = 0;
    /// The call has ended (after its operation's END).
    virtual void callFinished(CallOutcome const& outcome) = 0;
    /// Called by the host's main loop about 20 times a second, to redraw what changed.
    virtual void refresh() {}
    /// Where log lines meant for standard error go while the view is on screen.
    virtual std::ostream& logStream() = 0;
};

/// Every generic event as one line {"event": name, "channel": channel, "payload": payload}, and
/// each call's end as {"call": name, "id": id, "status": "ok", "result": result}, with "status"
/// "error" and "error": message, or "status" "canceled". Lines are flushed one by one.
class JsonLinesView final : public ServiceView {
  public:
    /// Writes to `out`; log lines go to `log`. Both must outlive the view.
    JsonLinesView(std::ostream& out, std::ostream& log) : m_out(out), m_log(log) {}

    void callStarted(std::string const& call, std::string const& operationId) override;
    void showEvent(std::u16string const& name, std::u16string const& channel,
                   alm::json const& payload) override;
    void callFinished(CallOutcome const& outcome) override;
    std::ostream& logStream() override { return m_log; }

  private:
    void writeLine(alm::json const& line);

    std::mutex m_mutex;
    std::ostream& m_out;
    std::ostream& m_log;
};

/// A progress bar for the call under way, fed by its "OperationUpdate" events, with
/// "notifyUser" events and the calls' results as lines above it:
///
///     info: Analysing 24 files (12345 lines)
///     analyze  [########------------]  41%  1.7 s, about 2 s left  Analysing src/module13.cpp
///
/// The time left comes from an alm::ProgressEstimator fed with every event's total. START and
/// END are drawn at once; the states in between are only recorded by the event and
/// drawn by refresh(), so that a flood of events costs the work a lock and a few copies. On a
/// terminal the bar is redrawn in place (carriage return, erase to end of line) at most every
/// 50 ms, and fitted to the terminal's width read at each redraw: at any width from 20 columns the
/// line stays short of it, the bar shrinking first, then the message cut with an ellipsis, then
/// the time-left estimate, the bar and the time left out. After a window is made narrower the
/// rows over which the terminal re-flowed the old bar are cleared as well. Otherwise it uses no
/// control characters, writes a new line at most once a second and never cuts a line. A failed
/// call's bar ends with ", failed", a cancelled one's with ", canceled"; the error or the result
/// follows on a line of its own.
class ProgressBarView final : public ServiceView {
  public:
    /// Writes to `out` and logs to `log` (both must outlive the view); `terminalFd` is the file
    /// descriptor behind `out` when it is a terminal.
    ProgressBarView(std::ostream& out, std::ostream& log, std::optional<int> terminalFd);

    void callStarted(std::string const& call, std::string const& operationId) override;
    void showEvent(std::u16string const& name, std::u16string const& channel,
                   alm::json const& payload) override;
    void callFinished(CallOutcome const& outcome) override;
    void refresh() override;
    std::ostream& logStream() override { return m_logStream; }

  private:
    using Clock = std::chrono::steady_clock;

    // Hands each complete line written to it to the view, which prints it above the bar.
    // StreamOutput writes each log record as one line under its own lock, so this buffer is
    // used by one thread at a time.
    class LineAboveBar final : public std::streambuf {
      public:
        explicit LineAboveBar(ProgressBarView& view) : m_view(view) {}

      protected:
        int_type overflow(int_type ch) override;
        std::streamsize xsputn(char const* text, std::streamsize count) override;

      private:
        ProgressBarView& m_view;
        std::string m_line;
    };

    struct Bar {
        std::string call;
        std::string operationId;
        double progress = 0.0;
        std::string message;
        std::optional<Clock::time_point> startedAt;
        std::optional<Clock::time_point> endedAt;
        bool canceled = false;
        bool failed = false;
        alm::ProgressEstimator estimator;
    };

    void showProgress(alm::json const& payload);
    void printAbove(std::ostream& stream, std::string_view line);
    void draw(Clock::time_point now);
    void eraseBar();
    // What clears the rows over which a terminal now `width` wide wrapped the bar drawn last,
    // but for the row of the cursor, and takes the cursor to the first of them.
    [[nodiscard]] std::string clearRowsAbove(std::size_t width) const;
    [[nodiscard]] BarLine barLine(Clock::time_point now) const;
    [[nodiscard]] std::size_t terminalWidth() const;

    std::mutex m_mutex;
    std::ostream& m_out;
    std::ostream& m_log;
    std::optional<int> m_terminalFd;
    Clock::duration m_redrawInterval;
    LineAboveBar m_logBuffer{*this};
    std::ostream m_logStream{&m_logBuffer};

    Bar m_bar;
    bool m_onScreen = false;         // a bar is drawn on the terminal's current line
    bool m_changed = false;          // the bar has changed since it was last drawn
    std::size_t m_drawnColumns = 0;  // how wide the bar on screen was drawn
    Clock::time_point m_lastDraw;
};

}  // namespace example
