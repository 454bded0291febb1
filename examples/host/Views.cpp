#include "Views.hpp"

#include <sys/ioctl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "alm/platform/Unicode.hpp"

namespace example {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t BAR_WIDTH = 20;
// The bar gives way first, down to this many cells; below it the message is cut, then dropped.
constexpr std::size_t MIN_BAR_WIDTH = 8;
// A message cut shorter than this (with its ellipsis) says too little and is left out.
constexpr std::size_t MIN_MESSAGE_COLUMNS = 8;
constexpr std::size_t CALL_COLUMN = 8;
constexpr std::string_view ELLIPSIS = "\u2026";

std::string secondsText(std::chrono::steady_clock::duration duration) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(duration).count());
    return text;
}

// "about 3 s left", "about 2 min left": rounded to the nearest unit, which at this precision
// is as honest as the estimate.
std::string timeLeftText(double seconds) {
    if (seconds < 120.0) {
        return "about " + std::to_string(std::max(1L, std::lround(seconds))) + " s left";
    }
    return "about " + std::to_string(std::lround(seconds / 60.0)) + " min left";
}

std::string notificationLabel(int type) {
    switch (type) {
        case 0:
            return "[info]";
        case 1:
            return "[warning]";
        case 2:
            return "[error]";
        case 3:
            return "[status]";
        default:
            return "[message]";
    }
}

// Columns and cuts count code points: every character of the texts shown here (ASCII file names
// and messages) takes one column. Wide characters (CJK) would take two and make a line up to
// that much longer; measuring them needs the terminal's own tables, which a bar does not justify.
bool isContinuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U;
}

std::size_t columnsOf(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return !isContinuation(c); }));
}

// The longest prefix of `text` with at most `columns` characters.
std::string_view prefixOf(std::string_view text, std::size_t columns) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!isContinuation(text[i]) && seen++ == columns) {
            return text.substr(0, i);
        }
    }
    return text;
}

// `text` in at most `columns` columns: whole, or cut with an ellipsis in its last column.
std::string cutTo(std::string_view text, std::size_t columns) {
    if (columnsOf(text) <= columns) {
        return std::string(text);
    }
    if (columns == 0) {
        return {};
    }
    return std::string(prefixOf(text, columns - 1)) + std::string(ELLIPSIS);
}

// Text from an event, fit for one line of a terminal: control characters (a line break, a tab,
// an escape sequence's ESC) would move the cursor or change the terminal's state, so each
// becomes a space.
std::string oneLine(std::string_view text) {
    std::string line(text);
    std::replace_if(
        line.begin(), line.end(),
        [](char c) { return static_cast<unsigned char>(c) < 0x20U || c == '\x7f'; }, ' ');
    return line;
}

}  // namespace

// The parts of a bar line, from the most to the least important, and the line they make at a
// given width.
struct BarLine {
    std::string call;
    double progress = 0.0;  // 0 to 1
    std::string percent;    // " 41%"
    std::string elapsed;    // "1.6 s"
    std::string state;      // ", canceled" or ", failed": never left out before the bar
    std::string estimate;   // ", about 2 s left"
    std::string message;

    // call  [########------------]  41%  1.6 s, about 2 s left  message
    [[nodiscard]] std::string compose(std::size_t barWidth, bool padCall, bool withElapsed,
                                      bool withEstimate, std::string_view shownMessage) const {
        std::string text = call;
        if (padCall) {
            text.resize(std::max(text.size(), CALL_COLUMN), ' ');
        }
        if (barWidth > 0) {
            auto const filled = std::min(
                barWidth, static_cast<std::size_t>(std::floor(progress * barWidth + 1e-6)));
            text += " [" + std::string(filled, '#') + std::string(barWidth - filled, '-') + "]";
        }
        text += " " + percent;
        if (withElapsed) {
            text += "  " + elapsed;
        }
        text += state;
        if (withEstimate) {
            text += estimate;
        }
        if (!shownMessage.empty()) {
            text += "  ";
            text += shownMessage;
        }
        return text;
    }

    // The richest line that fits in `columns`: the bar shrinks first, down to MIN_BAR_WIDTH;
    // then the message is cut with an ellipsis, or left out when too little of it would be
    // left (and the bar takes back what it gave); then the estimate goes, the bar shrinks to
    // nothing, the call's padding and the time go. What still does not fit is cut with an
    // ellipsis.
    [[nodiscard]] std::string fit(std::size_t columns) const {
        auto const fits = [columns](std::string const& text) { return columnsOf(text) <= columns; };
        if (!message.empty()) {
            for (std::size_t bar = BAR_WIDTH; bar >= MIN_BAR_WIDTH; --bar) {
                if (std::string text = compose(bar, true, true, true, message); fits(text)) {
                    return text;
                }
            }
            // Two spaces go before the message.
            std::size_t const used = columnsOf(compose(MIN_BAR_WIDTH, true, true, true, {})) + 2;
            if (used + MIN_MESSAGE_COLUMNS <= columns) {
                return compose(MIN_BAR_WIDTH, true, true, true, cutTo(message, columns - used));
            }
        }
        for (bool const withEstimate : {true, false}) {
            std::size_t const narrowest = withEstimate ? MIN_BAR_WIDTH : 0;
            for (std::size_t bar = BAR_WIDTH + 1; bar-- > narrowest;) {
                if (std::string text = compose(bar, true, true, withEstimate, {}); fits(text)) {
                    return text;
                }
            }
        }
        for (bool const withElapsed : {true, false}) {
            if (std::string text = compose(0, false, withElapsed, false, {}); fits(text)) {
                return text;
            }
        }
        return cutTo(compose(0, false, false, false, {}), columns);
    }
};

