// A deliberately plain second implementation of what a record turns into on the library's text
// outputs, written only to check the record path against it in a differential fuzz target: which
// outputs take a record (levels and filters), the writes the record path makes, how each write
// is recorded, and the line built from the recorded arguments. It favours being obviously right
// over being fast and keeps the arguments in plain maps.
#pragma once

#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ReferenceFormatter.hpp"

namespace alm::fuzz {

struct ReferenceArgument {
    bool named = false;         // written with a name
    bool indexed = true;        // also positional
    bool templateName = false;  // named by the configuration's message-template pointer itself
    std::string name;
    std::string value;
};

struct ReferenceRecord {
    int level = 2;
    std::optional<std::string> domain;  // nullopt: a null pointer
    std::optional<std::string> function;
    int line = 0;
    std::string message;
    std::vector<ReferenceArgument> arguments;
};

struct ReferenceOutput {
    std::vector<int> levels;
    std::vector<std::pair<std::string, std::string>> filters;  // as given to addFilter
    std::optional<std::vector<std::string>> fields;            // nullopt: the default format
    std::string fieldSeparator = "|";
    std::string nameValueSeparator = ":";
    bool writeArgName = true;
};

// One write as the record path makes it: (value, indexed, name or nullopt, template pointer).
struct ReferenceWrite {
    std::string value;
    bool indexed;
    std::optional<std::string> name;
    bool templatePointer;
};

inline std::string referenceLevelText(int level) {
    static char const* const names[] = {"DEBUG", "INFO", "WARNING", "ERROR", "FATAL"};
    return level >= 1 && level <= 5 ? names[level - 1] : std::to_string(level);
}

inline bool referenceTakes(ReferenceOutput const& output, ReferenceRecord const& record) {
    bool levelFound = false;
    for (int level : output.levels) {
        levelFound = levelFound || level == record.level;
    }
    if (!levelFound) {
        return false;
    }
    if (output.filters.empty()) {
        return true;
    }
    for (auto const& [givenName, value] : output.filters) {
        std::string name;
        for (char c : givenName) {
            name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        std::optional<std::string> field;
        if (name == "domain") {
            field = record.domain;
        } else if (name == "function") {
            field = record.function;
        } else if (name == "message") {
            field = record.message;
        } else {
            continue;
        }
        if (field && *field == value) {
            return true;
        }
    }
    return false;
}

// The writes of a record, the time field given.
inline std::vector<ReferenceWrite> referenceWrites(ReferenceRecord const& record,
                                                   std::string const& time) {
    std::vector<ReferenceWrite> writes = {
        {time, false, std::string("Time"), false},
        {referenceLevelText(record.level), false, std::string("Level"), false},
        {std::to_string(record.line), false, std::string("Line"), false},
        {record.function.value_or(""), false, std::string("Function"), false},
        {record.domain.value_or(""), false, std::string("Domain"), false},
        {record.message, false, std::string("FmtMessage"), true},
    };
    for (ReferenceArgument const& argument : record.arguments) {
        if (argument.named) {
            writes.push_back(
                {argument.value, argument.indexed, argument.name, argument.templateName});
        } else {
            writes.push_back({argument.value, true, std::nullopt, false});
        }
    }
    return writes;
}

// The line a formatted output makes from `writes`, each recorded as the text outputs record it.
inline std::string referenceLine(ReferenceOutput const& output,
                                 std::vector<ReferenceWrite> const& writes) {
    std::unordered_map<std::string, std::string> named;
    std::vector<std::string> indexed;
    std::string messageTemplate;
    for (ReferenceWrite const& write : writes) {
        if (!write.name) {
            if (write.indexed) {
                indexed.push_back(write.value);
            }
            continue;
        }
        std::string value = write.value;
        if (write.templatePointer) {
            messageTemplate = value;
            value.clear();
        }
        if (write.indexed && output.writeArgName) {
            std::string const text = *write.name + output.nameValueSeparator + value;
            named[*write.name] = text;
            indexed.push_back(text);
        } else {
            named[*write.name] = value;
            if (write.indexed) {
                indexed.push_back(value);
            }
        }
    }
    named["Message"] = referenceFormat(messageTemplate, indexed, named);
    std::vector<std::string> const fields = output.fields.value_or(std::vector<std::string>{
        "{Time}", "{Level}", "{Line}:{Domain}", "{Function}", "{Message}"});
    std::string format;
    for (std::string const& field : fields) {
        if (!format.empty()) {
            format += output.fieldSeparator;
        }
        format += field;
    }
    return referenceFormat(format, indexed, named);
}

}  // namespace alm::fuzz
