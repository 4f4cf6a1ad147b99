#include "platform/foundation/NSUUID.h"

#include <systemd/sd-id128.h>

#include <cctype>
#include <random>

std::string NSUUIDString() {
  sd_id128_t id;
  if (sd_id128_randomize(&id) < 0) {
    // Where the kernel's random source is refused (a strict sandbox).
    std::random_device device;
    for (auto& byte : id.bytes) byte = static_cast<uint8_t>(device());
    id.bytes[6] = (id.bytes[6] & 0x0F) | 0x40;  // version 4
    id.bytes[8] = (id.bytes[8] & 0x3F) | 0x80;  // RFC 4122 variant
  }
  char text[SD_ID128_UUID_STRING_MAX];
  sd_id128_to_uuid_string(id, text);
  for (char* c = text; *c; ++c) *c = static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
  return text;
}
