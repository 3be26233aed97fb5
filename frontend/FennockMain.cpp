#include "frontend/FennockMain.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <thread>

#include "base/Console.hpp"
#include "base/Errors.hpp"
#include "base/FileSave.hpp"
#include "base/JsonText.hpp"
#include "base/Text.hpp"
#include "base/ThreadOwner.hpp"
#include "base/Verbose.hpp"
#include "connections/LogConnectionParser.hpp"
#include "connections/Utf8LineReader.hpp"
#include "frontend/Browser.hpp"
#include "frontend/CommandLine.hpp"
#include "frontend/ConfigFile.hpp"
#include "frontend/ConfigGeneration.hpp"
#include "frontend/ConsoleSink.hpp"
#include "frontend/HostInfo.hpp"
#include "frontend/LaunchScript.hpp"
#include "frontend/PeerRelay.hpp"
#include "frontend/Settings.hpp"
#include "frontend/Shutdown.hpp"
#include "frontend/StartBanner.hpp"
#include "frontend/TerminalColor.hpp"
#include "frontend/WebPresetStore.hpp"
#include "web/APIWebServer.hpp"

namespace fennock::frontend {
namespace fs = std::filesystem;

namespace {

// What the steps up to the host name decided.
struct Prepared {
    std::optional<int> exitStatus;  // set when the program ends here
    bool consoleOutput = false;     // -s
    bool apiOnCommandLine = false;  // -a
};

// -a's value: an optional sign and decimal digits within the signed 32-bit range.
int parsePort(const std::string& text) {
    auto port = portFromText(text);
    if (!port) throw IllegalArgument("For input string: \"" + text + "\"");
    return *port;
}

// Whether a configuration file is there to be read. A name the system cannot even look at (a
// link to itself, a folder that may not be read, a name too long) is no file either.
bool fileExists(const fs::path& file) {
    std::error_code ec;
    return fs::exists(file, ec) && !ec;
}

bool isBlank(const std::string& text) {
    // Empty text counts as blank. The unsigned parameter keeps bytes of multi-byte UTF-8
    // characters, 0x80 and up, from comparing as negative and so as blank.
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c <= ' '; });
}

// One line of standard input (without its terminator); nullopt at the end of input.
std::optional<std::string> readInputLine() {
    connections::Utf8LineReader reader([](char* buf, std::size_t) -> std::size_t {
        // One byte at a time, so nothing after the answer is taken from standard input.
        while (true) {
            ssize_t n = ::read(STDIN_FILENO, buf, 1);
            if (n < 0 && errno == EINTR) continue;
            // A read error looks the same as the end of input to the reader.
            return n > 0 ? static_cast<std::size_t>(n) : 0;
        }
    });
    return reader.readLine();
}

fs::path createTemporaryConfig() {
    std::string pattern = (fs::temp_directory_path() / "fennock-XXXXXX.json").string();
    // The 5 is the length of ".json", the suffix mkstemps leaves alone while it replaces the X's
    // in `pattern` with the name it chose.
    int fd = ::mkstemps(pattern.data(), 5);  // readable and writable by its owner only
    if (fd < 0) throw IOError(std::string("Cannot create temporary file: ") + std::strerror(errno));
    ::close(fd);
    Shutdown::removeAtExit(pattern);
    return pattern;
}

// The generated configuration: a directory scan and/or one process source per -e command.
Json generatedConfig(const ParsedCommandLine& cl) {
    Json config = cl.has('d') ? generateDirectoryConfig(cl.value('d', "."))
                              : Json{{"_name", "Processes"}, {"_sources", Json::array()}};
    // Process sources are appended to what the directory scan gave, so -d and -e can be combined
    // in one configuration.
    if (auto commands = cl.values('e')) {
        for (const auto& command : *commands) {
            config["_sources"].push_back(Json{
                {"_name", command}, {"_type", "process"}, {"_execute", splitCommand(command)}});
        }
    }
    return config;
}

