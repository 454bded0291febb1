// Runs the example host in child processes and checks what it prints: the events of every call
// in --json mode, cancellation by SIGINT, plain output without control characters, the bar on
// terminals of several widths and one made narrower during a call, a failed call, the
// command-line errors, and the README's minimal program.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/TempDir.hpp"

extern char** environ;

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous bounds for the sanitizer builds; a healthy run takes a fraction of a second.
constexpr auto RUN_TIMEOUT = 60s;

struct Finished {
    int status = -1;  ///< the exit code, or minus the signal that ended the process
    std::string out;
    std::string err;
};

// A child process whose standard output and error are read through pipes, or both through a
// pseudo-terminal (with TERM=xterm and `columns` columns), as in an interactive shell.
class Child {
  public:
    enum class Output { Pipes, Terminal };

    explicit Child(std::vector<std::string> args, Output output = Output::Pipes,
                   unsigned short columns = 80) {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (output == Output::Pipes || !std::string_view(*entry).starts_with("TERM=")) {
                environment.emplace_back(*entry);
            }
        }
        int childOut = -1;
        int childErr = -1;
        if (output == Output::Terminal) {
            environment.emplace_back("TERM=xterm");
            m_outFd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (m_outFd < 0 || ::grantpt(m_outFd) != 0 || ::unlockpt(m_outFd) != 0) {
                throw std::runtime_error("no pseudo-terminal");
            }
            childOut = childErr = ::open(::ptsname(m_outFd), O_RDWR | O_NOCTTY | O_CLOEXEC);
            setColumns(columns);
        } else {
            int out[2];
            int err[2];
            if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
                throw std::runtime_error("pipe2 failed");
            }
            m_outFd = out[0];
            m_errFd = err[0];
            childOut = out[1];
            childErr = err[1];
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, childOut, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, childErr, STDERR_FILENO);
        // The child starts with SIGINT at its default and unblocked, whatever the test runner
        // set for itself.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t signals;
        sigemptyset(&signals);
        posix_spawnattr_setsigmask(&attributes, &signals);
        sigaddset(&signals, SIGINT);
        posix_spawnattr_setsigdefault(&attributes, &signals);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        int const error =
            posix_spawn(&m_pid, argv[0], &actions, &attributes, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(childOut);
        if (childErr != childOut) {
            ::close(childErr);
        }
        if (error != 0) {
            m_pid = -1;
            throw std::runtime_error("cannot start " + args[0]);
        }
    }

    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;

    ~Child() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        closeFd(m_outFd);
        closeFd(m_errFd);
    }

    /// Reads until `done(output so far)` holds; false when the output ends first or time is up.
    bool readUntil(std::function<bool(std::string const&)> const& done,
                   Clock::duration timeout = RUN_TIMEOUT) {
        Clock::time_point const deadline = Clock::now() + timeout;
        while (!done(m_out)) {
            if (!pump(deadline)) {
                return done(m_out);
            }
        }
        return true;
    }

    void signal(int number) const { ::kill(m_pid, number); }

    /// Reads what the program has written so far, then gives its terminal `columns` columns.
    /// Returns how much output there was before the change.
    std::size_t resize(unsigned short columns) {
        while (pump(Clock::now() + 1ms, 0ms)) {
        }
        setColumns(columns);
        return m_out.size();
    }

    /// Reads everything and waits for the process to end; kills it after `timeout`.
    Finished finish(Clock::duration timeout = RUN_TIMEOUT) {
        Clock::time_point const deadline = Clock::now() + timeout;
        while (pump(deadline)) {
        }
        if (m_outFd >= 0 || m_errFd >= 0) {
            ADD_FAILURE() << "the program did not end in time; killing it";
            ::kill(m_pid, SIGKILL);
        }
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        Finished finished;
        finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        finished.out = m_out;
        finished.err = m_err;
        return finished;
    }

  private:
    static void closeFd(int& fd) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

    void setColumns(unsigned short columns) const {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = columns;
        if (::ioctl(m_outFd, TIOCSWINSZ, &size) != 0) {
            throw std::runtime_error("cannot set the terminal's size");
        }
    }

    // Reads what is there; false once both pipes are closed, the deadline has passed or, with
    // `wait` given, nothing came in that time.
    bool pump(Clock::time_point deadline,
              std::optional<std::chrono::milliseconds> wait = std::nullopt) {
        std::vector<pollfd> fds;
        for (int const fd : {m_outFd, m_errFd}) {
            if (fd >= 0) {
                fds.push_back({fd, POLLIN, 0});
            }
        }
        auto const left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (fds.empty() || left <= 0ms) {
            return false;
        }
        int const ready =
            ::poll(fds.data(), fds.size(), static_cast<int>(wait.value_or(left).count()));
        if (ready < 0) {
            return errno == EINTR;
        }
        if (ready == 0 && wait) {
            return false;
        }
        for (pollfd const& entry : fds) {
            if (entry.revents == 0) {
                continue;
            }
            bool const isOut = entry.fd == m_outFd;
            char buffer[4096];
            ssize_t const count = ::read(entry.fd, buffer, sizeof buffer);
            if (count > 0) {
                (isOut ? m_out : m_err).append(buffer, static_cast<std::size_t>(count));
            } else if (count == 0 || errno != EINTR) {
                closeFd(isOut ? m_outFd : m_errFd);
            }
        }
        return true;
    }

    pid_t m_pid = -1;
    int m_outFd = -1;
    int m_errFd = -1;
    std::string m_out;
    std::string m_err;
};

