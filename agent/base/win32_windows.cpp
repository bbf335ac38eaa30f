/*
 * Implements the Windows text, error and security helpers. Widen decodes with utf8::Decode, so
 * each invalid byte becomes exactly one U+FFFD. Narrow relies on WideCharToMultiByte, first
 * measuring the result and then converting. SystemError keeps the code as a system_category
 * error_code alongside the system's text, and SecurityDescriptorFromSddl wraps the result so that
 * LocalFree releases it.
 */
#include "agent/base/win32.h"

// sddl.h needs windows.h (through win32.h) before it.
#include <sddl.h>

#include <system_error>

#include "agent/base/utf8.h"

namespace kelto::win32 {

std::wstring Widen(std::string_view utf8) {
  // One U+FFFD per invalid byte, the agent's rule everywhere else too.
  std::wstring wide;
  // No UTF-8 byte yields more than one UTF-16 unit (four bytes give two units), so reserving
  // size() units is always enough.
  wide.reserve(utf8.size());
  while (!utf8.empty()) {
    const utf8::Sequence sequence = utf8::Decode(utf8);
    utf8.remove_prefix(sequence.length);
    char32_t code = sequence.code;
    // For example, U+1F600 minus 0x10000 is 0xF600, which gives 0xD800+0x3D = 0xD83D followed by
    // 0xDC00+0x200 = 0xDE00.
    if (code >= 0x10000) {
      code -= 0x10000;
      wide.push_back(static_cast<wchar_t>(0xD800 + (code >> 10)));
      wide.push_back(static_cast<wchar_t>(0xDC00 + (code & 0x3FF)));
    } else {
      wide.push_back(static_cast<wchar_t>(code));
    }
  }
  return wide;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  // This first call, with no buffer, only returns the byte count; the second call fills the
  // string.
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), narrow.data(),
                        size, nullptr, nullptr);
  return narrow;
}

Error SystemError(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // FormatMessageW's text ends in CR LF, which the loop below removes.
  std::wstring message = length > 0 ? std::wstring(text, length) : std::wstring();
  if (text != nullptr) ::LocalFree(text);
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n')) {
    message.pop_back();
  }
  // When the system has no text for the code, the number is used instead, for example "Windows
  // error 5".
  std::string utf8 = message.empty() ? "Windows error " + std::to_string(code) : Narrow(message);
  return Error(std::move(utf8), std::error_code(static_cast<int>(code), std::system_category()));
}

Result<SecurityDescriptor> SecurityDescriptorFromSddl(const std::string& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(Widen(sddl).c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
    return Fail(LastError());
  }
  return SecurityDescriptor(descriptor);
}

}  // namespace kelto::win32
