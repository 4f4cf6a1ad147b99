/*
 * Checks the window's stream choice, turns it into command-line options, and puts the stored
 * stream states into words. The refusals are all in windowStreamProblem; windowStreamArguments
 * passes on what it is given.
 */
#include "host_apps/WindowStream.h"

#include <nlohmann/json.hpp>

#include "host_apps/StreamKeyFile.h"
#include "platform/media/StreamAddress.h"

std::string windowStreamProblem(const WindowStream& stream) {
  // Without an address nothing is streamed, so the key file is not looked at.
  if (stream.address.empty()) return {};
  if (!streamProtocolOf(stream.address)) {
    return "Stream to: the address must start with rtmp://, rtmps:// or srt://, not '" +
           maskedStreamAddress(stream.address) + "'";
  }
  if (hasStreamKey(stream.address)) {
    return "Stream to: the address holds the stream's key (" + maskedStreamAddress(stream.address) +
           "); give the address without it and keep the key in a file only you can read (chmod 600)";
  }
  if (stream.keyFile.empty()) return {};
  if (stream.keyFile.front() != '/') return "The stream key file must be a whole path, starting with /";
  std::string problem;
  // The key itself is dropped here; reading it shows that the file passes now, before the choice
  // is kept.
  if (!readStreamKeyFile(stream.keyFile, problem)) return problem;
  return {};
}

std::vector<std::string> windowStreamArguments(const WindowStream& stream) {
  if (stream.address.empty()) return {};
  std::vector<std::string> arguments{"--stream=" + stream.address};
  if (!stream.keyFile.empty()) arguments.push_back("--stream-key-file=" + stream.keyFile);
  return arguments;
}

std::string streamsInWords(const std::string& stored) {
  // With exceptions off, text that is not JSON gives a discarded value, which is no array and so
  // ends as empty words.
  nlohmann::json streams = nlohmann::json::parse(stored, nullptr, false);
  if (!streams.is_array() || streams.empty()) return {};
  std::string words = streams.size() > 1 ? "streams " : "stream ";
  bool first = true;
  for (const nlohmann::json& stream : streams) {
    if (!stream.is_object()) continue;
    if (!first) words += " / ";
    first = false;
    // States "live" and "refused", the second with 3 groups dropped, give "streams live / refused,
    // 3 dropped".
    words += stream.value("state", std::string("unknown"));
    const int64_t dropped = stream.value("groupsDropped", int64_t{0});
    if (dropped > 0) words += ", " + std::to_string(dropped) + " dropped";
  }
  return words;
}