std::vector<std::string> hostCommand(std::vector<std::string> args) {
    args.insert(args.begin(), ALM_EXAMPLE_HOST);
    return args;
}

Finished runHost(std::vector<std::string> args) {
    Child child(hostCommand(std::move(args)));
    return child.finish();
}

std::vector<json> jsonLines(std::string const& text) {
    std::vector<json> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        json parsed = json::parse(line, nullptr, false);
        EXPECT_TRUE(parsed.is_object()) << "not a JSON object: " << line;
        lines.push_back(std::move(parsed));
    }
    return lines;
}

std::vector<json> eventsNamed(std::vector<json> const& lines, std::string const& name) {
    std::vector<json> events;
    for (json const& line : lines) {
        if (line.value("event", "") == name) {
            events.push_back(line);
        }
    }
    return events;
}

// Checks the order of every call's events and returns the calls' closing lines, in order:
// each call has its own operation identifier; its "OperationUpdate" events begin with START and
// end with END, once each, and come before the call's closing line; nothing follows that line
// for the identifier. With `monotonic`, the progress of each call never decreases.
std::vector<json> checkCalls(std::vector<json> const& lines, bool monotonic) {
    std::map<std::string, std::vector<json>> updates;  // by operation identifier
    std::map<std::string, bool> closed;
    std::vector<json> calls;
    for (json const& line : lines) {
        if (line.contains("call")) {
            std::string const id = line.at("id");
            EXPECT_FALSE(closed[id]) << "two calls under one identifier: " << line;
            EXPECT_FALSE(updates[id].empty()) << "a call without events: " << line;
            if (!updates[id].empty()) {
                EXPECT_EQ(updates[id].back().at("type"), "END") << line;
            }
            closed[id] = true;
            calls.push_back(line);
        } else if (line.value("event", "") == "OperationUpdate") {
            EXPECT_EQ(line.at("channel"), "alm.example");
            json const& payload = line.at("payload");
            std::string const id = payload.at("id");
            EXPECT_FALSE(closed[id]) << "an event after its call ended: " << line;
            updates[id].push_back(payload);
        }
    }
    for (auto const& [id, events] : updates) {
        EXPECT_TRUE(closed[id]) << "events of no call: " << id;
        EXPECT_EQ(events.front().at("type"), "START") << id;
        EXPECT_EQ(events.back().at("type"), "END") << id;
        auto const count = [&events](char const* type) {
            return std::count_if(events.begin(), events.end(),
                                 [type](json const& event) { return event.at("type") == type; });
        };
        EXPECT_EQ(count("START"), 1) << id;
        EXPECT_EQ(count("END"), 1) << id;
        for (std::size_t i = 1; monotonic && i < events.size(); ++i) {
            EXPECT_GE(events[i].at("progress").get<double>(),
                      events[i - 1].at("progress").get<double>())
                << id << " event " << i;
        }
    }
    return calls;
}