// Steps 4 to 13: everything a failure of which ends the program with its report and status 1.
Prepared prepare(const std::vector<std::string>& args) {
    Prepared result;
    auto options = commandLineOptions();
    ParsedCommandLine cl = parseCommandLine(options, args);

    if (cl.has('?')) {
        showHelp(options);
        result.exitStatus = 0;
        return result;
    }
    result.consoleOutput = cl.has('s');
    if (cl.has('v')) setVerbose(true);

    const bool tempRequest = cl.value('f') == std::optional<std::string>(kTempFileRequest);
    const fs::path defaultFile(kDefaultConfigFile);
    const bool generating = cl.has('d') || cl.has('e');
    const bool tempTarget =
        generating && !cl.has('f') && !cl.has('g') && (cl.has('s') || cl.has('a'));
    const bool defaultTarget = generating && cl.has('g') && !cl.has('f');

    if (tempRequest && !generating) {
        throw IllegalArgument("-f " + std::string(kTempFileRequest) +
                              " requires -d / --directory or -e / --exec");
    }

    Json config;
    std::optional<fs::path> file;
    bool confirmedOverwrite = false;
    if (generating) {
        config = generatedConfig(cl);
        if ((tempRequest || tempTarget) && !cl.has('g')) {
            file = createTemporaryConfig();
        } else if (cl.has('f') && !tempRequest) {
            file = fs::path(*cl.value('f'));
        } else if (defaultTarget) {
            file = defaultFile;
            if (fileExists(*file)) {
                std::string shown = (fs::current_path() / defaultFile).string();
                Console::errRaw("Warning: " + shown + " already exists. Overwrite? [y/N] ");
                auto answer = readInputLine();
                std::string word = answer ? asciiLower(trimBlanks(*answer)) : "";
                if (!answer || (word != "y" && word != "yes")) {
                    Console::err("Cancelled; existing config was not overwritten.");
                    result.exitStatus = 0;
                    return result;
                }
                confirmedOverwrite = true;
            }
        }
    } else if (cl.has('f')) {
        fs::path named(*cl.value('f'));
        if (!fileExists(named)) {
            Console::err("Cannot load file: " + *cl.value('f'));
            result.exitStatus = 0;
            return result;
        }
        config = loadJSONObject(named);
        file = named;
    } else if (cl.has('c')) {
        config = Json::object();
    } else if (fileExists(defaultFile)) {
        config = loadJSONObject(defaultFile);
        file = defaultFile;
    } else {
        showHelp(options);
        result.exitStatus = 0;
        return result;
    }

    // Command-line overrides.
    if (auto name = cl.value('n')) config["_name"] = *name;
    if (auto filter = cl.value('x')) config["_filter"] = *filter;
    if (cl.has('c')) {
        auto values = cl.values('c');
        if (!values || values->empty() || isBlank(values->front())) {
            throw IllegalArgument("-c / --connect requires a server address");
        }
        config["_remote"] = values->front();
        if (values->size() > 1) config["_remote_password"] = (*values)[1];
    }
    if (auto log = cl.value('l')) config["_select"] = *log;
    if (auto password = cl.value('p')) {
        if (cl.has('a')) {
            if (!config.contains("apiPassword")) config["apiPassword"] = *password;
        } else {
            Console::err(
                "Warning: -p / --password only applies to the local api (-a); use -c <server> "
                "<password> for remote connections");
        }
    }
    if (cl.has('a')) {
        config["apiPort"] = parsePort(cl.value('a', std::to_string(kDefaultApiPort)));
        result.apiOnCommandLine = true;
    }

    if (generating) {
        if (file) {
            SaveOptions save;
            save.createNew = defaultTarget && !confirmedOverwrite;
            // A configuration that holds a password is its owner's alone, like the script.
            if (hasKey(config, "apiPassword") || hasKey(config, "_remote_password")) {
                save.newMode = 0600;
                save.forceMode = true;
            }
            saveJSONObject(*file, config, save);
        } else if (!cl.has('g')) {
            Console::out(prettyJson(config));
            result.exitStatus = 0;
            return result;
        }
    }

    if (cl.has('g')) {
        fs::path script = launchScriptFile(*cl.value('g'));
        std::string text = generateLaunchScript(cl);
        // A script that carries a password (-p, or -c with two values) is its owner's alone.
        auto connect = cl.values('c');
        SaveOptions save;
        if (cl.has('p') || (connect && connect->size() > 1)) {
            save.newMode = 0600;
            save.forceMode = true;
        }
        saveFile(script, text, save);
        Console::err(terminalColor("1;32", "Generated: ") + script.string());
        result.exitStatus = 0;
        return result;
    }

    if (!config.contains("hostname")) config["hostname"] = getLocalHostname();

    setSettings(connections::ConnectionSpec::make(std::move(config)));
    setSettingsFile(file);
    return result;
}

