// Message identifiers of the logging outputs' errors ("alm:logging").
//
// A log file output (alm/utils/FileOutput.hpp) that cannot open or create its file throws
// platform::MessageIdException<alm::logging::CannotOpenLogFile>, both a
// platform::UserFacingException and a std::exception:
//
//     try {
//         config->addOutput(std::make_unique<alm::utils::FileOutput>(path, levels));
//     } catch (platform::UserFacingException const& e) {
//         show(e.messageText());   // "The log file /var/log/app.log cannot be opened: ..."
//     }
//
// The texts are registered in the message catalogue beside the library's other identifiers; a
// host may replace them.
#pragma once

#include <string>
#include <utility>

#include "alm/Export.hpp"
#include "alm/platform/Messages.hpp"

namespace alm::logging {

/// "alm:logging:CannotOpenLogFile": a log file cannot be opened or created (a missing folder
/// that cannot be made, a path that is a folder, no permission). Two arguments, both UTF-8: the
/// file's path and the system's reason.
class ALM_API CannotOpenLogFile : public platform::MessageId {
  public:
    /// `path`: the log file; `reason`: why it cannot be opened, as the system says it.
    CannotOpenLogFile(std::string path, std::string reason)
        : MessageId("alm:logging", "CannotOpenLogFile",
                    {platform::MessageArgument(std::move(path)),
                     platform::MessageArgument(std::move(reason))}) {}
};

}  // namespace alm::logging
