// The whole record path, from a logging statement to the lines of the library's text outputs,
// against a plain second implementation (reference/ReferenceRecordPath.hpp): random outputs
// (StreamOutput, classes derived from it that keep or replace its write, a formatted output of
// its own), with random levels, filters, line formats and separators, and random records with
// random arguments, now and then followed by a record of the same shape with other texts. A
// recording output registered first checks the writes themselves and gives the time field each
// record carries. Each output is registered weakly or handed to the configuration. Then, with the
// recording output removed, more records go through, now and then after an output's levels were
// changed in place; each output must have taken exactly those that the reference says it takes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>

#include "alm/utils/Logger.hpp"
#include "alm/utils/LoggerConfig.hpp"
#include "alm/utils/TextOutputs.hpp"
#include "reference/ReferenceRecordPath.hpp"

namespace {

using alm::utils::LoggerConfig;
using alm::utils::LogParameters;

// Turns the fuzz input into choices, front to back. Past the end each byte reads as 0, so a short
// input still drives a complete run: flags are false, texts empty and picks take the first usual
// entry. The order of the reads is the input format; moving one changes what a saved input means.
class Reader {
  public:
    Reader(std::uint8_t const* data, std::size_t size) : m_data(data), m_size(size) {}
    unsigned byte() { return m_at < m_size ? m_data[m_at++] : 0U; }
    bool flag() { return (byte() & 1U) != 0; }
    std::string text(std::size_t maxLength) {
        std::size_t const length = byte() % (maxLength + 1);
        std::string result;
        for (std::size_t i = 0; i < length && m_at < m_size; ++i) {
            result += static_cast<char>(m_data[m_at++]);
        }
        return result;
    }
    // A text that is now and then one of `usual`, so that names and filters meet.
    std::string pick(std::vector<std::string> const& usual, std::size_t maxLength) {
        // Of the 256 byte values, 160 select from `usual`, which must not be empty: 13 with eight
        // entries gives 13 % 8 = 5. The other 96 read a free text.
        unsigned const choice = byte();
        return choice < 160 ? usual[choice % usual.size()] : text(maxLength);
    }