std::string readFile(std::filesystem::path const& path) {
    std::ifstream stream(path);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

TEST(ExampleHost, JsonRunShowsEveryCallInOrder) {
    alm::test::TempDir dir;
    Finished const run = runHost({"--json", "--files=6", "--seconds=0.3",
                                  "--log-file=" + (dir.path() / "host.log").string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");  // nothing worth a warning happened
    std::vector<json> const lines = jsonLines(run.out);

    std::vector<json> const calls = checkCalls(lines, true);
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_EQ(calls[0].at("call"), "info");
    EXPECT_EQ(calls[0].at("status"), "ok");
    EXPECT_EQ(calls[0].at("result"), json::parse(R"({"calls": ["analyze", "info"],
                                                     "channel": "alm.example",
                                                     "mainThread": true})"));
    EXPECT_EQ(calls[1].at("call"), "analyze");
    EXPECT_EQ(calls[1].at("status"), "ok");
    EXPECT_EQ(calls[1].at("result"),
              json::parse(R"({"files": 6, "findings": 7, "lines": 2865, "warnings": 1})"));
    for (json const& update : eventsNamed(lines, "OperationUpdate")) {
        if (update.at("payload").at("type") == "END") {
            EXPECT_NEAR(update.at("payload").at("progress").get<double>(), 1.0, 1e-9);
        }
    }

    // The analysis' notifications come while it runs; its warning has type 1.
    std::vector<json> const notifications = eventsNamed(lines, "notifyUser");
    ASSERT_EQ(notifications.size(), 2U);
    EXPECT_EQ(notifications[0].at("payload").at("type"), 0);
    EXPECT_EQ(notifications[0].at("payload").at("message"), "Analysing 6 files (2865 lines)");
    json const& warning = notifications[1].at("payload");
    EXPECT_EQ(warning.at("type"), 1);
    EXPECT_EQ(warning.at("title"), "example:analysis:LongFunctions");
    EXPECT_EQ(warning.at("message"),
              "src/module04.cpp: 3 functions are too long to be checked completely");
    EXPECT_GT(warning.at("timestamp").get<long>(), 0);
    auto const position = [&lines](json const& line) {
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    auto const analysisStart = std::find_if(lines.begin(), lines.end(), [&](json const& line) {
        return line.contains("payload") && line["payload"].value("type", "") == "START" &&
               line["payload"].value("id", "") == calls[1].at("id");
    });
    EXPECT_GT(position(notifications[0]), analysisStart - lines.begin());
    EXPECT_LT(position(notifications[1]), position(calls[1]));

    // The warning's diagnostics record went through the logger to the log file.
    std::string const log = readFile(dir.path() / "host.log");
    EXPECT_NE(log.find("VV_DASHBOARD_DIAGNOSTICS record: operationId=notifyUser, "
                       "errorId=example:analysis:LongFunctions, parameters=[], licenseState=3"),
              std::string::npos)
        << log;
}

TEST(ExampleHost, JsonRunWithAProgressIntervalThinsBookingsButKeepsEveryText) {
    alm::test::TempDir dir;
    Finished const run = runHost({"--json", "--files=6", "--seconds=0.6", "--progress-interval=100",
                                  "analyze", "--log-file=" + (dir.path() / "host.log").string()});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<json> const lines = jsonLines(run.out);
    std::vector<json> const calls = checkCalls(lines, true);
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].at("result"),
              json::parse(R"({"files": 6, "findings": 7, "lines": 2865, "warnings": 1})"));

    std::vector<std::string> texts;
    std::size_t bookings = 0;
    for (json const& update : eventsNamed(lines, "OperationUpdate")) {
        json const& payload = update.at("payload");
        if (payload.at("type") != "PROGRESS") {
            continue;
        }
        if (payload.at("message") == "") {
            ++bookings;
        } else {
            texts.push_back(payload.at("message"));
        }
    }
    // Without the interval the analysis books 35 times; with it a booking goes only 100 ms
    // after the last forwarded event, and a new text comes with every file.
    EXPECT_LE(bookings, 12U);
    EXPECT_EQ(texts,
              (std::vector<std::string>{"Reading the project", "Analysing src/module01.cpp",
                                        "Analysing src/module02.cpp", "Analysing src/module03.cpp",
                                        "Analysing src/module04.cpp", "Analysing src/module05.cpp",
                                        "Analysing src/module06.cpp", "Writing the report",
                                        "Summarising the findings"}));
    EXPECT_EQ(eventsNamed(lines, "notifyUser").size(), 2U);
}

TEST(ExampleHost, SigintCancelsTheCallUnderWay) {
    alm::test::TempDir dir;
    // The analysis reaches its first file after half a second, and would need eight.
    Child child(hostCommand({"--json", "--seconds=8", "info", "analyze", "info",
                             "--log-file=" + (dir.path() / "host.log").string()}));
    ASSERT_TRUE(child.readUntil([](std::string const& out) {
        return out.find("Analysing src/module01.cpp") != std::string::npos;
    })) << "the analysis did not start";
    child.signal(SIGINT);
    Finished const run = child.finish();

    EXPECT_EQ(run.status, 130) << run.err;
    EXPECT_NE(run.err.find("Interrupted: cancelling the call under way"), std::string::npos)
        << run.err;
    std::vector<json> const lines = jsonLines(run.out);
    // Progress events booked on the worker may cross the CANCELED sent from the main loop, so
    // progress is not checked for order here.
    std::vector<json> const calls = checkCalls(lines, false);
    ASSERT_EQ(calls.size(), 2U) << "no call may be made after the interruption";
    EXPECT_EQ(calls[0].at("status"), "ok");
    EXPECT_EQ(calls[1].at("call"), "analyze");
    EXPECT_EQ(calls[1].at("status"), "canceled");

    std::vector<json> analysis;
    for (json const& update : eventsNamed(lines, "OperationUpdate")) {
        if (update.at("payload").at("id") == calls[1].at("id")) {
            analysis.push_back(update.at("payload"));
        }
    }
    auto const canceled = std::find_if(analysis.begin(), analysis.end(), [](json const& event) {
        return event.at("type") == "CANCELED";
    });
    ASSERT_NE(canceled, analysis.end());
    EXPECT_EQ(std::count_if(canceled + 1, analysis.end(),
                            [](json const& event) { return event.at("type") == "CANCELED"; }),
              0);
    EXPECT_LT(analysis.back().at("progress").get<double>(), 0.5) << "the work did not stop";
}

TEST(ExampleHost, PlainOutputUsesNoControlCharacters) {
    alm::test::TempDir dir;
    Finished const run =
        runHost({"--files=3", "--seconds=0.2", "--log-file=" + (dir.path() / "host.log").string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.find_first_of("\r\x1b"), std::string::npos) << run.out;
    for (char const* expected :
         {"info     [--------------------]   0%", "info     [####################] 100%",
          R"(result: {"calls":["analyze","info"],"channel":"alm.example","mainThread":true})",
          "[info] Analysing 3 files (1149 lines)",
          "[warning] src/module03.cpp: 2 functions are too long to be checked completely",
          "analyze  [####################] 100%",
          R"(result: {"files":3,"findings":3,"lines":1149,"warnings":1})", "Log file: "}) {
        EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n" << run.out;
    }
    // A finished bar's last line ends with its time: the last message belongs to the work.
    EXPECT_TRUE(
        std::regex_search(run.out, std::regex(R"(\nanalyze  \[#{20}\] 100%  [0-9]+\.[0-9] s\n)")))
        << run.out;
}

std::size_t occurrences(std::string const& text, std::string const& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST(ExampleHost, TerminalBarIsRedrawnInPlaceAtMost20TimesASecond) {
    alm::test::TempDir dir;
    Child child(hostCommand({"--files=24", "--seconds=1", "nosuch", "analyze",
                             "--log-file=" + (dir.path() / "host.log").string()}),
                Child::Output::Terminal);
    Finished const run = child.finish();
    EXPECT_EQ(run.status, 1);
    std::string const& screen = run.out;

    // A log line on standard error and a notification each erase the bar before they are
    // written on a line of their own.
    EXPECT_NE(screen.find("\r\x1b[KERROR: nosuch failed: unknown call \"nosuch\"\r\n"),
              std::string::npos)
        << screen;
    EXPECT_NE(screen.find("\r\x1b[K[warning] src/module18.cpp: 3 functions"), std::string::npos)
        << screen;
    EXPECT_NE(screen.find("\ranalyze  [####################] 100%"), std::string::npos) << screen;
    EXPECT_NE(screen.find("result: {\"files\":24,\"findings\":33,\"lines\":13368,\"warnings\":1}"),
              std::string::npos)
        << screen;
    // The analysis sends about 170 progress events in its second; the bar is redrawn on its
    // START and END, after the two lines above it, and at most every 50 ms in between.
    std::size_t const redraws = occurrences(screen, "\ranalyze  [");
    EXPECT_GE(redraws, 5U) << screen;
    EXPECT_LE(redraws, 40U) << screen;
}

// A terminal's screen as far as the bar needs one: characters (a column each), carriage return,
// line feed, erase to the end of the line (CSI K) or of the screen (CSI J) and cursor up
// (CSI n A). It keeps logical lines and wraps them at the current width, so that a narrower
// window re-flows what is on it, as most terminals (and tmux) do.
class Screen {
  public:
    explicit Screen(std::size_t width) : m_width(width) {}

    void resize(std::size_t width) { m_width = width; }

    void feed(std::string_view bytes) {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            char const c = bytes[i];
            if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
                std::size_t end = i + 2;
                while (end < bytes.size() && (std::isdigit(bytes[end]) || bytes[end] == ';')) {
                    ++end;
                }
                ASSERT_LT(end, bytes.size()) << "a cut escape sequence";
                std::string const parameter(bytes.substr(i + 2, end - i - 2));
                control(bytes[end], parameter.empty() ? 1 : std::stoul(parameter));
                i = end;
            } else if (c == '\r') {
                // To the start of the cursor's row; after a full row the cursor waits on it.
                m_column = m_column > 0 && m_column % m_width == 0 ? m_column - m_width
                                                                   : m_column / m_width * m_width;
            } else if (c == '\n') {
                ++m_line;
                m_column = 0;
                if (m_line == m_lines.size()) {
                    m_lines.emplace_back();
                }
            } else {
                ASSERT_GE(static_cast<unsigned char>(c), 0x20U) << "a control character";
                std::vector<std::string>& line = m_lines[m_line];
                bool const continued = (static_cast<unsigned char>(c) & 0xC0U) == 0x80U;
                if (continued) {
                    ASSERT_GT(m_column, 0U);
                    line[m_column - 1] += c;
                    continue;
                }
                line.resize(std::max(line.size(), m_column + 1), " ");
                line[m_column++] = std::string(1, c);
            }
        }
    }

    /// The logical lines, without trailing empty ones.
    [[nodiscard]] std::vector<std::string> lines() const {
        std::vector<std::string> texts;
        for (auto const& line : m_lines) {
            std::string text;
            for (std::string const& cell : line) {
                text += cell;
            }
            texts.push_back(text);
        }
        while (!texts.empty() && texts.back().empty()) {
            texts.pop_back();
        }
        return texts;
    }

  private:
    void control(char command, std::size_t count) {
        std::vector<std::string>& line = m_lines[m_line];
        if (command == 'K' || command == 'J') {
            line.resize(std::min(line.size(), m_column));
            if (command == 'J') {
                m_lines.resize(m_line + 1);
            }
        } else if (command == 'A') {
            std::size_t const column = m_column % m_width;
            for (; count > 0; --count) {
                if (m_column >= m_width) {
                    m_column -= m_width;
                } else if (m_line > 0) {
                    --m_line;
                    std::size_t const rows =
                        std::max<std::size_t>(1, (m_lines[m_line].size() + m_width - 1) / m_width);
                    m_column = (rows - 1) * m_width + column;
                }
            }
        } else {
            ADD_FAILURE() << "an unexpected escape sequence CSI " << command;
        }
    }

    std::size_t m_width;
    std::vector<std::vector<std::string>> m_lines{1};
    std::size_t m_line = 0;    // the cursor's logical line
    std::size_t m_column = 0;  // and its place in it, counted over the line's rows
};

std::size_t columnsOf(std::string const& text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U;
    }));
}

