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
        {"text with a sign", {{"apiPort", "+9002"}}, 9002},
        {"a fraction", {{"apiPort", 9003.7}}, 9003},
        {"zero: the system chooses", {{"apiPort", 0}}, 0},
        {"out of range: the server refuses it", {{"apiPort", 70000}}, 70000},
        {"negative", {{"apiPort", -5}}, -5},
        {"negative text", {{"apiPort", "-5"}}, -5},
        // Text counts when it is a decimal number and nothing else.
        {"text with blanks around it", {{"apiPort", " 9002 "}}, 8662},
        {"hexadecimal text", {{"apiPort", "0x2328"}}, 8662},
        {"infinity as text", {{"apiPort", "inf"}}, 8662},
        {"a fraction as text", {{"apiPort", "9000.5"}}, 9000},
        {"an exponent as text", {{"apiPort", "9.9e1"}}, 99},
        {"a huge exponent as text", {{"apiPort", "9.9e18"}}, 2147483647},
        {"beyond every double as text", {{"apiPort", "-1e999"}}, -2147483648LL},
        {"below every double as text", {{"apiPort", "1e-999"}}, 0},
        {"text beyond 32 bits", {{"apiPort", "2147483648"}}, 2147483647},
        {"text at the 32-bit limit", {{"apiPort", "-2147483648"}}, -2147483648LL},
        {"two signs", {{"apiPort", "+-5"}}, 8662},
        {"a point without digits", {{"apiPort", "9000."}}, 8662},
        // Numbers beyond the 32-bit range ask for its end, which the server refuses.
        {"a huge number", {{"apiPort", 1e20}}, 2147483647},
        {"a vast number", {{"apiPort", 1e300}}, 2147483647},
        {"a hugely negative number", {{"apiPort", -1e20}}, -2147483648LL},
        {"a huge integer", {{"apiPort", 9223372036854775807LL}}, 2147483647},
        {"the largest unsigned integer", {{"apiPort", 18446744073709551615ULL}}, 2147483647},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(apiPortSetting(c.settings), c.port);
    }
    EXPECT_EQ(kDefaultApiPort, 8662);
}

}  // namespace
}  // namespace fennock::frontend
