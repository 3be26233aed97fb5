#include "frontend/HostInfo.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/Console.hpp"
#include "connections/ChildProcess.hpp"
#include "frontend/TerminalColor.hpp"

namespace fennock::frontend {
namespace {

// `from` must not be empty, or the search would never move on. Text that was put in is not
// searched again.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    std::string result;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(from, start)) != std::string::npos;
         start = at + from.size()) {
        result.append(text, start, at - start).append(to);
    }
    result.append(text, start);
    return result;
}

// Reads to the end; read failures are raised.
std::string readAll(const connections::Utf8LineReader::ReadFn& read) {
    std::string raw;
    char buffer[8192];
    for (std::size_t n; (n = read(buffer, sizeof buffer)) > 0;) raw.append(buffer, n);
    std::string text;
    // Decoding waits until all bytes are in, because a multi-byte character may be split between
    // two reads of the buffer.
    connections::decodeUtf8(text, raw.data(), raw.size(), true);
    return text;
}

std::string hostLabelFromCommand() {
    auto output = shellExec({"hostname"});
    return output ? trimBlanks(*output) : "";
}

socklen_t addressLength(const sockaddr& address) {
    return address.sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// Compares the addresses alone. Ports and IPv6 scope ids are left out, so a lookup result that
// differs only in those still matches.
bool sameAddress(const sockaddr& a, const sockaddr& b) {
    if (a.sa_family != b.sa_family) return false;
    if (a.sa_family == AF_INET) {
        return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
    }
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
}

// The reverse name of the address when a forward lookup of it leads back to the address;
// otherwise the address's text.
std::string confirmedName(const InterfaceAddress& entry) {
    const auto& address = reinterpret_cast<const sockaddr&>(entry.address);
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes the call fail when the address has no name; without it the numeric text
    // would come back as if it were one.
    if (::getnameinfo(&address, addressLength(address), host, sizeof host, nullptr, 0,
                      NI_NAMEREQD) != 0) {
        return entry.text;
    }
    addrinfo hints{};
    // Asks only for addresses of the same family, since one of the other family could never match.
    hints.ai_family = address.sa_family;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &found) != 0) return entry.text;
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, ::freeaddrinfo);
    for (const addrinfo* it = found; it != nullptr; it = it->ai_next) {
        if (it->ai_addr != nullptr && sameAddress(*it->ai_addr, address)) return host;
    }
    return entry.text;
}

std::string hostLabelFromAddresses() {
    for (const auto& entry : interfaceAddresses()) {
        // The first private address decides, even if its name is not confirmed and its text is
        // used. Loopback addresses do not qualify.
        if (isSiteLocalAddress(reinterpret_cast<const sockaddr&>(entry.address))) {
            return confirmedName(entry);
        }
    }
    return "";
}

// Why a bracketed host is no valid web address host, if it is not.
std::optional<std::string> ipv6HostFault(const std::string& host, const std::string& url) {
    const std::size_t percent = host.find('%');
    const std::size_t hostStart = url.find('[') + 1;
    const std::string address = host.substr(0, percent);
    in6_addr parsed{};
    if (::inet_pton(AF_INET6, address.c_str(), &parsed) != 1) {
        return "Malformed IPv6 address at index " + std::to_string(hostStart) + ": " + url;
    }
    if (percent == std::string::npos) return std::nullopt;
    const std::string zone = host.substr(percent + 1);
    if (zone.empty()) {
        return "Empty IPv6 zone at index " + std::to_string(hostStart + percent + 1) + ": " + url;
    }
    for (std::size_t i = 0; i < zone.size(); ++i) {
        const auto c = static_cast<unsigned char>(zone[i]);
        if (!std::isalnum(c) && c != '_' && c != '.') {
            return "Malformed IPv6 address at index " +
                   std::to_string(hostStart + percent + 1 + i) + ": " + url;
        }
    }
    return std::nullopt;
}

}  // namespace

// ".local" goes first, then ".lan": "nas.lan.local" becomes "nas.lan" and then "nas".
std::string cleanHostLabel(std::string label) {
    return replaceAll(replaceAll(std::move(label), ".local", ""), ".lan", "");
}

std::optional<std::string> hostLabelFromEnvironment() {
    for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
        // A variable that is set but empty counts as found and ends the search.
        if (const char* value = std::getenv(name)) return std::string(value);
    }
    return std::nullopt;
}

std::string getLocalHostname() {
    std::string label;
    if (auto fromEnvironment = hostLabelFromEnvironment()) {
        label = *fromEnvironment;
    } else {
        label = hostLabelFromCommand();
    }
    // An empty environment value also leads here, without the hostname command being tried.
    if (label.empty()) label = hostLabelFromAddresses();
    return cleanHostLabel(std::move(label));
}

std::optional<std::string> shellExec(const std::vector<std::string>& command) {
    // Any exception on the way becomes nullopt. The exit status of the command is not looked at,
    // so a command that fails still yields what it printed.
    try {
        connections::ChildProcess::Options options;
        options.stdoutMode = connections::ChildProcess::Output::Pipe;
        options.stderrMode = connections::ChildProcess::Output::Discard;
        options.stdinPipe = false;
        auto child = connections::ChildProcess::start(command, options);
        // Read before waiting: a child whose output fills the pipe would never end otherwise.
        std::string output = readAll(
            [&](char* buffer, std::size_t size) { return child->readStdout(buffer, size); });
        child->wait();
        return output;
    } catch (...) {
        return std::nullopt;
    }
}