// ---- JsonLinesView ----

void JsonLinesView::callStarted(std::string const& /*call*/, std::string const& /*operationId*/) {
    // The events carry the operation's identifier; the call's last line names the call.
}

void JsonLinesView::showEvent(std::u16string const& name, std::u16string const& channel,
                              alm::json const& payload) {
    writeLine({{"event", platform::utf16ToUtf8(name)},
               {"channel", platform::utf16ToUtf8(channel)},
               {"payload", payload}});
}

void JsonLinesView::callFinished(CallOutcome const& outcome) {
    alm::json line = {{"call", outcome.call}, {"id", outcome.operationId}};
    switch (outcome.status) {
        case CallOutcome::Status::Succeeded:
            line["status"] = "ok";
            line["result"] = alm::json::parse(outcome.text);
            break;
        case CallOutcome::Status::Failed:
            line["status"] = "error";
            line["error"] = outcome.text;
            break;
        case CallOutcome::Status::Canceled:
            line["status"] = "canceled";
            break;
    }
    writeLine(line);
}

void JsonLinesView::writeLine(alm::json const& line) {
    // Text that is not valid UTF-8 is replaced instead of failing: an exception here would reach
    // the code that reported the event.
    std::string const text = line.dump(-1, ' ', false, alm::json::error_handler_t::replace);
    std::lock_guard const lock(m_mutex);
    m_out << text << '\n' << std::flush;
}

// ---- ProgressBarView ----

ProgressBarView::ProgressBarView(std::ostream& out, std::ostream& log,
                                 std::optional<int> terminalFd)
    : m_out(out),
      m_log(log),
      m_terminalFd(terminalFd),
      m_redrawInterval(terminalFd ? Clock::duration(50ms) : Clock::duration(1s)) {}

void ProgressBarView::callStarted(std::string const& call, std::string const& operationId) {
    std::lock_guard const lock(m_mutex);
    m_bar = Bar{};
    m_bar.call = call;
    m_bar.operationId = operationId;
    m_changed = false;
}

void ProgressBarView::showEvent(std::u16string const& name, std::u16string const& /*channel*/,
                                alm::json const& payload) {
    if (name == u"OperationUpdate") {
        showProgress(payload);
    } else if (name == u"notifyUser") {
        std::string const line = notificationLabel(payload.value("type", 0)) + " " +
                                 payload.value("message", std::string());
        std::lock_guard const lock(m_mutex);
        printAbove(m_out, line);
    }
}

void ProgressBarView::showProgress(alm::json const& payload) {
    std::string const type = payload.value("type", std::string());
    std::string const message = payload.value("message", std::string());
    double const progress = payload.value("progress", 0.0);

    std::lock_guard const lock(m_mutex);
    if (payload.value("id", std::string()) != m_bar.operationId) {
        return;  // not the call under way
    }
    // Events reported by different threads may arrive out of order; the bar never moves back.
    m_bar.progress = std::max(m_bar.progress, progress);
    if (!message.empty()) {
        m_bar.message = message;
    }
    Clock::time_point const now = Clock::now();
    m_bar.estimator.update(progress, now);  // START sets where it starts; other totals count
    if (type == "START") {
        m_bar.startedAt = now;
        draw(now);
    } else if (type == "END") {
        m_bar.endedAt = now;
        // Elsewhere the bar's last line waits for callFinished, which knows whether it failed.
        if (m_terminalFd) {
            draw(now);
        }
    } else {
        m_bar.canceled = m_bar.canceled || type == "CANCELED";
        m_changed = true;
    }
}

void ProgressBarView::callFinished(CallOutcome const& outcome) {
    std::lock_guard const lock(m_mutex);
    if (m_bar.startedAt) {
        // The bar's line ends with the call's fate: drawn once more when the call failed (a bar
        // stopped short says nothing of why) and, off a terminal, its last line only now.
        m_bar.failed = outcome.status == CallOutcome::Status::Failed;
        if (!m_bar.endedAt) {
            m_bar.endedAt = Clock::now();
        }
        if (m_bar.failed || !m_terminalFd) {
            draw(Clock::now());
        }
    }
    if (m_onScreen) {
        m_out << '\n';  // the finished bar stays on its line
        m_onScreen = false;
    }
    std::string line = m_bar.startedAt ? std::string(CALL_COLUMN, ' ') : outcome.call;
    switch (outcome.status) {
        case CallOutcome::Status::Succeeded:
            line += " result: " + outcome.text;
            break;
        case CallOutcome::Status::Failed:
            line += " error: " + outcome.text;
            break;
        case CallOutcome::Status::Canceled:
            line += " canceled";
            break;
    }
    m_out << line << '\n' << std::flush;
    m_bar = Bar{};
}

