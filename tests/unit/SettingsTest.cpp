// The instance settings that start-up reads for the layers below it.

#include <gtest/gtest.h>

#include "base/Json.hpp"
#include "frontend/Settings.hpp"

namespace fennock::frontend {
namespace {

TEST(ApiPortSetting, ANumberOrTextHoldingOneElseTheDefault) {
    struct Case {
        const char* name;
        Json settings;
        long long port;
    } cases[] = {
        {"absent", Json::object(), 8662},
        {"null", {{"apiPort", nullptr}}, 8662},
        {"a word", {{"apiPort", "web"}}, 8662},
        {"empty text", {{"apiPort", ""}}, 8662},
        {"a list", {{"apiPort", Json::array({9000})}}, 8662},
        {"a number", {{"apiPort", 9000}}, 9000},
        {"text holding a number", {{"apiPort", "9001"}}, 9001},
        {"text with blanks around it", {{"apiPort", " 9002 "}}, 9002},
        {"a fraction", {{"apiPort", 9003.7}}, 9003},
        {"zero: the system chooses", {{"apiPort", 0}}, 0},
        {"out of range: the server refuses it", {{"apiPort", 70000}}, 70000},
        {"negative", {{"apiPort", -5}}, -5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(apiPortSetting(c.settings), c.port);
    }
    EXPECT_EQ(kDefaultApiPort, 8662);
}

}  // namespace
}  // namespace fennock::frontend
