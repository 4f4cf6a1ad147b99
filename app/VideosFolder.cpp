/*
 * Asks GLib for the folder; an empty answer means none is set.
 */
#include "app/VideosFolder.h"

#include <glibmm.h>

std::string videosFolder() {
  std::string folder = Glib::get_user_special_dir(Glib::UserDirectory::VIDEOS);
  return folder.empty() ? Glib::build_filename(Glib::get_home_dir(), "Videos") : folder;
}