void ProgressBarView::refresh() {
    std::lock_guard const lock(m_mutex);
    if (!m_bar.startedAt || m_bar.endedAt) {
        return;  // no bar under way
    }
    Clock::time_point const now = Clock::now();
    // On a terminal the bar's clock moves even when no event came; elsewhere a new line is only
    // worth writing for a change.
    if (now - m_lastDraw >= m_redrawInterval && (m_terminalFd || m_changed)) {
        draw(now);
    }
}

void ProgressBarView::printAbove(std::ostream& stream, std::string_view line) {
    bool const redraw = m_onScreen;
    eraseBar();
    stream << line << '\n' << std::flush;
    if (redraw) {
        draw(Clock::now());
    }
}

void ProgressBarView::draw(Clock::time_point now) {
    if (m_terminalFd) {
        // Read at every redraw, so that a bar follows the window's width within a redraw.
        std::size_t const width = terminalWidth();
        // The last column stays free: writing into it leaves the cursor waiting to wrap.
        std::string const text = barLine(now).fit(width - 1);
        m_out << clearRowsAbove(width) << '\r' << text << "\x1b[K" << std::flush;
        m_onScreen = true;
        m_drawnColumns = columnsOf(text);
    } else {
        BarLine const line = barLine(now);
        m_out << line.compose(BAR_WIDTH, true, true, true, line.message) << '\n' << std::flush;
    }
    m_lastDraw = now;
    m_changed = false;
}

void ProgressBarView::eraseBar() {
    if (m_onScreen) {
        m_out << clearRowsAbove(terminalWidth()) << "\r\x1b[K" << std::flush;
        m_onScreen = false;
    }
}

std::string ProgressBarView::clearRowsAbove(std::size_t width) const {
    // A window made narrower than the bar drawn last wraps that line over several rows in the
    // terminals that re-flow their lines (most do, tmux among them), with the cursor on its last
    // row: the rows above it are cleared too, or their part of the old bar would stay behind.
    // (A terminal that cuts lines instead loses as many lines above the bar from its screen.)
    std::size_t const rows = m_drawnColumns == 0 ? 1 : (m_drawnColumns + width - 1) / width;
    if (!m_onScreen || rows <= 1) {
        return {};
    }
    return "\x1b[" + std::to_string(rows - 1) + "A\r\x1b[J";  // up, then clear to the end
}

BarLine ProgressBarView::barLine(Clock::time_point now) const {
    // The total is never clamped by the library and may miss 1.0 by a rounding error.
    double const progress = std::clamp(m_bar.progress, 0.0, 1.0);
    auto const percent = static_cast<int>(std::floor(progress * 100.0 + 1e-6));
    Clock::duration const elapsed =
        m_bar.startedAt ? m_bar.endedAt.value_or(now) - *m_bar.startedAt : Clock::duration();

    BarLine line;
    line.call = oneLine(m_bar.call);
    line.progress = progress;
    char percentText[8];
    std::snprintf(percentText, sizeof percentText, "%3d%%", percent);
    line.percent = percentText;
    line.elapsed = secondsText(elapsed);
    if (m_bar.failed) {
        line.state = ", failed";
    } else if (m_bar.canceled) {
        line.state = m_bar.endedAt ? ", canceled" : ", canceling";
    } else if (!m_bar.endedAt && progress < 1.0) {
        if (std::optional<alm::ProgressEstimator::Seconds> const left =
                m_bar.estimator.remaining(now)) {
            line.estimate = ", " + timeLeftText(left->count());
        }
    }
    if (!m_bar.endedAt) {
        line.message = oneLine(m_bar.message);
    }
    return line;
}

std::size_t ProgressBarView::terminalWidth() const {
    winsize size{};
    if (m_terminalFd && ::ioctl(*m_terminalFd, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) {
        return size.ws_col;
    }
    return 80;
}

// ---- ProgressBarView::LineAboveBar ----

ProgressBarView::LineAboveBar::int_type ProgressBarView::LineAboveBar::overflow(int_type ch) {
    if (traits_type::eq_int_type(ch, traits_type::eof())) {
        return traits_type::not_eof(ch);
    }
    char const c = traits_type::to_char_type(ch);
    if (c == '\n') {
        std::lock_guard const lock(m_view.m_mutex);
        m_view.printAbove(m_view.m_log, m_line);
        m_line.clear();
    } else {
        m_line.push_back(c);
    }
    return ch;
}

std::streamsize ProgressBarView::LineAboveBar::xsputn(char const* text, std::streamsize count) {
    for (std::streamsize i = 0; i < count; ++i) {
        overflow(traits_type::to_int_type(text[i]));
    }
    return count;
}

}  // namespace example
