// Calls a few public functions of both libraries the way a component of the suite would, and
// checks the results: exits non-zero when anything is off.
#include <cstdio>
#include <string>

#include "alm/features/Features.hpp"
#include "alm/platform/Exceptions.hpp"
#include "alm/platform/Messages.hpp"
#include "alm/platform/Unicode.hpp"
#include "alm/resourcemgmt/Messages.hpp"
#include "alm/utils/Utilities.hpp"

namespace {

int failures = 0;

void expect(bool ok, char const* what) {
    if (!ok) {
        std::fprintf(stderr, "consumer: %s failed\n", what);
        ++failures;
    }
}

}  // namespace

int main() {
    std::string const user = platform::utf16ToUtf8(alm::utils::getUsername());
    expect(platform::utf16ToUtf8(u"caf\u00e9") == "caf\xc3\xa9", "utf16ToUtf8");
    expect(alm::utils::makeGenericExtension(".TXT") == "txt", "makeGenericExtension");
    expect(alm::utils::getTimestamp() > 0, "getTimestamp");
    expect(alm::features::ALMProgressCancel && !alm::features::ALMTransformToTree2,
           "feature switch defaults");

    // A library message-id exception caught through the platform's interface type, with its text
    // looked up in the catalogue of the shared library.
    platform::MessageCatalogue::registerText("alm:resourcemgmt:CannotShare",
                                             u"{0} cannot be shared");
    try {
        throw platform::MessageIdException<alm::resourcemgmt::CannotShare>(
            alm::resourcemgmt::CannotShare(u"printer"));
    } catch (platform::UserFacingException const& e) {
        expect(e.identifier() == "alm:resourcemgmt:CannotShare", "identifier");
        expect(e.messageText() == u"printer cannot be shared", "messageText");
    }

    std::printf("consumer: user \"%s\", %s\n", user.c_str(), failures == 0 ? "all good" : "FAILED");
    return failures == 0 ? 0 : 1;
}
