/*
 * Takes an address apart, hides what may be secret and puts it back together, and can also look
 * for a key or insert one. split cuts the text into parts, which maskedStreamAddress rejoins and
 * hasStreamKey searches; withStreamKey edits the original text instead, so its result is unmasked.
 * Query values are hidden unless their parameter is listed as harmless, so an unfamiliar one is
 * masked by default. No state is kept between calls.
 */
#include "platform/media/StreamAddress.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace {

constexpr const char* kMask = "****";

// Query parameters that carry no secret: tuning and the connection's mode.
constexpr std::array<std::string_view, 14> kHarmless = {
    "mode",      "latency", "rcvlatency", "peerlatency", "pkt_size", "payload_size", "transtype",
    "pbkeylen",  "timeout", "connect_timeout", "rw_timeout", "maxbw", "tlpktdrop", "listen_timeout"};

struct Parts {
  std::string scheme;     // "rtmp://"
  std::string userInfo;   // without its '@'
  std::string host;       // host[:port]
  std::string path;       // from the first '/', without the query
  std::string query;      // without its '?'
  bool rest = false;      // anything past a space: never shown
};

Parts split(const std::string& address) {
  Parts parts;
  std::string text = address;
  // Cut before anything else, so that no part can carry text from past the space; only the flag
  // remembers that there was some.
  if (size_t cut = text.find(' '); cut != std::string::npos) {
    parts.rest = true;
    text.resize(cut);
  }
  size_t scheme = text.find("://");
  if (scheme == std::string::npos) {
    parts.path = text;
    return parts;
  }
  parts.scheme = text.substr(0, scheme + 3);
  std::string after = text.substr(scheme + 3);
  size_t query = after.find('?');
  if (query != std::string::npos) {
    parts.query = after.substr(query + 1);
    after.resize(query);
  }
  size_t slash = after.find('/');
  std::string authority = after.substr(0, slash);
  if (slash != std::string::npos) parts.path = after.substr(slash);
  // The last '@' ends the user info: in "u:p@ss@host" the first one would leave "ss@host" as the
  // host, which is shown unmasked.
  if (size_t at = authority.rfind('@'); at != std::string::npos) {
    parts.userInfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }
  parts.host = authority;
  return parts;
}

// The match is exact and case-sensitive, so a near miss such as "Mode" is hidden rather than
// shown.
bool harmless(std::string_view name) {
  return std::find(kHarmless.begin(), kHarmless.end(), name) != kHarmless.end();
}

std::string maskedQuery(const std::string& query) {
  std::string out;
  size_t from = 0;
  while (from <= query.size()) {
    size_t end = query.find('&', from);
    if (end == std::string::npos) end = query.size();
    std::string item = query.substr(from, end - from);
    size_t equals = item.find('=');
    std::string name = item.substr(0, equals);
    if (!out.empty()) out += '&';
    // An item without '=' may itself be a secret, so it is masked whole unless its name is known:
    // "mode=caller&abc" becomes "mode=caller&****".
    if (equals == std::string::npos) out += harmless(name) ? item : kMask;
    else out += name + "=" + (harmless(name) ? item.substr(equals + 1) : kMask);
    from = end + 1;
  }
  return out;
}

bool queryHas(const std::string& query, std::string_view name) {
  size_t from = 0;
  while (from < query.size()) {
    size_t end = query.find('&', from);
    if (end == std::string::npos) end = query.size();
    std::string_view item(query.data() + from, end - from);
    if (item.substr(0, item.find('=')) == name) return true;
    from = end + 1;
  }
  return false;
}

// An RTMP path's segments past the application's: the stream name (key).
size_t rtmpKeyStart(const std::string& path) {
  // "/live/abc" gives 6, where "abc" starts; "/live" and "/live/" give npos, as nothing follows
  // the application.
  if (path.size() < 2) return std::string::npos;
  size_t second = path.find('/', 1);
  if (second == std::string::npos || second + 1 >= path.size()) return std::string::npos;
  return second + 1;
}

}  // namespace

std::optional<StreamProtocol> streamProtocolOf(const std::string& address) {
  if (address.rfind("rtmp://", 0) == 0 || address.rfind("rtmps://", 0) == 0) return StreamProtocol::Rtmp;
  if (address.rfind("srt://", 0) == 0) return StreamProtocol::Srt;
  return std::nullopt;
}

std::string maskedStreamAddress(const std::string& address) {
  Parts parts = split(address);
  if (parts.scheme.empty()) return kMask;  // not an address: nothing of it is shown
  std::string out = parts.scheme;
  if (!parts.userInfo.empty()) out += std::string(kMask) + "@";
  out += parts.host;
  if (streamProtocolOf(address) == StreamProtocol::Rtmp) {
    size_t key = rtmpKeyStart(parts.path);
    out += key == std::string::npos ? parts.path : parts.path.substr(0, key) + kMask;
  } else if (!parts.path.empty() && parts.path != "/") {
    out += std::string("/") + kMask;
  } else {
    out += parts.path;
  }
  if (!parts.query.empty()) out += "?" + maskedQuery(parts.query);
  if (parts.rest) out += std::string(" ") + kMask;
  return out;
}

bool hasStreamKey(const std::string& address) {
  Parts parts = split(address);
  if (streamProtocolOf(address) == StreamProtocol::Rtmp) return rtmpKeyStart(parts.path) != std::string::npos;
  return queryHas(parts.query, "passphrase") || queryHas(parts.query, "streamid");
}

std::string withStreamKey(const std::string& address, const std::string& key) {
  if (streamProtocolOf(address) == StreamProtocol::Rtmp) {
    size_t query = address.find('?');
    std::string base = address.substr(0, query);
    std::string tail = query == std::string::npos ? "" : address.substr(query);
    if (base.empty() || base.back() != '/') base += '/';
    return base + key + tail;
  }
  return address + (address.find('?') == std::string::npos ? "?" : "&") + "passphrase=" + key;
}
