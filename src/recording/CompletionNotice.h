#pragma once
// The notice of a saved recording: its localized title and body and the
// saved file's name, as the notification helper takes them. The finish's
// notice and a replay piece's share it.

#include <string>

#include "app_group/SCRNotificationHelper.h"

SCRNotificationInfo completionNoticeInfo(const std::string& fileName);
