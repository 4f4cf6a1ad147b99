#pragma once
// A live stream's address (rtmp://, rtmps://, srt://) and the secret it may
// hold: an RTMP stream key (the path after the application), an SRT
// passphrase or stream id, a user's password, any query value not known to
// be harmless. masked() is the only form of an address that may be printed,
// logged, stored or shown; the address itself goes only to FFmpeg.
//
// Threads: plain functions of their arguments.

#include <optional>
#include <string>

enum class StreamProtocol { Rtmp, Srt };

// Absent for an address of another kind.
std::optional<StreamProtocol> streamProtocolOf(const std::string& address);

// The address with every secret part replaced by ****:
// rtmp://127.0.0.1/live/**** , srt://host:9000?mode=caller&passphrase=****.
std::string maskedStreamAddress(const std::string& address);

// Whether the address holds a key already (an RTMP path past the
// application, an SRT passphrase or stream id).
bool hasStreamKey(const std::string& address);

// The address with `key` put where its protocol takes one: an RTMP stream
// name after the application, an SRT passphrase.
std::string withStreamKey(const std::string& address, const std::string& key);
