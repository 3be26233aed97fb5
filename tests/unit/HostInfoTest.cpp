// The host label, the address texts and the web address list.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/Errors.hpp"
#include "frontend/HostInfo.hpp"
#include "frontend/Settings.hpp"
#include "tests/support/TestSupport.hpp"

namespace fennock::frontend {
namespace {

// Standard error of this process, caught in a file while the object lives.
class CapturedStderr {
  public:
    // The duplicate in saved_ is the only way back to the real standard error once dup2 has put
    // the file in its place. The file's own descriptor can be closed, since STDERR_FILENO then
    // refers to the same open file.
    CapturedStderr() {
        saved_ = ::dup(STDERR_FILENO);
        int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~CapturedStderr() { restore(); }
    // Standard error is put back before the file is read, so a failure message printed by a later
    // check reaches the real output.
    std::string text() {
        restore();
        return test::readFile(file_);
    }

  private:
    // Runs from text() and again from the destructor. The -1 marks the work as done, so the second
    // run does not close a descriptor number that may by then belong to something else.
    void restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    // Must stay declared before file_, whose initializer uses it. Members are destroyed after the
    // destructor's body, so the folder outlives the redirection.
    test::TempDir dir_;
    std::filesystem::path file_ = dir_ / "stderr.txt";
    int saved_ = -1;
};

// A text that does not parse fails the test but does not stop it, and the caller then goes on with
// an address that is not the one asked for.
in6_addr ipv6(const char* text) {
    in6_addr address{};
    EXPECT_EQ(::inet_pton(AF_INET6, text, &address), 1) << text;
    return address;
}

// A colon in the text selects IPv6. The scope is used for IPv6 only, and everything not set here,
// such as the port, stays zero.
sockaddr_storage socketAddress(const char* text, std::uint32_t scope = 0) {
    sockaddr_storage storage{};
    if (std::strchr(text, ':') != nullptr) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = ipv6(text);
        v6.sin6_scope_id = scope;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
        v4.sin_family = AF_INET;
        EXPECT_EQ(::inet_pton(AF_INET, text, &v4.sin_addr), 1) << text;
    }
    return storage;
}

// The two pieces are cut out wherever they occur, not just at the end: "host.localdomain" loses
// ".local" from its middle and becomes "hostdomain", and "my.lanparty" becomes "myparty". Repeats
// go too, so "a.local.lan.local" ends as "a". Case matters, so "BOX.LOCAL" stays whole.
TEST(HostLabelTest, LocalAndLanAreRemovedLiterally) {
    struct Case {
        const char* label;
        const char* cleaned;
    } cases[] = {
        {"box.local", "box"},
        {"box.lan", "box"},
        {"host.localdomain", "hostdomain"},
        {"a.lan.local", "a"},
        {"my.lanparty", "myparty"},
        {"BOX.LOCAL", "BOX.LOCAL"},
        {"a.local.lan.local", "a"},
        {"", ""},
        {"plain", "plain"},
        {"x.loc.lan", "x.loc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(cleanHostLabel(c.label), c.cleaned);
    }
    EXPECT_EQ(trimBlanks("box\n"), "box");
    // Blanks go from both ends only; the one between the words stays.
    EXPECT_EQ(trimBlanks(" \t box one\r\n"), "box one");
    EXPECT_EQ(trimBlanks(" \n "), "");
}

TEST(HostLabelTest, TheEnvironmentIsAskedInItsOrder) {
    struct Case {
        std::optional<std::string> computerName;
        std::optional<std::string> hostName;
        std::optional<std::string> label;
    } cases[] = {
        {"pc.local", "other", "pc.local"},          {"", "other", ""},
        {std::nullopt, "h.lan", "h.lan"},           {std::nullopt, "", ""},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.computerName.value_or("(unset)") + " / " + c.hostName.value_or("(unset)"));
        test::ScopedEnv env;
        env.set("COMPUTERNAME", c.computerName);
        env.set("HOSTNAME", c.hostName);
        EXPECT_EQ(hostLabelFromEnvironment(), c.label);
    }

    test::ScopedEnv env;
    env.set("COMPUTERNAME", std::nullopt);
    env.set("HOSTNAME", "web1.lan.local");
    EXPECT_EQ(getLocalHostname(), "web1");
    // An empty variable still wins over the other variable; the addresses decide then.
    env.set("COMPUTERNAME", "");
    EXPECT_NE(getLocalHostname(), "web1");
}

// The cases sit on the edges of the ranges: 172.16 to 172.31 count while 172.15 and 172.32 do not.
// For IPv6 the first ten bits decide, so feff::1 belongs with fec0::1, while the link-local
// fe80::1 does not.
TEST(AddressTextTest, SiteLocalAddresses) {
    struct Case {
        const char* address;
        bool siteLocal;
    } cases[] = {
        {"10.1.2.3", true},     {"172.16.0.1", true},   {"172.31.255.255", true},
        {"172.32.0.1", false},  {"172.15.0.1", false},  {"192.168.7.1", true},
        {"192.169.0.1", false}, {"127.0.0.1", false},   {"8.8.8.8", false},
        {"fec0::1", true},      {"feff::1", true},      {"fe80::1", false},
        {"::1", false},         {"2001:db8::1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto address = socketAddress(c.address);
        EXPECT_EQ(isSiteLocalAddress(reinterpret_cast<const sockaddr&>(address)), c.siteLocal);
    }
}

TEST(AddressTextTest, IPv6IsWrittenInFullWithItsZone) {
    struct Case {
        const char* address;
        const char* zone;
        const char* text;
    } cases[] = {
        {"::1", "", "0:0:0:0:0:0:0:1"},
        {"::", "", "0:0:0:0:0:0:0:0"},
        {"fe80::1c2b:3d4e:5f60:7182", "eth3", "fe80:0:0:0:1c2b:3d4e:5f60:7182%eth3"},
        {"2001:DB8::ABCD:0012", "", "2001:db8:0:0:0:0:abcd:12"},
        {"::ffff:10.0.0.1", "", "0:0:0:0:0:ffff:a00:1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(ipv6Text(ipv6(c.address), c.zone), c.text);
    }

    auto v4 = socketAddress("192.168.1.20");
    EXPECT_EQ(addressText(reinterpret_cast<const sockaddr&>(v4)), "192.168.1.20");
    // The loopback interface's number differs between systems, so it is looked up. Zero means
    // there is no such interface, and the scoped case below would then have no zone to show.
    const unsigned lo = ::if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    auto scoped = socketAddress("fe80::1", lo);
    EXPECT_EQ(addressText(reinterpret_cast<const sockaddr&>(scoped)), "fe80:0:0:0:0:0:0:1%lo");
    // For a scope number without an interface name, the number itself is written as the zone.
    auto unnamed = socketAddress("fe80::1", 99999);
    EXPECT_EQ(addressText(reinterpret_cast<const sockaddr&>(unnamed)), "fe80:0:0:0:0:0:0:1%99999");
}

// Inside a URL the zone's "%" is written "%25". Letters, digits, "." and "_" pass in a zone, while
// "-", "@" and a second "%" turn the line into a failure message that repeats the address.
TEST(WebAddressTest, LinesAndZoneCheck) {
    const std::string unable = "  Unable to format web address for ";
    struct Case {
        const char* address;
        std::string line;  // whole line, or its start for a failure
    } cases[] = {
        {"127.0.0.1", "  http://127.0.0.1:8662/"},
        {"192.168.1.20", "  http://192.168.1.20:8662/"},
        {"0:0:0:0:0:0:0:1", "  http://[0:0:0:0:0:0:0:1]:8662/"},
        {"fe80:0:0:0:1c2b:3d4e:5f60:7182%eth3",
         "  http://[fe80:0:0:0:1c2b:3d4e:5f60:7182%25eth3]:8662/"},
        {"fe80:0:0:0:0:0:0:1%br_0.5", "  http://[fe80:0:0:0:0:0:0:1%25br_0.5]:8662/"},
        {"fe80:0:0:0:0:0:0:1%eth-3", unable + "fe80:0:0:0:0:0:0:1%eth-3: "},
        {"fe80:0:0:0:0:0:0:1%wl@x", unable + "fe80:0:0:0:0:0:0:1%wl@x: "},
        {"fe80:0:0:0:0:0:0:1%a%b", unable + "fe80:0:0:0:0:0:0:1%a%b: "},
        {"fe80::zz", unable + "fe80::zz: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const std::string line = webAddressLine(c.address, 8662);
        // A prefix test: rfind with position 0 can match only at the start. For failures just the
        // start is compared, because the wording of the fault is left open, but something must
        // follow it.
        if (c.line.rfind(unable, 0) == 0) {
            EXPECT_EQ(line.rfind(c.line, 0), 0u) << line;
            EXPECT_GT(line.size(), c.line.size()) << "a fault is named";
        } else {
            EXPECT_EQ(line, c.line);
        }
    }
}

TEST(WebAddressTest, TheListShowsEveryAddressWithTheConfiguredPort) {
    const auto addresses = interfaceAddresses();
    ASSERT_FALSE(addresses.empty());
    struct Case {
        Json apiPort;
        std::optional<int> boundPort;
        std::string port;
    } cases[] = {
        {9000, std::nullopt, "9000"},
        {"9001", std::nullopt, "9001"},
        {"x", std::nullopt, "8662"},
        {nullptr, std::nullopt, "8662"},
        {0, 4321, "4321"},
        {0, std::nullopt, "0"},
        {9002, 4321, "9002"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.apiPort.dump());
        Json config = Json::object();
        if (!c.apiPort.is_null()) config["apiPort"] = c.apiPort;
        CapturedStderr captured;
        showIPS(apiPortSetting(config), c.boundPort);
        std::string expected = "Web Interface:\n";
        for (const auto& address : addresses) {
            expected += webAddressLine(address.text, std::stoll(c.port)) + "\n";
        }
        const std::string text = captured.text();
        EXPECT_EQ(text, expected);
        EXPECT_NE(text.find("  http://127.0.0.1:" + c.port + "/\n"), std::string::npos) << text;
    }
}

TEST(ShellExecTest, AnswersTheWholeOutputWhateverTheStatus) {
    EXPECT_EQ(shellExec({"printf", "box\\n"}), "box\n");
    // The octal bytes 303 251 are a UTF-8 "é", and 377 is malformed and becomes U+FFFD. Neither
    // the text on standard error nor the exit status 3 affects the result.
    EXPECT_EQ(shellExec({"sh", "-c", "printf 'caf\\303\\251 \\377\\n'; echo noise >&2; exit 3"}),
              "caf\u00e9 \ufffd\n");
    // More than a pipe holds: the output is read while the command runs.
    auto big = shellExec({"sh", "-c", "head -c 300000 /dev/zero | tr '\\0' a"});
    ASSERT_TRUE(big);
    EXPECT_EQ(*big, std::string(300000, 'a'));
    // A program that cannot be started gives nullopt, whereas one that runs and prints nothing
    // gives an empty text.
    EXPECT_EQ(shellExec({"/no/such/program"}), std::nullopt);
    EXPECT_EQ(shellExec({"true"}), "");
}

TEST(ShellExecTest, TheHostnameCommandGivesTheLabelWhenTheEnvironmentHasNone) {
    test::TempDir bin;
    test::ScopedEnv env;
    env.set("COMPUTERNAME", std::nullopt);
    env.set("HOSTNAME", std::nullopt);
    env.set("PATH", bin.path().string());

    test::writeFile(bin / "hostname", "#!/bin/sh\nprintf ' box.local\\t\\r\\n'\n");
    std::filesystem::permissions(bin / "hostname", std::filesystem::perms::owner_all);
    EXPECT_EQ(getLocalHostname(), "box");

    // Without the command the addresses decide: the first site-local one, if any.
    std::filesystem::remove(bin / "hostname");
    bool siteLocal = false;
    for (const auto& address : interfaceAddresses()) {
        siteLocal =
            siteLocal || isSiteLocalAddress(reinterpret_cast<const sockaddr&>(address.address));
    }
    if (!siteLocal) {
        EXPECT_EQ(getLocalHostname(), "");
    }
}

TEST(ReadStreamTest, ReadsToTheEndAsUtf8) {
    std::string data = "caf\xc3\xa9 \xff end";
    std::size_t at = 0;
    // Hands out at most three bytes a call, so the eleven bytes arrive as 3, 3, 3 and 2. The next
    // call returns 0, which marks the end.
    auto reader = [&](char* buffer, std::size_t size) {
        std::size_t n = std::min<std::size_t>({size, 3, data.size() - at});
        std::memcpy(buffer, data.data() + at, n);
        at += n;
        return n;
    };
    EXPECT_EQ(readStreamToString(reader), "caf\u00e9 \ufffd end");
    EXPECT_EQ(readStreamToString([](char*, std::size_t) -> std::size_t { return 0; }), "");
    // A failing read does not reach the caller as an exception; it ends in an empty text.
    EXPECT_EQ(
        readStreamToString([](char*, std::size_t) -> std::size_t { throw IOError("read failed"); }),
        "");
}

}  // namespace
}  // namespace fennock::frontend