bool isBarLine(std::string const& line) {
    return line.starts_with("nosuch ") || line.starts_with("analyze ");
}

// Every bar the host draws, at any width from 20 columns, stays short of the terminal's width:
// the bar shrinks, then the message is cut, then parts of the line go. The failed call's line
// ends with its failure.
TEST(ExampleHost, TerminalBarFitsTheWidth) {
    struct Case {
        unsigned short columns;
        std::vector<std::string> expected;  // parts of the screen's lines
    };
    std::vector<Case> const cases = {
        {20, {"nosuch   0%, failed", "analyze 100%  "}},
        {40, {"nosuch   [--------]   0%  ", "analyze  [################] 100%  "}},
        {60, {"analyze  [####################] 100%  "}},
        {120, {"nosuch   [--------------------]   0%  ", "analyze  [####################] 100%  "}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::to_string(c.columns) + " columns");
        alm::test::TempDir dir;
        Child child(hostCommand({"--files=24", "--seconds=1", "nosuch", "analyze",
                                 "--log-file=" + (dir.path() / "host.log").string()}),
                    Child::Output::Terminal, c.columns);
        Finished const run = child.finish();
        EXPECT_EQ(run.status, 1);

        // Each bar as drawn, and what stays on the screen.
        std::size_t drawn = 0;
        std::string segment;
        std::istringstream stream(run.out);
        for (std::string piece; std::getline(stream, piece, '\r');) {
            std::string text;
            for (std::size_t i = 0; i < piece.size(); ++i) {
                if (piece[i] == '\x1b') {
                    while (i < piece.size() && !std::isalpha(piece[i]) && ++i) {
                    }
                } else if (piece[i] != '\n') {
                    text += piece[i];
                }
            }
            if (isBarLine(text)) {
                ++drawn;
                EXPECT_LT(columnsOf(text), c.columns) << text;
            }
        }
        EXPECT_GT(drawn, 5U);
        Screen screen(c.columns);
        screen.feed(run.out);
        std::vector<std::string> const lines = screen.lines();
        std::string const shown = [&lines] {
            std::string text;
            for (std::string const& line : lines) {
                text += line + "\n";
            }
            return text;
        }();
        for (std::string const& line : lines) {
            if (isBarLine(line)) {
                EXPECT_LT(columnsOf(line), c.columns) << line;
            }
        }
        for (std::string const& expected : c.expected) {
            EXPECT_NE(shown.find(expected), std::string::npos) << expected << "\n" << shown;
        }
        EXPECT_NE(shown.find(", failed\n         error: unknown call \"nosuch\"\n"),
                  std::string::npos)
            << shown;
    }
}

