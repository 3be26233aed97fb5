// Content types of the static files: the fixed suffix table first, then the general table of
// extensions, then the catch-all.

#include <gtest/gtest.h>

#include "web/APIWebServer.hpp"

namespace fennock::web {
namespace {

TEST(ContentTypeTest, NamesMapToTheirTypes) {
    // Names come with or without a leading slash. The extension needs its dot, so plain "json"
    // gets the catch-all type, and it must be in the last part of the path: "folder.json/file" is
    // not JSON. With several extensions the last one decides, which makes archive.tar.gz a gzip
    // file and not a tar file. An empty name is valid input and gets the catch-all type as well.
    struct Case {
        const char* name;
        const char* type;
    } cases[] = {
        {"/index.html", "text/html"},
        {"page.htm", "text/html"},
        {"/index.js", "text/javascript"},
        {"/node_modules/xterm/css/xterm.css", "text/css"},
        {"notes.txt", "text/plain"},
        {"a.jpg", "image/jpeg"},
        {"a.jpe", "image/jpeg"},
        {"a.jpeg", "image/jpeg"},
        {"a.gif", "image/gif"},
        {"/rec.png", "image/png"},
        {"/led-grey.svg", "image/svg+xml"},
        {"a.bmp", "image/x-ms-bmp"},
        {"a.mp3", "audio/mpeg3"},
        {"a.zip", "application/zip"},
        {"a.pdf", "application/pdf"},
        {"a.xml", "text/xml"},
        {"a.mid", "audio/midi"},
        {"a.midi", "audio/midi"},
        {"a.tar", "application/x-tar"},
        {"/fennock.ico", "image/x-icon"},
        {"a.avi", "video/x-msvideo"},
        {"a.mp4", "video/mp4"},
        {"a.mkv", "video/x-matroska"},
        {"a.mov", "video/quicktime"},
        {"a.wmv", "video/x-ms-wmv"},
        {"a.3gp", "video/3gpp"},
        // Letter case of the name does not matter to either table.
        {"/ICON-32.PNG", "image/png"},
        {"Page.HTML", "text/html"},
        {"/node_modules/xterm/package.json", "application/json"},
        {"DATA.JSON", "application/json"},
        {"font.woff2", "font/woff2"},
        {"archive.tar.gz", "application/gzip"},
        // Nothing known.
        {"/node_modules/xterm/LICENSE", "application/octet-stream"},
        {"a.unknownext", "application/octet-stream"},
        {"folder.json/file", "application/octet-stream"},
        {"", "application/octet-stream"},
        {"json", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        // Labels a failure with the name under test, since the rows have no separate title.
        SCOPED_TRACE(c.name);
        // The lookup is called on the class itself, so no server has to be created or started for
        // it.
        EXPECT_EQ(APIWebServer::getContentTypeFor(c.name), c.type);
    }
}

}  // namespace
}  // namespace fennock::web
