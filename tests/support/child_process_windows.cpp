/*
 * Runs a Windows child process to its end and returns its exit code and all it wrote. RunChild
 * joins argv into one command line through QuoteArgument, builds an environment block with
 * EnvironmentWith, and hands the child three inheritable pipes. It then closes its own copies of
 * the child's ends, so each ReadAll stops when the child exits, reads both output pipes at once
 * and only then waits for the exit code.
 */
#include <future>
#include <stdexcept>

#include "agent/base/win32.h"
#include "tests/support/child_process.h"

namespace kelto::test {
namespace {

// One argument quoted so that the C runtime's parser gives it back unchanged.
std::wstring QuoteArgument(const std::wstring& arg) {
  // An empty argument still gets quotes, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes matter only before a quote: n of them followed by a quote become 2n+1
    // backslashes and the quote; elsewhere they are copied as they are.
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, L'\\');
  return quoted + L"\"";
}

// This process's environment block with `extra` set in it.
std::wstring EnvironmentWith(const std::map<std::string, std::string>& extra) {
  std::map<std::wstring, std::wstring> vars;
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::wstring text(entry);
    const std::size_t equals = text.find(L'=', 1);  // "=C:" entries begin with '='
    if (equals != std::wstring::npos) vars[text.substr(0, equals)] = text.substr(equals + 1);
  }
  ::FreeEnvironmentStringsW(block);
  // An override replaces the inherited value of the same name, and the map keeps each name once.
  for (const auto& [name, value] : extra) vars[win32::Widen(name)] = win32::Widen(value);
  std::wstring result;
  for (const auto& [name, value] : vars) result += name + L"=" + value + L'\0';
  // The block ends in an empty string, so it finishes with two NULs.
  return result + L'\0';
}

std::string ReadAll(HANDLE pipe) {
  std::string text;
  char buffer[4096];
  DWORD n = 0;
  while (::ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) text.append(buffer, n);
  return text;
}

}  // namespace

ChildResult RunChild(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& extra_env) {
  SECURITY_ATTRIBUTES inherit{.nLength = sizeof(SECURITY_ATTRIBUTES),
                              .lpSecurityDescriptor = nullptr,
                              .bInheritHandle = TRUE};
  HANDLE out_read, out_write, err_read, err_write, in_read, in_write;
  if (!::CreatePipe(&out_read, &out_write, &inherit, 0) ||
      !::CreatePipe(&err_read, &err_write, &inherit, 0) ||
      !::CreatePipe(&in_read, &in_write, &inherit, 0)) {
    throw std::runtime_error(win32::LastError().message());
  }
  // Wrapped so the handles close even when CreateProcessW throws below.
  win32::UniqueHandle out_reader(out_read), out_writer(out_write), err_reader(err_read),
      err_writer(err_write), in_reader(in_read);
  // Our ends stay out of the child, so that its output ends when it does.
  ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  ::CloseHandle(in_write);  // standard input at its end at once

  std::wstring command_line;
  for (const std::string& arg : argv) {
    if (!command_line.empty()) command_line += L' ';
    command_line += QuoteArgument(win32::Widen(arg));
  }
  std::wstring environment = EnvironmentWith(extra_env);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  PROCESS_INFORMATION process{};
  // Inheritance must be on for the pipe ends in startup to reach the child; the block is wide,
  // hence CREATE_UNICODE_ENVIRONMENT, and command_line is passed as a writable buffer.
  if (!::CreateProcessW(win32::Widen(argv.front()).c_str(), command_line.data(), nullptr, nullptr,
                        TRUE, CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr, &startup,
                        &process)) {
    throw std::runtime_error(win32::LastError().message());
  }
  win32::UniqueHandle child(process.hProcess), thread(process.hThread);
  // While any copy of the child's ends stayed open here, ReadAll would never see its pipe end.
  out_writer.reset();
  err_writer.reset();
  in_reader.reset();
  // Both read at once, so that a child filling one pipe never waits on the other.
  auto err = std::async(std::launch::async, [&] { return ReadAll(err_reader.get()); });
  ChildResult result{.status = -1, .out = ReadAll(out_reader.get()), .err = ""};
  result.err = err.get();
  ::WaitForSingleObject(child.get(), INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(child.get(), &code);
  result.status = static_cast<int>(code);
  return result;
}

}  // namespace kelto::test
