// Test resources that record their own deletion.
#pragma once

#include <memory>
#include <string>

#include "alm/resource/IResource.hpp"

namespace alm::test {

/// Counts how often probe resources were deleted; a probe deleted twice shows up as a count of 2.
struct DeletionLog {
    int deletions = 0;
};

class ProbeResource : public alm::resource::IResource {
  public:
    ProbeResource(DeletionLog& log, std::u16string const& id, std::string const& type = "probe")
        : IResource(type, id), m_log(log) {}
    ~ProbeResource() override { ++m_log.deletions; }

  private:
    DeletionLog& m_log;
};

inline std::unique_ptr<alm::resource::IResource> makeProbe(DeletionLog& log,
                                                           std::u16string const& id = u"p") {
    return std::make_unique<ProbeResource>(log, id);
}

}  // namespace alm::test