  private:
    std::uint8_t const* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

// All of these but "n" also occur as placeholders in FIELDS, so an argument's name can meet a
// built-in field or an index.
std::vector<std::string> const NAMES = {"user",       "n",      "Time",  "Message",
                                        "FmtMessage", "Domain", "Level", "0"};
// Serves as line fields, as messages and as argument values, so a value can itself look like a
// placeholder.
std::vector<std::string> const FIELDS = {
    "{Time}", "{Level}", "{Line}:{Domain}", "{Function}", "{Message}", "{0}",
    "{1}",    "{user}",  "{FmtMessage}",    "{{Level}}",  "{}",        "x}"};
// Used for record domains and for filter values alike; two entries differ only in case.
std::vector<std::string> const DOMAINS = {"net", "NET", "", "disk"};

// Keeps the writes of one record at a time, since begin drops those of the record before.
class Recorder : public LoggerConfig::Output {
  public:
    void begin(LogParameters const& /*params*/) override { writes.clear(); }
    void write(std::string value, bool indexed, char const* argName) override {
        // The last member compares pointers, not texts: an argument whose own name happens to read
        // "FmtMessage" must stay distinct from one passed with the library's constant.
        writes.push_back({std::move(value), indexed,
                          argName != nullptr ? std::optional<std::string>(argName) : std::nullopt,
                          argName == LoggerConfig::MESSAGE_FMT_ARG_NAME});
    }
    void end(LogParameters const& /*params*/) override {}
    std::vector<alm::fuzz::ReferenceWrite> writes;
};

// Overrides write but forwards it unchanged, so its lines must equal those of a plain
// StreamOutput; the reference makes no difference between them.
class ReplacingWrite : public alm::utils::StreamOutput {
  public:
    using StreamOutput::StreamOutput;
    void write(std::string value, bool indexed, char const* argName) override {
        StreamOutput::write(std::move(value), indexed, argName);
    }
};
class Keeping : public alm::utils::StreamOutput {
  public:
    using StreamOutput::StreamOutput;
};
// Builds its lines from createFormattedString instead of a stream. Its matches looks at the levels
// alone, although filters are set on it as on the other outputs and the reference counts them the
// same way. The level list is public so that the test can change it in place.
class OwnFormatted : public alm::utils::FormattedStringOutput {
  public:
    explicit OwnFormatted(std::vector<alm::utils::LogLevel> accepted)
        : levels(std::move(accepted)) {}
    bool matches(LogParameters const& params) override {
        for (auto level : levels) {
            if (level == params.level) {
                return true;
            }
        }
        return false;
    }
    void begin(LogParameters const& /*params*/) override {}
    void end(LogParameters const& /*params*/) override {
        lines += createFormattedString(true) + "\n";
    }
    std::vector<alm::utils::LogLevel> levels;
    std::string lines;
};

// Must be paired with a value pointer that refers to a std::string, as the cast cannot check it.
// It appends, so text already in `out` stays.
void appendText(std::string& out, void const* value) {
    out.append(*static_cast<std::string const*>(value));
}

// A text handed over as a C string ends at its first NUL.
std::string asCString(std::string text) {
    // Cuts "ab\0c" to "ab". The logger receives these texts as char pointers, so the reference
    // must be given the same shortened text.
    text.resize(std::strlen(text.c_str()));
    return text;
}

[[noreturn]] void mismatch(char const* what, std::string const& ours, std::string const& expected) {
    std::fprintf(stderr, "%s\nours     [%s]\nexpected [%s]\n", what, ours.c_str(),
                 expected.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    Reader in(data, size);
    // The configuration is shared by the whole process and outlives this call, so outputs are
    // cleared both here and before returning.
    LoggerConfig& config = *LoggerConfig::get();
    config.clearOutputs();
    auto recorder = std::make_shared<Recorder>();
    // Registered weakly, so the local recorder keeps it alive. It has to be the first output: its
    // erasure further down relies on that position.
    config.addOutput(std::weak_ptr<LoggerConfig::Output>(recorder));

    // One output under test beside its reference model and the text it should have produced.
    // ownLines and levels point into the object that `output` owns, and stay valid as long as it
    // does.
    struct Subject {
        alm::fuzz::ReferenceOutput reference;
        std::shared_ptr<alm::utils::FormattedStringOutput> output;
        std::unique_ptr<std::ostringstream> stream;
        std::string expected;
        std::string const* ownLines = nullptr;
        std::vector<alm::utils::LogLevel>* levels = nullptr;  // the output's own list
        // Length is enough to tell whether a record was taken, because even an empty line adds its
        // newline.
        [[nodiscard]] std::size_t written() const {
            return ownLines != nullptr ? ownLines->size() : stream->str().size();
        }
    };
    std::vector<Subject> subjects(1 + in.byte() % 3);
    for (Subject& subject : subjects) {
        alm::fuzz::ReferenceOutput& reference = subject.reference;
        unsigned const mask = in.byte();
        std::vector<alm::utils::LogLevel> levels;
        for (int level = 1; level <= 5; ++level) {
            // Bit 0 stands for level 1: a mask of 5 accepts levels 1 and 3, and a mask without any
            // of the five bits leaves the list empty.
            if ((mask & (1U << (level - 1))) != 0) {
                reference.levels.push_back(level);
                levels.push_back(static_cast<alm::utils::LogLevel>(level));
            }
        }
        subject.stream = std::make_unique<std::ostringstream>();
        // Generic because the address of levels must be taken while the concrete type is still
        // known; after the move only the base pointer is left.
        auto adopt = [&subject](auto output) {
            subject.levels = &output->levels;
            subject.output = std::move(output);
        };
        switch (in.byte() % 4) {
            case 0:
                adopt(std::make_shared<alm::utils::StreamOutput>(*subject.stream, levels));
                break;
            case 1:
                adopt(std::make_shared<ReplacingWrite>(*subject.stream, levels));
                break;
            case 2:
                adopt(std::make_shared<Keeping>(*subject.stream, levels));
                break;
            default: {
                auto own = std::make_shared<OwnFormatted>(levels);
                // Taken before own is moved away; the move hands over the pointer, and the object
                // keeps its address.
                subject.ownLines = &own->lines;
                adopt(std::move(own));
            }
        }
        // Bits 0 to 2 decide which settings are made, bit 3 turns argument names off, and the
        // upper four bits give the number of filters: 0x28 means no names and 2 % 3 = 2 filters. A
        // setting that is not made leaves the output's default, which the reference's default has
        // to equal.
        unsigned const setup = in.byte();
        if ((setup & 1U) != 0) {
            std::vector<std::string> fields(in.byte() % 5);
            for (std::string& field : fields) {
                field = in.pick(FIELDS, 8);
            }
            reference.fields = fields;
            subject.output->setMessageFormat(fields);
        }
        if ((setup & 2U) != 0) {
            reference.fieldSeparator = in.text(2);
            subject.output->setFieldSeparator(reference.fieldSeparator);
        }
        if ((setup & 4U) != 0) {
            reference.nameValueSeparator = in.text(2);
            subject.output->setNameValueSeparator(reference.nameValueSeparator);
        }
        reference.writeArgName = (setup & 8U) == 0;
        subject.output->setWriteArgName(reference.writeArgName);
        for (unsigned i = 0, n = (setup >> 4) % 3; i < n; ++i) {
            std::string name = in.pick({"domain", "Domain", "FUNCTION", "message", "level"}, 6);
            std::string value = in.pick(DOMAINS, 6);
            subject.output->addFilter(name, value);
            reference.filters.emplace_back(std::move(name), std::move(value));
        }
        if (in.flag()) {
            config.addOutput(std::weak_ptr<LoggerConfig::Output>(subject.output));
        } else {  // owned, as addOutput(std::unique_ptr) registers it
            // Both lists are changed directly here, hence the lock.
            std::lock_guard<std::mutex> const lock(config.configMutex);
            config.ownedOutputs.push_back(subject.output);
            config.outputs.emplace_back(subject.output);
        }
    }

    alm::utils::Logger logger("fuzz", true);
    for (unsigned r = 0, records = 1 + in.byte() % 3; r < records; ++r) {
        alm::fuzz::ReferenceRecord record;
        // Runs from 0 to 6 while outputs start with levels 1 to 5, so records beyond either end
        // occur too.
        record.level = static_cast<int>(in.byte() % 7);
        // A set bit leaves the domain (bit 0) or function (bit 1) unset, and the logger then gets
        // a null pointer for it.
        unsigned const nulls = in.byte();
        if ((nulls & 1U) == 0) {
            record.domain = asCString(in.pick(DOMAINS, 6));
        }
        if ((nulls & 2U) == 0) {
            record.function = asCString(in.pick({"open", "net"}, 6));
        }
        // Ranges from -20 to 235, so negative and zero line numbers are covered.
        record.line = static_cast<int>(in.byte()) - 20;
        record.message = asCString(in.pick(FIELDS, 12));
        std::vector<std::string> names;
        record.arguments.resize(in.byte() % 5);
        names.reserve(record.arguments.size());
        for (alm::fuzz::ReferenceArgument& argument : record.arguments) {
            // The remainder by 3 selects indexed only (0), named only (1) or both (2); the top bit
            // asks for the library's template name. So 0x82, which is 130, gives 130 % 3 = 1:
            // named only, under the template name.
            unsigned const kind = in.byte();
            argument.named = (kind % 3) != 0;
            argument.indexed = (kind % 3) != 1;
            argument.templateName = argument.named && (kind & 0x80U) != 0;
            argument.name = argument.templateName ? "FmtMessage" : asCString(in.pick(NAMES, 6));
            argument.value = in.pick(FIELDS, 8);
            names.push_back(argument.name);
        }
        // The record, then now and then one more of the same shape (template, names, flags)
        // with other texts: lines of one shape may be made alike, each with its own texts.
        auto const logRecord = [&] {
            // Holds bare pointers into record.arguments and names, so it is rebuilt for each
            // record and used only during the emit below.
            std::vector<alm::utils::LogArgument> erased;
            for (std::size_t i = 0; i < record.arguments.size(); ++i) {
                alm::fuzz::ReferenceArgument const& argument = record.arguments[i];
                char const* name = nullptr;
                if (argument.named) {
                    // The constant itself is passed, not a copy of its text, since the recorder
                    // recognises it by address.
                    name = argument.templateName ? LoggerConfig::MESSAGE_FMT_ARG_NAME
                                                 : names[i].c_str();
                }
                erased.push_back({name, argument.indexed, &argument.value, &appendText});
            }
            // Without this, a record that never reached the recorder would be checked against the
            // writes of the one before.
            recorder->writes.clear();
            logger.emit(static_cast<alm::utils::LogLevel>(record.level),
                        record.domain ? record.domain->c_str() : nullptr,
                        record.function ? record.function->c_str() : nullptr, record.line,
                        record.message.c_str(), erased.data(), erased.size());

            if (recorder->writes.size() < 1) {
                mismatch("the recording output got no record", "", "");
            }
            // The time cannot be predicted, so it is taken from the first recorded write, and the
            // reference derives the rest from the record. The other outputs must then show that
            // same time.
            std::vector<alm::fuzz::ReferenceWrite> const writes =
                alm::fuzz::referenceWrites(record, recorder->writes[0].value);
            // Checked first so that the loop below can index both lists.
            if (recorder->writes.size() != writes.size()) {
                mismatch("number of writes", std::to_string(recorder->writes.size()),
                         std::to_string(writes.size()));
            }
            for (std::size_t i = 0; i < writes.size(); ++i) {
                auto const& ours = recorder->writes[i];
                auto const& expected = writes[i];
                if (ours.value != expected.value || ours.indexed != expected.indexed ||
                    ours.name != expected.name ||
                    ours.templatePointer != expected.templatePointer) {
                    mismatch("a write", ours.value + " / " + ours.name.value_or("-"),
                             expected.value + " / " + expected.name.value_or("-"));
                }
            }
            // Only the expected text grows here; the outputs are compared once all these records
            // are through, so a missing, extra or misplaced line shows.
            for (Subject& subject : subjects) {
                if (alm::fuzz::referenceTakes(subject.reference, record)) {
                    subject.expected += alm::fuzz::referenceLine(subject.reference, writes) + "\n";
                }
            }
        };
        logRecord();
        if (in.flag()) {
            // Only values, the line number and a domain that is already set change. Names, flags,
            // function and message stay, which keeps the shape; a text held over from the first
            // record would show up as a mismatch.
            for (alm::fuzz::ReferenceArgument& argument : record.arguments) {
                argument.value = in.pick(FIELDS, 8);
            }
            record.line += 1;
            if (record.domain) {
                record.domain = asCString(in.pick(DOMAINS, 6));
            }
            logRecord();
        }
    }
    for (Subject const& subject : subjects) {
        std::string const ours =
            subject.ownLines != nullptr ? *subject.ownLines : subject.stream->str();
        if (ours != subject.expected) {
            mismatch("lines", ours, subject.expected);
        }
    }

    // Without the recording output, which takes every record.
    {
        std::lock_guard<std::mutex> const lock(config.configMutex);
        // Drops the recorder, the first entry. Its weak registration would not lapse by itself, as
        // the local pointer still holds it.
        config.outputs.erase(config.outputs.begin());
    }
    for (unsigned r = 0, records = in.byte() % 4; r < records; ++r) {
        // Bit 0 asks for a change, the bits above choose the output and level: 11 with two outputs
        // gives 5 % 2 = 1, the second output, and level 1 + 1 % 5 = 2.
        unsigned const change = in.byte();
        if ((change & 1U) != 0) {  // one output's levels, changed in place
            Subject& subject = subjects[(change >> 1) % subjects.size()];
            int const level = 1 + static_cast<int>((change >> 3) % 5);
            // An empty list can only grow, as front() needs an element; otherwise bit 7 chooses
            // between adding a level and replacing the first. The output's list and the
            // reference's change together, and nothing tells the configuration about it.
            if (subject.levels->empty() || (change & 0x80U) != 0) {
                subject.levels->push_back(static_cast<alm::utils::LogLevel>(level));
                subject.reference.levels.push_back(level);
            } else {
                subject.levels->front() = static_cast<alm::utils::LogLevel>(level);
                subject.reference.levels.front() = level;
            }
        }
        alm::fuzz::ReferenceRecord record;
        record.level = static_cast<int>(in.byte() % 7);
        record.domain = asCString(in.pick(DOMAINS, 6));
        record.function = "open";
        record.message = "{Level}";
        // Sizes are noted afresh for each record, so growth is credited to that record alone.
        std::vector<std::size_t> before;
        for (Subject const& subject : subjects) {
            before.push_back(subject.written());
        }
        logger.emit(static_cast<alm::utils::LogLevel>(record.level), record.domain->c_str(),
                    record.function->c_str(), 1, record.message.c_str(), nullptr, 0);
        for (std::size_t i = 0; i < subjects.size(); ++i) {
            bool const took = subjects[i].written() != before[i];
            if (took != alm::fuzz::referenceTakes(subjects[i].reference, record)) {
                mismatch("whether an output took a record", took ? "took it" : "did not",
                         took ? "did not" : "took it");
            }
        }
    }
    // Owned outputs would otherwise stay registered after the streams they write to, which are
    // local to this call, are gone.
    config.clearOutputs();
    return 0;
}
