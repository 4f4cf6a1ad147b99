#pragma once
// An error value: immutable, shared by pointer, with a readable description.
// An absent error is a null NSErrorRef; an error out-parameter is a reference
// to the caller's NSErrorRef slot, which the caller empties before the call.

#include <cstdint>
#include <memory>
#include <string>

inline constexpr const char* NSCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr const char* NSPOSIXErrorDomain = "NSPOSIXErrorDomain";
inline constexpr const char* SCRMediaErrorDomain = "SCRMediaErrorDomain";
inline constexpr const char* SCRStoreErrorDomain = "SCRStoreErrorDomain";

class NSError {
 public:
  NSError(std::string domain, int64_t code, std::string description)
      : _domain(std::move(domain)), _code(code), _description(std::move(description)) {}

  // A domain and code without user information; the description is the
  // platform's generic one for that pair.
  static std::shared_ptr<const NSError> errorWithDomain(const std::string& domain, int64_t code);
  static std::shared_ptr<const NSError> make(const std::string& domain, int64_t code,
                                             const std::string& description);
  // "<operation> '<path>': <strerror(err)>", in the POSIX domain.
  static std::shared_ptr<const NSError> fromErrno(int err, const std::string& operation,
                                                  const std::string& path);

  const std::string& domain() const { return _domain; }
  int64_t code() const { return _code; }
  // What the format "%@" gives for this error.
  const std::string& localizedDescription() const { return _description; }

 private:
  std::string _domain;
  int64_t _code;
  std::string _description;
};

using NSErrorRef = std::shared_ptr<const NSError>;

// The platform's one error convention: an operation that can fail returns
// false (or null) and puts the reason in the caller's slot. This puts
// `reason` in `slot` and gives false, for `return failWith(error, ...)`.
inline bool failWith(std::shared_ptr<const NSError>& slot, std::shared_ptr<const NSError> reason) {
  slot = std::move(reason);
  return false;
}

// The error formatted with "%@": its description.
inline std::string describe(const NSErrorRef& error) {
  return error ? error->localizedDescription() : std::string("(null)");
}
