// A preset the configuration file cannot take is refused, and the browser is told so (the
// store used to answer true whether or not the file was written).

#include <gtest/gtest.h>

#include "base/Json.hpp"
#include "tests/support/EventClient.hpp"
#include "tests/support/TestSupport.hpp"

namespace fennock::test {
namespace {

TEST(PresetSave, ASaveTheConfigurationFileCannotTakeIsRefused) {
    FennockServer server(Json{
        {"_name", "Root"}, {"apiPort", 0}, {"hostname", "testhost"}, {"_sources", Json::array()}});
    EventClient client(server.port());
    auto greeting = client.next();
    ASSERT_TRUE(greeting && isKind(*greeting, "authOk")) << server.process().err();

    // No one, root included, may change the file now.
    const auto config = server.dir() / "config.json";
    const std::string before = readFile(config);
    ImmutableGuard locked(config);
    if (!locked.set()) GTEST_SKIP() << "no immutable attribute on this file system";
    client.send(Json{{"savePreset", {{"name", "Ops"}, {"log", "Root"}, {"filter", ""}}}});
    auto reply = client.next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, Json::parse(R"({"action":"presetError","error":"Unable to save preset."})"));
    EXPECT_TRUE(server.process().waitForErrText(
        "Unable to save presets: IOError: " + config.string() + ": Operation not permitted\n"))
        << server.process().err();
    EXPECT_EQ(readFile(config), before);

    // Nothing was kept in memory either: the next session sees no preset.
    EventClient next(server.port());
    auto nextGreeting = next.next();
    ASSERT_TRUE(nextGreeting);
    EXPECT_EQ((*nextGreeting)["presets"], Json::array());
}

}  // namespace
}  // namespace fennock::test
