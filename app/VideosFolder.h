#pragma once
// The desktop's videos folder (`xdg-user-dir VIDEOS`; ~/Videos where the
// desktop names none), where the window saves unless the user chose
// another folder. Any thread.

#include <string>

std::string videosFolder();
