#include "AnalysisConnector.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <stop_token>
#include <utility>
#include <vector>

#include "alm/Cancellation.hpp"
#include "alm/UserMessage.hpp"
#include "alm/platform/Messages.hpp"
#include "alm/utils/Utilities.hpp"

namespace example {

namespace {

constexpr char const* COMPONENT = "example:analysis";

// The catalogue identifiers of the connector's texts, with their arguments.
platform::MessageId readingProject() {
    return {COMPONENT, "ReadingProject"};
}
platform::MessageId analysingFile(std::string const& path) {
    return {COMPONENT, "AnalysingFile", {path}};
}
platform::MessageId writingReport() {
    return {COMPONENT, "WritingReport"};
}
platform::MessageId summarising() {
    return {COMPONENT, "Summarising"};
}
platform::MessageId analysisStarted(std::size_t files, unsigned long lines) {
    return {COMPONENT,
            "AnalysisStarted",
            {static_cast<std::int64_t>(files), static_cast<std::int64_t>(lines)}};
}
platform::MessageId longFunctions(std::string const& path, unsigned long count) {
    return {COMPONENT, "LongFunctions", {path, static_cast<std::int64_t>(count)}};
}

struct SourceFile {
    std::string path;
    unsigned long lines;
};

// The files of the simulated project. Their sizes differ from file to file but not from run to
// run, so that every run with the same arguments gives the same result.
std::vector<SourceFile> sampleProject(unsigned long count) {
    std::vector<SourceFile> files;
    for (unsigned long i = 0; i < count; ++i) {
        char path[48];
        std::snprintf(path, sizeof path, "src/module%02lu.cpp", i + 1);
        files.push_back({path, 120 + (i * 263) % 900});
    }
    return files;
}

// Lines analysed per booking. Each chunk of a file is a sub-operation of its own, so a run books
// progress a few hundred times: the flood of events that the host's view has to keep cheap.
constexpr unsigned long CHUNK_LINES = 100;
// What the simulated analysis finds: one finding per this many lines of a file, and in the
// longest file one function too long to check completely per this many lines.
constexpr unsigned long LINES_PER_FINDING = 300;
constexpr unsigned long LINES_PER_LONG_FUNCTION = 400;

// Shares of the analysis, as weights of the main operation's children and of its own work (the
// summary). The host creates the main operation with weight 1.
constexpr unsigned long READING_WEIGHT = 1;
constexpr unsigned long FILES_WEIGHT = 12;
constexpr unsigned long REPORT_WEIGHT = 2;
constexpr unsigned long SUMMARY_WEIGHT = 1;
constexpr double TOTAL_WEIGHT = READING_WEIGHT + FILES_WEIGHT + REPORT_WEIGHT + SUMMARY_WEIGHT;

// Cancellation is cooperative: the work asks whether somebody cancelled it before each step
// (throwIfCanceled throws alm::OperationCanceled then), and a cancel wakes it while it waits.
using alm::throwIfCanceled;

// The work is simulated: each step waits for its part of the requested duration. The wait ends
// early when the operation is cancelled, since it waits on the operation's stop token.
class SimulatedWork {
  public:
    SimulatedWork(double seconds, alm::OperationStatus& op)
        : m_seconds(seconds), m_op(op), m_stop(alm::stopTokenOf(op.shared_from_this())) {}

    void spend(double fraction) const {
        using Clock = std::chrono::steady_clock;
        Clock::time_point const end =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(m_seconds * fraction));
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        // Nothing but the stop token or the deadline ends this wait.
        wake.wait_until(lock, m_stop, end, [] { return false; });
        throwIfCanceled(m_op);
    }

  private:
    double m_seconds;
    alm::OperationStatus const& m_op;
    std::stop_token m_stop;
};

unsigned long fileCountArgument(alm::json const& args) {
    if (!args.contains("files")) {
        return 24;
    }
    alm::json const& value = args.at("files");
    if (!value.is_number_integer() || value.get<std::int64_t>() < 0 ||
        value.get<std::int64_t>() > 10000) {
        throw std::invalid_argument("\"files\" must be a whole number from 0 to 10000");
    }
    return value.get<unsigned long>();
}

double secondsArgument(alm::json const& args) {
    if (!args.contains("seconds")) {
        return 4.0;
    }
    alm::json const& value = args.at("seconds");
    if (!value.is_number() || !(value.get<double>() >= 0.0 && value.get<double>() <= 3600.0)) {
        throw std::invalid_argument("\"seconds\" must be a number from 0 to 3600");
    }
    return value.get<double>();
}

}  // namespace

void registerAnalysisTexts() {
    using platform::MessageCatalogue;
    MessageCatalogue::registerText("example:analysis:ReadingProject", u"Reading the project");
    MessageCatalogue::registerText("example:analysis:AnalysingFile", u"Analysing {0}");
    MessageCatalogue::registerText("example:analysis:WritingReport", u"Writing the report");
    MessageCatalogue::registerText("example:analysis:Summarising", u"Summarising the findings");
    MessageCatalogue::registerText("example:analysis:AnalysisStarted",
                                   u"Analysing {0} files ({1} lines)");
    MessageCatalogue::registerText("example:analysis:LongFunctions",
                                   u"{0}: {1} functions are too long to be checked completely");
}

AnalysisConnector::AnalysisConnector() : m_log("example.analysis") {}

std::u16string AnalysisConnector::eventChannel() const {
    return u"alm.example";
}

