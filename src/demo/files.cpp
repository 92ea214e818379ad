/*
 * files.cpp: srun-demo serves files from its --app-dir, and nothing outside
 * it.
 */
#include "demo/answer.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

// Finds the file a request path names below app_dir and loads it whole into memory. find_app_file
// checks the decoded path first, then lets realpath resolve it and checks the result again,
// because a symbolic link can change where a harmless-looking name ends. Every step reports
// failure as 0, and the caller then answers with the echo page.
static const off_t MAX_FILE = 64 * 1024 * 1024;

/* %-decodes path; 0 when the result would hold a NUL byte. */
static int decode_path(const std::string &path, std::string &decoded) {
    for (size_t i = 0; i < path.size(); i++) {
        char c = path[i];
        // A '%' without two hex digits after it stays as it is. "%2e" becomes 2 * 16 + 14 = 46,
        // '.', which is why segments are checked after decoding.
        if (c == '%' && i + 2 < path.size() && hex_value(path[i + 1]) >= 0 && hex_value(path[i + 2]) >= 0) {
            c = (char)(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2]));
            i += 2;
        }
        // A NUL would end the name early at c_str(), so the system would see a shorter path than
        // the one checked.
        if (c == '\0') return 0;
        decoded += c;
    }
    return 1;
}

/* 0 when a segment is "..", "." or an application's private directory. */
static int segments_allowed(const std::string &path) {
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        std::string segment = path.substr(pos, end - pos);
        // Whole segments are compared: "web-inf" is refused, "WEB-INFO" and "..a" pass.
        if (segment == ".." || segment == "." || strcasecmp(segment.c_str(), "WEB-INF") == 0 ||
            strcasecmp(segment.c_str(), "META-INF") == 0)
            return 0;
        pos = end + 1;
    }
    return 1;
}

static const char *type_of(const std::string &path) {
    static const char *const types[][2] = {
        {".html", "text/html"},        {".htm", "text/html"},  {".jsp", "text/html"},
        {".txt", "text/plain"},        {".css", "text/css"},   {".js", "text/javascript"},
        {".json", "application/json"}, {".xml", "text/xml"},   {".png", "image/png"},
        {".gif", "image/gif"},         {".jpg", "image/jpeg"}, {".svg", "image/svg+xml"},
    };
    for (const auto &t : types) {
        size_t n = strlen(t[0]);
        // The length test comes first, as the pointer would otherwise start before the string.
        if (path.size() >= n && strcasecmp(path.c_str() + path.size() - n, t[0]) == 0) return t[1];
    }
    return "application/octet-stream";
}

static int read_file(const char *name, std::string &body) {
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st;
    // Asked of the open descriptor, so type and size belong to the very file that is read.
    int ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= MAX_FILE;
    if (ok) {
        body.resize((size_t)st.st_size);
        size_t done = 0;
        while (ok && done < body.size()) {
            ssize_t got = read(fd, &body[done], body.size() - done);
            // A short read continues the loop; an error, or an end before st_size bytes, fails the
            // whole file.
            ok = got > 0;
            done += ok ? (size_t)got : 0;
        }
    }
    close(fd);
    return ok;
}

/* Path parameters (";jsessionid=...") are not part of the file name.  The
 * resolved file must lie inside app_dir, so neither ".." nor a symbolic
 * link leads out of it. */
int find_app_file(const std::string &app_dir, const std::string &path, std::string &body,
                  std::string &content_type) {
    std::string decoded;
    // Parameters are cut off before decoding, so an encoded "%3B" remains part of the file name.
    if (path.empty() || path[0] != '/' || !decode_path(path.substr(0, path.find(';')), decoded)) return 0;
    if (!segments_allowed(decoded)) return 0;
    std::string name = app_dir + decoded;
    if (name.back() == '/') name += "index.html";
    char resolved[PATH_MAX];
    if (realpath(name.c_str(), resolved) == nullptr) return 0;
    // The closing slash keeps "/srv/app2/x" from passing as inside "/srv/app". The comparison
    // needs app_dir already resolved, as parse_app_dir leaves it.
    std::string inside = app_dir == "/" ? app_dir : app_dir + "/";
    if (std::string(resolved).compare(0, inside.size(), inside) != 0) return 0;
    // Starts at the slash that ends inside: with "/srv/app/" (9 characters) the check sees
    // resolved + 8, such as "/WEB-INF/web.xml" reached through a link.
    if (!segments_allowed(resolved + inside.size() - 1)) return 0;
    if (!read_file(resolved, body)) return 0;
    content_type = type_of(resolved);
    return 1;
}
