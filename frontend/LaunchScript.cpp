#include "frontend/LaunchScript.hpp"

#include "base/Errors.hpp"
#include "frontend/ConfigFile.hpp"

namespace fennock::frontend {
namespace {

constexpr std::string_view kLineEnd = "\r\n";

// The Windows command-line parser's quoting: backslashes are literal except in front of a
// double quote (and in front of the closing quote), where each must be doubled.
std::string quoteForCommandLine(std::string_view argument) {
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            quoted.append(2 * backslashes + 1, '\\');
        } else {
            quoted.append(backslashes, '\\');
        }
        backslashes = 0;
        quoted += c;
    }
    quoted.append(2 * backslashes, '\\');
    quoted += '"';
    return quoted;
}

// Caret-escapes everything the command processor reads before the program sees its line. The
// double quotes are escaped too, so that cmd never enters its quoted state and every special
// character is protected the same way.
std::string protectFromCommandProcessor(std::string_view text) {
    std::string protectedText;
    for (char c : text) {
        switch (c) {
            case '%':
                protectedText += "%%";
                break;
            case '"':
            case '^':
            case '&':
            case '|':
            case '<':
            case '>':
            case '(':
            case ')':
                protectedText += '^';
                protectedText += c;
                break;
            default:
                protectedText += c;
        }
    }
    return protectedText;
}

}  // namespace

std::filesystem::path launchScriptFile(const std::string& value) {
    std::string text = value;
    while (!text.empty() && text.back() == '/') text.pop_back();
    std::size_t separator = text.rfind('/');
    std::string folder = separator == std::string::npos ? "" : text.substr(0, separator + 1);
    std::string name = separator == std::string::npos ? text : text.substr(separator + 1);
    std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return std::filesystem::path(folder + name + ".cmd");
}

std::string generateLaunchScript(const ParsedCommandLine& commandLine) {
    const bool generated = commandLine.has('d') || commandLine.has('e');
    const bool tempFileMode = generated && commandLine.value('f') == std::string(kTempFileRequest);

    std::string script = "@echo off";
    script += kLineEnd;
    script += "setlocal DisableDelayedExpansion";
    script += kLineEnd;
    script += "fennock.exe";
    for (const ParsedOption& option : commandLine.options()) {
        if (option.shortName == 'g') continue;
        if ((option.shortName == 'd' || option.shortName == 'e') && !tempFileMode) continue;
        script += " -";
        script += option.shortName;
        for (const std::string& value : option.values) script += " " + batchQuote(value);
        // A scan without a folder scans the folder the script is started in.
        if (option.values.empty() && option.shortName == 'd') script += " " + batchQuote(".");
    }
    if (generated && !commandLine.has('f')) {
        // Start-up writes the generated configuration there in this case.
        auto file =
            std::filesystem::current_path() / std::filesystem::path(kDefaultConfigFile).filename();
        script += " -f " + batchQuote(file.string());
    }
    if (!commandLine.has('s') && !commandLine.has('a')) script += " -s";
    for (const std::string& leftover : commandLine.leftovers()) {
        script += " " + batchQuote(leftover);
    }
    script += kLineEnd;
    return script;
}

std::string batchQuote(std::string_view argument) {
    if (argument.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        throw IllegalArgument("Windows script arguments cannot contain line breaks or NUL");
    }
    return protectFromCommandProcessor(quoteForCommandLine(argument));
}

}  // namespace fennock::frontend