void AnalysisConnector::scheduleServiceCall(std::shared_ptr<alm::IServiceConnector> self,
                                            std::string const& name, alm::json const& args,
                                            ServiceCallback callback,
                                            std::shared_ptr<alm::OperationStatus> op) noexcept {
    if (name == "analyze") {
        scheduleOnAnyThread(std::move(self), name, args, std::move(callback), std::move(op));
    } else {
        IServiceConnector::scheduleServiceCall(std::move(self), name, args, std::move(callback),
                                               std::move(op));
    }
}

alm::json AnalysisConnector::serviceCallImpl(std::string const& name, alm::json const& args,
                                             std::shared_ptr<alm::OperationStatus> op) {
    if (!op) {
        op = alm::OperationStatus::create(1, false);
    }
    if (name == "analyze") {
        return analyze(args, *op);
    }
    if (name == "info") {
        return info(*op);
    }
    throw std::invalid_argument("unknown call \"" + name + "\"");
}

alm::json AnalysisConnector::info(alm::OperationStatus& op) {
    throwIfCanceled(op);
    alm::json result = {{"calls", alm::json::array({"analyze", "info"})},
                        {"channel", "alm.example"},
                        {"mainThread", alm::utils::isMainThread()}};
    op.progress();
    return result;
}

alm::json AnalysisConnector::analyze(alm::json const& args, alm::OperationStatus& op) {
    unsigned long const fileCount = fileCountArgument(args);
    SimulatedWork const work(secondsArgument(args), op);

    // The main operation's children, all made before anything books, so that the whole is
    // divided by weight at once: reading 1/16, the files 12/16, the report 2/16, and the
    // summary, the main operation's own work, 1/16. The files' node is transient: it has no
    // work of its own, and its share passes to one sub-operation per file.
    auto reading = op.createSubOperation(READING_WEIGHT, 1);
    auto files = op.createTransientSubOperation(FILES_WEIGHT);
    auto report = op.createSubOperation(REPORT_WEIGHT, 1);

    throwIfCanceled(op);
    op.updateMessage(readingProject());
    work.spend(READING_WEIGHT / TOTAL_WEIGHT);
    std::vector<SourceFile> const project = sampleProject(fileCount);
    unsigned long const totalLines =
        std::accumulate(project.begin(), project.end(), 0UL,
                        [](unsigned long sum, SourceFile const& file) { return sum + file.lines; });
    reading->progress();
    op.notifyUser(alm::UserMessage::info(analysisStarted(project.size(), totalLines),
                                         alm::UserMessage::getTimestamp()));
    ALM_LOG_INFO(m_log, "analysis", "Analysing {0} files, {1} lines", project.size(), totalLines);

    // One transient sub-operation per file, weighted by its lines; each is split into chunks
    // when its turn comes. A project without files books the files' share in one piece.
    std::vector<std::shared_ptr<alm::OperationStatus>> fileOps;
    for (SourceFile const& file : project) {
        fileOps.push_back(files->createTransientSubOperation(file.lines));
    }
    if (project.empty()) {
        files->progress();
    }

    auto const longest =
        static_cast<std::size_t>(std::max_element(project.begin(), project.end(),
                                                  [](SourceFile const& a, SourceFile const& b) {
                                                      return a.lines < b.lines;
                                                  }) -
                                 project.begin());
    unsigned long findings = 0;
    unsigned long warnings = 0;
    for (std::size_t i = 0; i < project.size(); ++i) {
        SourceFile const& file = project[i];
        throwIfCanceled(op);
        op.updateMessage(analysingFile(file.path));

        // The file's share is divided over its chunks before the first chunk books.
        std::vector<std::pair<std::shared_ptr<alm::OperationStatus>, unsigned long>> chunks;
        for (unsigned long done = 0; done < file.lines; done += CHUNK_LINES) {
            unsigned long const lines = std::min(CHUNK_LINES, file.lines - done);
            chunks.emplace_back(fileOps[i]->createSubOperation(lines, 1), lines);
        }
        for (auto const& [chunk, lines] : chunks) {
            work.spend(FILES_WEIGHT / TOTAL_WEIGHT * static_cast<double>(lines) /
                       static_cast<double>(totalLines));
            chunk->progress();
        }

        findings += file.lines / LINES_PER_FINDING;
        ALM_LOG_DEBUG(m_log, "analysis", "Analysed {0}: {1} lines", file.path, file.lines);
        if (i == longest) {
            // A warning reaches the service side as "notifyUser" with type 1, and the connector
            // also sends a dashboard diagnostics record for it.
            op.notifyUser(alm::UserMessage::warn(
                longFunctions(file.path, 1 + file.lines / LINES_PER_LONG_FUNCTION),
                alm::UserMessage::getTimestamp()));
            ++warnings;
        }
    }

    throwIfCanceled(op);
    op.updateMessage(writingReport());
    work.spend(REPORT_WEIGHT / TOTAL_WEIGHT);
    report->progress();

    throwIfCanceled(op);
    op.updateMessage(summarising());
    work.spend(SUMMARY_WEIGHT / TOTAL_WEIGHT);
    op.progress();  // the main operation's own share: the total reaches 1.0

    ALM_LOG_INFO(m_log, "analysis", "Analysis done: {0} findings", findings);
    return {{"files", project.size()},
            {"lines", totalLines},
            {"findings", findings},
            {"warnings", warnings}};
}

}  // namespace example