std::string readStreamToString(const connections::Utf8LineReader::ReadFn& read) {
    try {
        return readAll(read);
    } catch (...) {
        // Text read before the failure is dropped as well.
        return "";
    }
}

bool isSiteLocalAddress(const sockaddr& address) {
    if (address.sa_family == AF_INET) {
        const auto bytes = reinterpret_cast<const unsigned char*>(
            &reinterpret_cast<const sockaddr_in&>(address).sin_addr);
        // Matches 10.x.x.x, 172.16.x.x to 172.31.x.x and 192.168.x.x. The mask keeps the upper
        // four bits of the second byte: 20 becomes 16 and matches, 32 stays 32 and does not.
        return bytes[0] == 10 || (bytes[0] == 172 && (bytes[1] & 0xF0) == 16) ||
               (bytes[0] == 192 && bytes[1] == 168);
    }
    if (address.sa_family == AF_INET6) {
        const auto& bytes = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr.s6_addr;
        // Matches fec0::/10, where the top two bits of the second byte are both set. Link-local
        // fe80:: has only the first of them and is rejected.
        return bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0xC0;
    }
    return false;
}

std::string ipv6Text(const in6_addr& address, const std::string& zone) {
    std::string text;
    for (int group = 0; group < 8; ++group) {
        // Each group joins two bytes, the high one first. Leading zeros are dropped but runs of
        // zero groups are not shortened, so ::1 becomes "0:0:0:0:0:0:0:1".
        const unsigned value = (address.s6_addr[2 * group] << 8) | address.s6_addr[2 * group + 1];
        char digits[8];
        std::snprintf(digits, sizeof digits, "%x", value);
        if (group > 0) text += ':';
        text += digits;
    }
    if (!zone.empty()) text += "%" + zone;
    return text;
}

std::string addressText(const sockaddr& address) {
    if (address.sa_family == AF_INET) {
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text,
                    sizeof text);
        return text;
    }
    if (address.sa_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        std::string zone;
        // A scope id of 0 means no zone. When the interface has no name to give, its number serves
        // as the zone.
        if (v6.sin6_scope_id != 0) {
            char name[IF_NAMESIZE];
            zone = ::if_indextoname(v6.sin6_scope_id, name) != nullptr
                       ? std::string(name)
                       : std::to_string(v6.sin6_scope_id);
        }
        return ipv6Text(v6.sin6_addr, zone);
    }
    return "";
}

std::string webAddressLine(const std::string& text, long long port) {
    // A bare percent sign would start an escape in a web address, so the zone separator is written
    // "%25". A colon then marks an IPv6 address, which needs brackets to keep it apart from the
    // port.
    const std::string host = replaceAll(text, "%", "%25");
    const bool bracketed = host.find(':') != std::string::npos;
    const std::string url =
        "http://" + (bracketed ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/";
    if (bracketed) {
        if (auto fault = ipv6HostFault(host, url)) {
            return "  Unable to format web address for " + text + ": " + *fault;
        }
    }
    return "  " + url;
}

std::vector<InterfaceAddress> interfaceAddresses() {
    std::vector<InterfaceAddress> result;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return result;
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> guard(list, ::freeifaddrs);

    // The system lists every interface's link entry first and then the addresses family by
    // family; the list is grouped by interface, interfaces in the order they first appear.
    std::vector<std::string> order;
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_name != nullptr &&
            std::find(order.begin(), order.end(), it->ifa_name) == order.end()) {
            order.emplace_back(it->ifa_name);
        }
    }
    // Entries ordered lo IPv4, eth0 IPv4, lo IPv6, eth0 IPv6 come out as lo IPv4, lo IPv6, eth0
    // IPv4, eth0 IPv6.
    for (const auto& name : order) {
        for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
            // An interface may have an entry without an address, so the pointer is tested before
            // the family is read.
            if (it->ifa_name == nullptr || name != it->ifa_name || it->ifa_addr == nullptr) {
                continue;
            }
            const int family = it->ifa_addr->sa_family;
            if (family != AF_INET && family != AF_INET6) continue;
            InterfaceAddress entry{name, {}, ""};
            // Copied by value, because the guard frees the system's list on return.
            std::memcpy(&entry.address, it->ifa_addr, addressLength(*it->ifa_addr));
            entry.text = addressText(*it->ifa_addr);
            result.push_back(std::move(entry));
        }
    }
    return result;
}

void showIPS(long long configuredPort, std::optional<int> boundPort) {
    Console::err(terminalColor("1;34", "Web Interface:"));
    long long port = configuredPort;
    if (port == 0 && boundPort && *boundPort > 0) port = *boundPort;
    for (const auto& entry : interfaceAddresses()) {
        Console::err(webAddressLine(entry.text, port));
    }
}

}  // namespace fennock::frontend
