// Shared by the file output's tests: a fixture with a scratch folder that registers file
// outputs, and a class derived from FileOutput.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "LoggingSupport.hpp"
#include "alm/utils/FileOutput.hpp"
#include "support/TempDir.hpp"

namespace alm::test {

/// A class derived from FileOutput that replaces nothing: the record path hands it its records
/// write by write, where the class itself takes them whole.
class DerivedFileOutput : public utils::FileOutput {
  public:
    using FileOutput::FileOutput;
};

/// LoggingTest with a scratch folder, `dir`, for the files.
class FileOutputTestBase : public LoggingTest {
  protected:
    /// A FileOutput into `file`, given `format` as its line format unless it is empty, and
    /// registered weakly: the test holds it.
    static std::shared_ptr<utils::FileOutput> addFileOutput(std::filesystem::path const& file,
                                                            utils::FileOutputOptions options,
                                                            std::vector<utils::LogLevel> levels,
                                                            std::vector<std::string> format = {}) {
        auto output =
            std::make_shared<utils::FileOutput>(file, std::move(levels), std::move(options));
        if (!format.empty()) {
            output->setMessageFormat(std::move(format));
        }
        config().addOutput(std::weak_ptr<utils::LoggerConfig::Output>(output));
        return output;
    }
    TempDir dir;
};

}  // namespace alm::test
