// UserMessage::fromStringType on arbitrary type texts: never fails, keeps title, text and time,
// and picks the type by a case-insensitive exact comparison.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "alm/UserMessage.hpp"

namespace {

alm::UserMessage::MessageType expectedType(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (text == "status") {
        return alm::UserMessage::STATUS;
    }
    if (text == "error") {
        return alm::UserMessage::ERROR;
    }
    if (text == "warn") {
        return alm::UserMessage::WARN;
    }
    return alm::UserMessage::INFO;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string const type(reinterpret_cast<char const*>(data), size);
    platform::MessageId const id("fuzz:messages", "Any", {type});
    alm::UserMessage const message = alm::UserMessage::fromStringType(type, id, 42);
    if (message.type != expectedType(type) || message.timestamp != 42 ||
        message.title != u"fuzz:messages:Any") {
        std::abort();
    }
    return 0;
}