// A window made narrower while a long bar is on the screen re-flows that bar over several rows;
// the next redraw clears all of them, and every later bar fits the new width.
TEST(ExampleHost, NarrowedTerminalKeepsNoStaleBar) {
    alm::test::TempDir dir;
    Child child(hostCommand({"--files=24", "--seconds=2", "analyze",
                             "--log-file=" + (dir.path() / "host.log").string()}),
                Child::Output::Terminal, 120);
    ASSERT_TRUE(child.readUntil([](std::string const& out) {
        return out.find("  Analysing src/module") != std::string::npos;
    }));
    std::size_t const narrowedAt = child.resize(40);
    Finished const run = child.finish();
    EXPECT_EQ(run.status, 0) << run.err;

    Screen screen(120);
    screen.feed(std::string_view(run.out).substr(0, narrowedAt));
    screen.resize(40);
    screen.feed(std::string_view(run.out).substr(narrowedAt));
    std::vector<std::string> const lines = screen.lines();
    std::string shown;
    std::size_t bars = 0;
    for (std::string const& line : lines) {
        shown += line + "\n";
        bars += line.find("analyze") != std::string::npos || line.find("[#") != std::string::npos;
    }
    EXPECT_EQ(bars, 1U) << shown;
    ASSERT_FALSE(lines.empty());
    for (std::string const& line : lines) {
        if (isBarLine(line)) {
            EXPECT_LT(columnsOf(line), 40U) << line;
            EXPECT_NE(line.find("] 100%"), std::string::npos) << line;
        }
    }
}

