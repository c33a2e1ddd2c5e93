// The login Keychain through the Security framework: one generic-password item.
// Built only on macOS, where the Linux tests cannot reach it.
#include "session/credential_store.h"

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <memory>
#include <type_traits>

#include "base/format.h"

namespace session {

namespace {

// Deleter for CFPtr: CFRelease must not be given null, so a failed Create call leaves nothing to
// release.
struct CFReleaser {
  void operator()(CFTypeRef r) const {
    if (r != nullptr) CFRelease(r);
  }
};
// Owns one Core Foundation reference from a Create or Copy call and releases it when the pointer
// goes out of scope.
template <class T>
using CFPtr = std::unique_ptr<std::remove_pointer_t<T>, CFReleaser>;

CFPtr<CFStringRef> cfString(const char* s) {
  return CFPtr<CFStringRef>(CFStringCreateWithCString(kCFAllocatorDefault, s, kCFStringEncodingUTF8));
}

// The query naming the one item.
CFPtr<CFMutableDictionaryRef> itemQuery() {
  CFMutableDictionaryRef q = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                       &kCFTypeDictionaryValueCallBacks);
  // These strings are released when the function returns; the dictionary keeps them alive because
  // the CFType value callbacks retain what is added.
  auto service = cfString(kCredentialService);
  auto account = cfString(kCredentialAccount);
  // The generic-password class plus service and account identify the single item; each caller adds
  // its own keys to a fresh copy of this query.
  CFDictionarySetValue(q, kSecClass, kSecClassGenericPassword);
  CFDictionarySetValue(q, kSecAttrService, service.get());
  CFDictionarySetValue(q, kSecAttrAccount, account.get());
  return CFPtr<CFMutableDictionaryRef>(q);
}

base::Error osError(const char* op, OSStatus status) {
  std::string text = "unknown error";
  // SecCopyErrorMessageString follows the Copy rule, so the message is owned and released here.
  if (CFPtr<CFStringRef> msg{SecCopyErrorMessageString(status, nullptr)}) {
    char buf[512];
    // A message that does not fit the 512-byte buffer fails the conversion and leaves "unknown
    // error", with the numeric status still in the text.
    if (CFStringGetCString(msg.get(), buf, sizeof buf, kCFStringEncodingUTF8)) text = buf;
  }
  return base::errorf("credential store: %s: %s (%d)", op, text, static_cast<int>(status));
}

}  // namespace

base::Result<void> storeSecret(const std::string& secret) {
  CFPtr<CFDataRef> data(CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(secret.data()),
                                     static_cast<CFIndex>(secret.size())));
  auto query = itemQuery();
  CFPtr<CFMutableDictionaryRef> update(CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  CFDictionarySetValue(update.get(), kSecValueData, data.get());
  // Updating first replaces the data of an existing item; the item is added only when none is
  // found, since adding over an existing one fails as a duplicate.
  OSStatus st = SecItemUpdate(query.get(), update.get());
  if (st == errSecItemNotFound) {
    // For the add, the query itself becomes the new item's attributes, now carrying the data.
    CFDictionarySetValue(query.get(), kSecValueData, data.get());
    st = SecItemAdd(query.get(), nullptr);
  }
  if (st != errSecSuccess) return base::fail(osError("store", st));
  return {};
}

base::Result<std::optional<std::string>> loadSecret() {
  auto query = itemQuery();
  // Asks for the data of at most one match; the returned CFData belongs to the caller.
  CFDictionarySetValue(query.get(), kSecReturnData, kCFBooleanTrue);
  CFDictionarySetValue(query.get(), kSecMatchLimit, kSecMatchLimitOne);
  CFTypeRef out = nullptr;
  OSStatus st = SecItemCopyMatching(query.get(), &out);
  if (st == errSecItemNotFound) return std::optional<std::string>();
  if (st != errSecSuccess) return base::fail(osError("look up", st));
  // Adopted so the data is released after its bytes are copied into the string.
  CFPtr<CFDataRef> data(static_cast<CFDataRef>(out));
  return std::optional<std::string>(
      std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data.get())), CFDataGetLength(data.get())));
}

base::Result<void> deleteSecret() {
  auto query = itemQuery();
  OSStatus st = SecItemDelete(query.get());
  // A missing item counts as deleted.
  if (st != errSecSuccess && st != errSecItemNotFound) return base::fail(osError("delete", st));
  return {};
}

}  // namespace session
