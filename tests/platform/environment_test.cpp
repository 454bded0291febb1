/*
 * Checks two views of the process: environment variables read as UTF-16, and whether the calling
 * thread is the main context. The second depends on an interpreter being declared, and the
 * declaring thread becomes its main thread.
 */
#include "alm/platform/Environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace {

TEST(Environment, VariablesAsUtf16) {
    ::setenv("ALM_TEST_VARIABLE", "caf\xC3\xA9", 1);
    EXPECT_EQ(platform::getEnvironmentVariable("ALM_TEST_VARIABLE"), u"caf\u00E9");
    ::unsetenv("ALM_TEST_VARIABLE");
    // An unset variable reads as empty text, not as an error.
    EXPECT_EQ(platform::getEnvironmentVariable("ALM_TEST_VARIABLE"), u"");
}

TEST(Environment, MainContextFollowsTheDeclaredInterpreter) {
    EXPECT_FALSE(platform::interpreterPresent());
    EXPECT_FALSE(platform::isMainContextActive());
    EXPECT_EQ(platform::currentInterpreter(), nullptr);

    auto const interpreter = platform::declareInterpreter();
    EXPECT_EQ(platform::currentInterpreter(), interpreter);
    EXPECT_TRUE(platform::interpreterPresent());
    EXPECT_TRUE(platform::isMainContextActive());
    // Starts as true so that the false checked below must come from the other thread.
    bool otherThreadIsMain = true;
    std::thread([&] { otherThreadIsMain = platform::isMainContextActive(); }).join();
    EXPECT_FALSE(otherThreadIsMain);

    platform::withdrawInterpreter();
    EXPECT_FALSE(platform::interpreterPresent());
    EXPECT_FALSE(platform::isMainContextActive());
}

}  // namespace