[[noreturn]] void idleForever() {
    while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// The shutdown action once the tree exists: the web server first, so that no session adds
// itself to the root while it is being disconnected.
std::function<void()> shutdownAction(std::shared_ptr<connections::LogConnectionContainer> root,
                                     std::shared_ptr<web::APIWebServer> server) {
    return [root = std::move(root), server = std::move(server)] {
        if (server) server->stop();
        root->disconnect();
        // A source thread stuck writing to a reader that stopped reading would hold up the
        // wait for every thread below.
        Console::abandonOutput();
        ThreadOwner::process().stopAll();
    };
}

}  // namespace

namespace {

// The start-up after the steps covered by the start-up handler: build the tree, attach the
// consumers, then idle. Returns only when there is no tree; a failure here is unhandled.
int runTree(const Prepared& prepared) {
    auto spec = settings();
    auto consoleSink = std::make_shared<ConsoleSink>(spec);
    // In the root-remote form the peer's presets and name reach the preset store and, once it
    // runs, the web server through the relay.
    auto relay = std::make_shared<PeerRelay>(spec);
    auto root = connections::LogConnectionParser::parseInitial(spec, relay);
    if (root) Shutdown::setAction(shutdownAction(root, nullptr));
    auto snapshot = spec->snapshot();
    bool apiWanted = hasKey(*snapshot, "apiPort") || hasKey(*snapshot, "apiPassword");
    if ((prepared.consoleOutput || apiWanted) && consoleAttached()) {
        Console::err(startBanner());
    }
    if (!root) return 0;
    if (prepared.consoleOutput) root->addLogConnectionListener(consoleSink);
    if (apiWanted) {
        const long long port = apiPortSetting(*snapshot);
        auto server =
            web::APIWebServer::create(root, {spec, port, {}, std::make_shared<WebPresetStore>()});
        relay->setServer(server);
        Shutdown::setAction(shutdownAction(root, server));
        showIPS(port, server->getLocalPort());
        if (prepared.apiOnCommandLine && server->getLocalPort() >= 1) {
            offerBrowser(server->getLocalPort());
        }
    }
    idleForever();
}

}  // namespace

int main(int argc, char** argv) {
    // Every failure that reaches this far goes through the shutdown, which ends whatever the
    // program started before the process goes.
    try {
        Shutdown::install();
        std::vector<std::string> args(argv + 1, argv + argc);
        std::optional<Prepared> prepared;
        try {
            prepared = prepare(args);
        } catch (const std::exception& e) {
            printErrorReport(e);
        }
        // Without a tree the process ends the ordinary way (the "hostname" command has ended
        // by then, and nothing else was started).
        if (!prepared) return Shutdown::endWithoutTree(1);
        if (prepared->exitStatus) return Shutdown::endWithoutTree(*prepared->exitStatus);
        return Shutdown::endWithoutTree(runTree(*prepared));
    } catch (...) {
        printErrorReport(std::current_exception());
    }
    Shutdown::exitNow(1);
}

}  // namespace fennock::frontend
