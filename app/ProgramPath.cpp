/*
 * Looks for a program in the running executable's own folder, which Linux gives through
 * /proc/self/exe.
 */
#include "app/ProgramPath.h"

#include <filesystem>

std::string programBesideUs(const std::string& program) {
  std::error_code code;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", code);
  if (!code && std::filesystem::exists(self.parent_path() / program)) return (self.parent_path() / program).string();
  return program;
}
