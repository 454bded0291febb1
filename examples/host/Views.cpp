#include "Views.hpp"

#include <sys/ioctl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/Unicode.hpp"

namespace example {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t BAR_WIDTH = 20;
constexpr std::size_t CALL_COLUMN = 8;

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

// The longest prefix of `text` with at most `width` bytes that does not split a UTF-8 character.
std::string_view fitTo(std::string_view text, std::size_t width) {
    if (text.size() <= width) {
        return text;
    }
    std::size_t cut = width;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U) {
        --cut;
    }
    return text.substr(0, cut);
}

}  // namespace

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
        draw(now);
    } else {
        m_bar.canceled = m_bar.canceled || type == "CANCELED";
        m_changed = true;
    }
}

void ProgressBarView::callFinished(CallOutcome const& outcome) {
    std::lock_guard const lock(m_mutex);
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
    std::string const text = barText(now);
    if (m_terminalFd) {
        m_out << '\r' << fitTo(text, terminalWidth() - 1) << "\x1b[K" << std::flush;
        m_onScreen = true;
    } else {
        m_out << text << '\n' << std::flush;
    }
    m_lastDraw = now;
    m_changed = false;
}

void ProgressBarView::eraseBar() {
    if (m_onScreen) {
        m_out << "\r\x1b[K" << std::flush;
        m_onScreen = false;
    }
}

std::string ProgressBarView::barText(Clock::time_point now) const {
    // The total is never clamped by the library and may miss 1.0 by a rounding error.
    double const progress = std::clamp(m_bar.progress, 0.0, 1.0);
    auto const filled = static_cast<std::size_t>(std::floor(progress * BAR_WIDTH + 1e-6));
    auto const percent = static_cast<int>(std::floor(progress * 100.0 + 1e-6));
    Clock::duration const elapsed =
        m_bar.startedAt ? m_bar.endedAt.value_or(now) - *m_bar.startedAt : Clock::duration();

    std::string text = m_bar.call;
    text.resize(std::max(text.size(), CALL_COLUMN), ' ');
    text += " [" + std::string(filled, '#') + std::string(BAR_WIDTH - filled, '-') + "] ";
    char percentText[8];
    std::snprintf(percentText, sizeof percentText, "%3d%%", percent);
    text += percentText;
    text += "  " + secondsText(elapsed);
    if (m_bar.canceled) {
        text += m_bar.endedAt ? ", canceled" : ", canceling";
    } else if (!m_bar.endedAt && progress < 1.0) {
        if (std::optional<alm::ProgressEstimator::Seconds> const left =
                m_bar.estimator.remaining(now)) {
            text += ", " + timeLeftText(left->count());
        }
    }
    if (!m_bar.endedAt && !m_bar.message.empty()) {
        text += "  " + m_bar.message;
    }
    return text;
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
