/*
 * Stores, reads and deletes secrets as generic password items of the macOS Keychain. Each
 * operation starts from the same query dictionary, which names the item by service and account,
 * and then adds what that one call needs. Core Foundation references sit in holders that release
 * them on every return path. No state is shared between calls apart from the stored time-out.
 */
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include "core/config/KeychainHelper.h"
#include "core/util/Text.h"

namespace velmora::config {
namespace {

// Owns one Core Foundation reference.
template <typename T>
class CFHolder {
public:
    explicit CFHolder(T ref = nullptr) : ref_(ref) {}
    ~CFHolder() {
        if (ref_) CFRelease(ref_);
    }
    // Two holders of one reference would release it twice.
    CFHolder(const CFHolder&) = delete;
    CFHolder& operator=(const CFHolder&) = delete;
    T get() const { return ref_; }
    // Lets a call that returns an owned reference write it straight into the holder. The holder
    // must still be empty, because the old reference would be overwritten without being released.
    T* out() { return &ref_; }

private:
    T ref_;
};

CFStringRef newCFString(const std::string& text) {
    return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                   static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
}

// kSecClass = generic password, kSecAttrService = kSecretService, kSecAttrAccount = key.
CFMutableDictionaryRef newItemQuery(const std::string& key) {
    CFMutableDictionaryRef query = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                             &kCFTypeDictionaryValueCallBacks);
    if (!query) return nullptr;
    CFHolder<CFStringRef> service(newCFString(kSecretService));
    CFHolder<CFStringRef> account(newCFString(key));
    if (!service.get() || !account.get()) {
        CFRelease(query);
        return nullptr;
    }
    // The dictionary's callbacks retain what is put in, so the service and account strings outlive
    // their holders, which release their own references on return.
    CFDictionarySetValue(query, kSecClass, kSecClassGenericPassword);
    CFDictionarySetValue(query, kSecAttrService, service.get());
    CFDictionarySetValue(query, kSecAttrAccount, account.get());
    return query;
}

}  // namespace

// The Keychain answers at once (no service to reach), so the time-out has nothing to bound here.
KeychainHelper::KeychainHelper(std::chrono::milliseconds timeout) : timeout_(timeout) {}

SecretLookup KeychainHelper::lookup(const std::string& key) {
    const SecretLookup absent{SecretLookup::State::absent, {}};
    const SecretLookup unavailable{SecretLookup::State::unavailable, {}};
    CFHolder<CFMutableDictionaryRef> query(newItemQuery(key));
    if (!query.get()) return unavailable;
    // Asking for the data of a single match makes the result one CFData instead of an array or a
    // bare status.
    CFDictionarySetValue(query.get(), kSecReturnData, kCFBooleanTrue);
    CFDictionarySetValue(query.get(), kSecMatchLimit, kSecMatchLimitOne);
    CFHolder<CFTypeRef> result;
    OSStatus status = SecItemCopyMatching(query.get(), result.out());
    // Only this status proves that there is no such item. Other failures are reported as
    // unavailable, so that a locked Keychain is not mistaken for a missing secret.
    if (status == errSecItemNotFound) return absent;
    if (status != errSecSuccess || !result.get() || CFGetTypeID(result.get()) != CFDataGetTypeID()) {
        return unavailable;  // locked, interaction refused, or the Keychain failed
    }
    auto data = static_cast<CFDataRef>(result.get());
    CFIndex length = CFDataGetLength(data);
    // An item that was read but is empty or not UTF-8 counts as absent, since it holds no usable
    // text.
    if (length <= 0) return absent;
    std::string text(reinterpret_cast<const char*>(CFDataGetBytePtr(data)), static_cast<std::size_t>(length));
    if (!text::isValidUtf8(text)) return absent;
    return {SecretLookup::State::found, std::move(text)};
}

// Deletes first because SecItemAdd refuses a duplicate instead of replacing it. The delete's
// status is ignored, as finding nothing is normal on a first save; the add alone decides the
// result.
bool KeychainHelper::save(const std::string& key, const std::string& value) {
    CFHolder<CFMutableDictionaryRef> query(newItemQuery(key));
    if (!query.get()) return false;
    (void)SecItemDelete(query.get());
    CFHolder<CFDataRef> data(CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(value.data()),
                                          static_cast<CFIndex>(value.size())));
    if (!data.get()) return false;
    // Set only after the delete, so that the delete matches by service and account and not by the
    // new value.
    CFDictionarySetValue(query.get(), kSecValueData, data.get());
    return SecItemAdd(query.get(), nullptr) == errSecSuccess;
}

bool KeychainHelper::remove(const std::string& key) {
    CFHolder<CFMutableDictionaryRef> query(newItemQuery(key));
    if (!query.get()) return false;
    OSStatus status = SecItemDelete(query.get());
    // A missing item counts as success: the caller wants it gone, and it is.
    return status == errSecSuccess || status == errSecItemNotFound;
}

}  // namespace velmora::config
