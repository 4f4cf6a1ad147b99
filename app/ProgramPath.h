#pragma once
// Where the window finds the programs it runs (scr-broadcast, scr-host).

#include <string>

// `program` beside this one, where it was installed with it; else its bare
// name, for PATH.
std::string programBesideUs(const std::string& program);