TEST(ExampleHost, TimeLeftFollowsThePaceNotTheAverageSinceTheStart) {
    // One file: a short first step, then one long one. An estimate from the average pace since
    // the start said "about 9 s left" in this one-second run.
    alm::test::TempDir dir;
    Child child(hostCommand({"--files=1", "--seconds=1", "analyze",
                             "--log-file=" + (dir.path() / "host.log").string()}),
                Child::Output::Terminal);
    Finished const run = child.finish();
    ASSERT_EQ(run.status, 0) << run.out;
    std::size_t estimates = 0;
    for (std::size_t at = run.out.find(", about "); at != std::string::npos;
         at = run.out.find(", about ", at + 1)) {
        std::size_t const number = at + 8;
        std::size_t const end = run.out.find(' ', number);
        EXPECT_EQ(run.out.compare(end, 7, " s left"), 0) << run.out.substr(at, 30);
        EXPECT_LE(std::stoi(run.out.substr(number, end - number)), 3) << run.out.substr(at, 30);
        ++estimates;
    }
    EXPECT_GE(estimates, 3U) << run.out;
}

TEST(ExampleHost, FailedCallIsReportedAndLaterCallsStillRun) {
    alm::test::TempDir dir;
    Finished const run =
        runHost({"--json", "nosuch", "info", "--log-file=" + (dir.path() / "host.log").string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(R"(ERROR: nosuch failed: unknown call "nosuch")"), std::string::npos)
        << run.err;
    std::vector<json> const calls = checkCalls(jsonLines(run.out), true);
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_EQ(calls[0].at("status"), "error");
    EXPECT_EQ(calls[0].at("error"), R"(unknown call "nosuch")");
    EXPECT_FALSE(calls[0].contains("result"));
    EXPECT_EQ(calls[1].at("status"), "ok");
}

TEST(ExampleHost, BadCommandLinesAreRefused) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    std::vector<Case> const cases = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"-x"}, "unknown option '-x'"},
        {{"--files"}, "option '--files' needs a value"},
        {{"--files=abc"}, "--files needs a whole number from 0 to 10000, not 'abc'"},
        {{"--files", "-1"}, "--files needs a whole number from 0 to 10000, not '-1'"},
        {{"--files=10001"}, "--files needs a whole number"},
        {{"--seconds=-2"}, "--seconds needs a number of seconds from 0 to 3600, not '-2'"},
        {{"--seconds", "inf"}, "--seconds needs a number of seconds"},
        {{"--seconds=1s"}, "--seconds needs a number of seconds"},
        {{"--json=yes"}, "option '--json' takes no value"},
        {{"--log-file="}, "--log-file needs a file name"},
        {{"info", ""}, "a call name cannot be empty"},
        {{"--json", "--progress-interval=abc"},
         "--progress-interval needs a whole number of milliseconds from 0 to 60000, not 'abc'"},
        {{"--json", "--progress-interval", "-1"}, "--progress-interval needs a whole number"},
        {{"--json", "--progress-interval=60001"}, "--progress-interval needs a whole number"},
        {{"--progress-interval=50"}, "--progress-interval is for --json output only"},
    };
    for (Case const& c : cases) {
        Finished const run = runHost(c.args);
        EXPECT_EQ(run.status, 2) << c.message;
        EXPECT_EQ(run.out, "") << c.message;
        EXPECT_NE(run.err.find("alm_example_host: " + c.message), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("Try 'alm_example_host --help'."), std::string::npos) << run.err;
    }
}

TEST(ExampleHost, HelpListsOptionsAndExitStatuses) {
    Finished const run = runHost({"info", "--help", "--bogus"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    for (char const* expected : {"Usage: alm_example_host [options] [call...]", "--json",
                                 "--progress-interval=MS", "--files=N", "--seconds=S",
                                 "--log-file=PATH", "--verbose", "Ctrl-C", "130 interrupted"}) {
        EXPECT_NE(run.out.find(expected), std::string::npos) << expected;
    }
}

TEST(ExampleHost, UnwritableLogFileStopsTheHost) {
    alm::test::TempDir dir;
    dir.write("plain");  // a file where the log file's folder would be
    Finished const run =
        runHost({"--json", "--log-file=" + (dir.path() / "plain" / "host.log").string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("alm_example_host: cannot open the log file"), std::string::npos)
        << run.err;
}

TEST(ExampleMinimal, PrintsProgressAndResult) {
    Child child({ALM_EXAMPLE_MINIMAL});
    Finished const run = child.finish();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "START 0\nPROGRESS 0.5\nPROGRESS 0.75\nPROGRESS 1\nEND 1\n"
              "{\"call\":\"count\",\"counted\":3}\n");
}

}  // namespace
