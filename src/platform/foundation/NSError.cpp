/*
 * errorWithDomain and fromErrno compose a description and pass it to make, which allocates the
 * shared, immutable value.
 */
#include "platform/foundation/NSError.h"

#include <cstring>

NSErrorRef NSError::errorWithDomain(const std::string& domain, int64_t code) {
  return make(domain, code,
              "The operation couldn't be completed. (" + domain + " error " + std::to_string(code) + ".)");
}

NSErrorRef NSError::make(const std::string& domain, int64_t code, const std::string& description) {
  return std::make_shared<const NSError>(domain, code, description);
}

NSErrorRef NSError::fromErrno(int err, const std::string& operation, const std::string& path) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not live in buffer.
  const char* message = strerror_r(err, buffer, sizeof buffer);
  // With ENOENT, "Cannot remove" and "/a" the text is: Cannot remove '/a': No such file or
  // directory.
  return make(NSPOSIXErrorDomain, err, operation + " '" + path + "': " + message);
}
