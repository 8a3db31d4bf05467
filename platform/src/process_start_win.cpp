#include <algorithm>
#include <memory>

#include "process_start.hpp"

namespace velmor::platform::win32 {

std::wstring quoted_argument(std::wstring_view argument) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

void append_argument(std::wstring& line, const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
  } else {
    line += quoted_argument(argument);
  }
}

std::wstring command_line(const std::vector<std::wstring>& arguments) {
  std::wstring line;
  for (const auto& argument : arguments) {
    if (!line.empty()) line += L' ';
    append_argument(line, argument);
  }
  return line;
}

namespace {

struct AttributeListDeleter {
  void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const {
    ::DeleteProcThreadAttributeList(list);
    ::HeapFree(::GetProcessHeap(), 0, list);
  }
};
using AttributeList = std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, AttributeListDeleter>;

AttributeList new_attribute_list() {
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  auto* list = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(::HeapAlloc(::GetProcessHeap(), 0, size));
  if (list == nullptr) return nullptr;
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
    ::HeapFree(::GetProcessHeap(), 0, list);
    return nullptr;
  }
  return AttributeList(list);
}

// The standard handles that a child can inherit: real handles marked inheritable, each once.
std::vector<HANDLE> inheritable_standard_handles() {
  std::vector<HANDLE> out;
  for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE h = ::GetStdHandle(which);
    DWORD flags = 0;
    if (h == nullptr || h == INVALID_HANDLE_VALUE || !::GetHandleInformation(h, &flags) ||
        (flags & HANDLE_FLAG_INHERIT) == 0) {
      continue;
    }
    if (std::find(out.begin(), out.end(), h) == out.end()) out.push_back(h);
  }
  return out;
}

}  // namespace

bool create_process(const std::wstring& program, std::wstring line, DWORD flags,
                    PROCESS_INFORMATION& started) {
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.StartupInfo.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.StartupInfo.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  std::vector<HANDLE> inherited = inheritable_standard_handles();
  AttributeList attributes;
  if (!inherited.empty()) {
    attributes = new_attribute_list();
    if (!attributes || !::UpdateProcThreadAttribute(
                           attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                           inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return false;
    }
    startup.lpAttributeList = attributes.get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  return ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr,
                          inherited.empty() ? FALSE : TRUE, flags, nullptr, nullptr,
                          &startup.StartupInfo, &started) != 0;
}

}  // namespace velmor::platform::win32
