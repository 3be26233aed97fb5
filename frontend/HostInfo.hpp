#pragma once
// Facts about the machine the program runs on: the host label announced to browsers and
// peers, the web addresses listed at start-up, and running a short command for its output.
//
// Called on the main thread during start-up; keeps no state. The small rules are separate
// functions so that they can be checked without touching the machine's own set-up.

#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Text.hpp"
#include "connections/Utf8LineReader.hpp"

namespace fennock::frontend {

// "COMPUTERNAME", else "HOSTNAME" (a defined variable wins even when empty), else the output
// of the "hostname" command, else the name of the first site-local address; then cleaned by
// cleanHostLabel. May be empty.
std::string getLocalHostname();

// Runs the command (no shell) to its end and answers its standard output; nullopt when it
// cannot be started or read. The exit status is ignored and standard error discarded.
std::optional<std::string> shellExec(const std::vector<std::string>& command);

// Reads a stream to its end as UTF-8 text (malformed bytes as U+FFFD); "" on any failure.
// The stream's owner closes it.
std::string readStreamToString(const connections::Utf8LineReader::ReadFn& read);

// Prints "Web Interface:" and one web address per address of every network interface on
// standard error. The port is the one the settings asked for (apiPortSetting); 0 lets the
// server choose, so then `boundPort` (the port the server bound) is shown when given.
void showIPS(long long configuredPort, std::optional<int> boundPort = std::nullopt);

// --- The rules behind the above ---

// Every ".local", then every ".lan" removed (literal, case-sensitive, anywhere).
std::string cleanHostLabel(std::string label);
// The label the environment defines, if it defines one.
std::optional<std::string> hostLabelFromEnvironment();

// IPv4 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 or IPv6 fec0::/10.
bool isSiteLocalAddress(const sockaddr& address);
// Eight groups of lower-case hexadecimal digits without leading zeros, never shortened,
// followed by "%" and the zone when there is one.
std::string ipv6Text(const in6_addr& address, const std::string& zone = "");
// Dotted decimal for IPv4; ipv6Text with the interface name (or number) as zone for a scoped
// IPv6 address; "" for other families.
std::string addressText(const sockaddr& address);

// One line of the address list: "  http://host:port/", or "  Unable to format web address
// for " + the address + ": " + the fault when the address makes no valid web address.
std::string webAddressLine(const std::string& addressText, long long port);

// One address of a network interface, in the order the system lists them.
struct InterfaceAddress {
    std::string interfaceName;
    sockaddr_storage address;
    std::string text;  // addressText
};
// IPv4 and IPv6 addresses, interface by interface in the system's order; empty when the
// interfaces cannot be listed.
std::vector<InterfaceAddress> interfaceAddresses();

}  // namespace fennock::frontend
