#pragma once
// The window's "Stream to": a server's address and the file that holds its
// key, kept in the store (the address never with a key in it: the key stays
// in its file, which only its user can read), the scr-broadcast options
// they give, and the streams' states in a few words for the state label.
//
// Threads: plain functions.

#include <string>
#include <vector>

struct WindowStream {
  std::string address;  // empty: no stream
  std::string keyFile;  // empty: the server takes no key
};

// Empty when the choice can be kept; else why not, in words that never
// hold a key.
std::string windowStreamProblem(const WindowStream& stream);

// scr-broadcast's options for it, each value joined to its option; none
// without an address.
std::vector<std::string> windowStreamArguments(const WindowStream& stream);

// The streams as the broadcast keeps them in the store (kLiveStreamsKey):
// "stream live", "stream reconnecting, 3 dropped", "streams live / refused";
// empty when it streams nothing.
std::string streamsInWords(const std::string& stored);
