#include "bus/address.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace velmora {
namespace loopback {
namespace bus {

namespace {

constexpr size_t kMaxKeyFileBytes = 4096;

// Where the part after the scheme starts, and the query's '?' (or the end).
struct Parts {
    size_t start = 0;
    size_t query = std::string::npos;
    size_t at = std::string::npos;  // the '@' ending the user information
};

Parts Split(const std::string& url) {
    Parts p;
    const size_t scheme = url.find("://");
    p.start = scheme == std::string::npos ? 0 : scheme + 3;
    p.query = url.find('?', p.start);
    const size_t end = p.query == std::string::npos ? url.size() : p.query;
    const size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string::npos && at >= p.start && at < end) p.at = at;
    return p;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool PercentDecode(const std::string& in, std::string* out) {
    std::string decoded;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            decoded.push_back(in[i]);
            continue;
        }
        if (i + 2 >= in.size()) return false;
        const int high = HexValue(in[i + 1]), low = HexValue(in[i + 2]);
        if (high < 0 || low < 0) return false;
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    *out = std::move(decoded);
    return true;
}

bool ReadKeyFile(const std::string& path, std::string* key, std::string* error) {
    // Non-blocking: a FIFO in the key's place must not hang the connect.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open the key file " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxKeyFileBytes)) {
        ::close(fd);
        *error = "the key file " + path + " is not a regular file of at most " + std::to_string(kMaxKeyFileBytes) +
                 " bytes";
        return false;
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, &text[got], text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    while (!text.empty() && std::strchr(" \t\r\n", text.back()) != nullptr) text.pop_back();
    *key = std::move(text);
    return true;
}

}  // namespace

bool CheckKey(const std::string& key, const char* from, std::string* error) {
    if (key.size() >= kMinKeyBytes && key.size() <= kMaxKeyBytes) return true;
    *error = std::string("the room-bus key from ") + from + " has " + std::to_string(key.size()) +
             " bytes; give " + std::to_string(kMinKeyBytes) + " to " + std::to_string(kMaxKeyBytes) +
             " random ones (for instance: head -c 32 /dev/urandom | base64)";
    return false;
}

std::string Masked(const std::string& url) {
    const Parts p = Split(url);
    // An '@' among the options: a password with a '?' that was not encoded, or a key with an
    // '@'. Which part is secret is unclear, so everything after the scheme is.
    if (p.query != std::string::npos && url.find('@', p.query) != std::string::npos) {
        return url.substr(0, p.start) + "***";
    }
    std::string out = url.substr(0, p.start);
    size_t host = p.start;
    if (p.at != std::string::npos) {
        const std::string info = url.substr(p.start, p.at - p.start);
        const size_t colon = info.find(':');
        out += (colon == std::string::npos ? std::string("***") : info.substr(0, colon) + ":***") + "@";
        host = p.at + 1;
    }
    if (p.query == std::string::npos) return out + url.substr(host);
    out += url.substr(host, p.query - host) + "?";
    size_t begin = p.query + 1;
    while (begin <= url.size()) {
        size_t end = url.find('&', begin);
        if (end == std::string::npos) end = url.size();
        const std::string option = url.substr(begin, end - begin);
        const size_t equals = option.find('=');
        const std::string name = option.substr(0, equals);
        out += (name == "key" || name.empty()) && equals != std::string::npos ? name + "=***" : option;
        if (end == url.size()) break;
        out += "&";
        begin = end + 1;
    }
    return out;
}

bool ParseAddress(const std::string& url, Address* out, std::string* error) {
    const std::string shown = "'" + Masked(url) + "'";
    const auto fail = [&](const std::string& what) {
        *error = shown + ": " + what;
        return false;
    };
    const size_t scheme_end = url.find("://");
    if (scheme_end != std::string::npos) {
        const std::string scheme = url.substr(0, scheme_end);
        if (scheme == "rediss") {
            return fail("TLS (rediss://) is not available: this engine's hiredis was built without TLS; use "
                        "redis:// on a network you trust, or through a tunnel");
        }
        if (scheme != "redis") return fail("unknown scheme '" + scheme + "'; write redis://host:port");
    }
    const Parts p = Split(url);
    if (p.query != std::string::npos && url.find('@', p.query) != std::string::npos) {
        return fail("an '@' among the options; percent-encode it (%40), and a '?' in a password (%3F)");
    }
    Address a;
    if (p.at != std::string::npos) {
        const std::string info = url.substr(p.start, p.at - p.start);
        const size_t colon = info.find(':');
        if (colon == std::string::npos) {
            return fail("a user name needs its password: write redis://user:password@host or "
                        "redis://:password@host");
        }
        if (!PercentDecode(info.substr(0, colon), &a.user) || !PercentDecode(info.substr(colon + 1), &a.password)) {
            return fail("a '%' in the user name or password that is not followed by two hex digits");
        }
        if (a.password.empty()) return fail("the password is empty");
    }
    const size_t host_start = p.at == std::string::npos ? p.start : p.at + 1;
    std::string rest = url.substr(host_start, (p.query == std::string::npos ? url.size() : p.query) - host_start);
    bool key_given = false;
    if (p.query != std::string::npos) {
        std::vector<std::string> seen;
        size_t begin = p.query + 1;
        for (;;) {
            size_t end = url.find('&', begin);
            if (end == std::string::npos) end = url.size();
            const std::string option = url.substr(begin, end - begin);
            const size_t equals = option.find('=');
            const std::string name = option.substr(0, equals);
            std::string value;
            if (equals == std::string::npos || !PercentDecode(option.substr(equals + 1), &value)) {
                return fail("option '" + name + "' needs a value (name=value, percent-encoded)");
            }
            for (const std::string& before : seen) {
                if (before == name) return fail("option " + name + " is given twice");
            }
            seen.push_back(name);
            if (name == "expiry_ms") {
                char* stop = nullptr;
                errno = 0;
                const long long ms = std::strtoll(value.c_str(), &stop, 10);
                if (value.empty() || *stop != '\0' || errno != 0 || ms < kMinExpiryMs || ms > kMaxExpiryMs) {
                    return fail("option expiry_ms is out of its range: write expiry_ms=N with N >= " +
                                std::to_string(kMinExpiryMs) + " and at most " + std::to_string(kMaxExpiryMs));
                }
                a.expiry_ms = ms;
            } else if (name == "key" || name == "key_file") {
                if (key_given) return fail("give the key once: key= or key_file=, not both");
                key_given = true;
                if (name == "key_file") {
                    std::string why;
                    if (!ReadKeyFile(value, &a.key, &why)) return fail("option key_file: " + why);
                } else {
                    a.key = std::move(value);
                }
                std::string why;
                if (!CheckKey(a.key, name == "key" ? "the URL's option key" : "the key file", &why)) return fail(why);
            } else {
                return fail("unknown option '" + name + "'; the only options are expiry_ms, key and key_file");
            }
            if (end == url.size()) break;
            begin = end + 1;
        }
    }
    const size_t slash = rest.find('/');
    if (slash != std::string::npos) rest = rest.substr(0, slash);  // pub/sub spans databases
    std::string host = rest;
    size_t colon = std::string::npos;
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos) return fail("an IPv6 address without its closing ']'");
        host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') return fail("write [address]:port");
            colon = close + 1;
        }
    } else {
        colon = rest.rfind(':');
        if (colon != std::string::npos) host = rest.substr(0, colon);
    }
    if (colon != std::string::npos) {
        char* stop = nullptr;
        const long port = std::strtol(rest.c_str() + colon + 1, &stop, 10);
        if (colon + 1 == rest.size() || *stop != '\0' || port <= 0 || port > 65535) {
            return fail("the port must be a number from 1 to 65535");
        }
        a.port = static_cast<int>(port);
    }
    if (host.empty()) return fail("no host; write redis://host:port or host:port");
    a.host = host;
    a.where = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(a.port);
    *out = std::move(a);
    return true;
}

}  // namespace bus
}  // namespace loopback
}  // namespace velmora
