// The login command on Windows: CreateProcessW with its output on a pipe, read up to a deadline.
#include "credentials_command.hpp"
#include "tessmoor/platform.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string_view>

#include <windows.h>

#include "windows_error_text.hpp"

namespace tessmoor::credentials_command {

namespace {

using Clock = std::chrono::steady_clock;

// One argument as the C runtime's parser reads it back (CommandLineToArgvW's rules): quoted when
// it holds a space, a tab or a quote, or is empty; backslashes doubled only before a quote.
void append_argument(std::wstring& line, const std::wstring& arg) {
    // An empty first word still leaves `""` behind, so the line is empty only before the first
    // argument.
    if (!line.empty()) line += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    // Backslashes are held back until the next character shows what they mean. For the argument
    // `a\"b` one is pending at the quote, so 1 * 2 + 1 = 3 are written before it: `"a\\\"b"`.
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line += c;
    }
    // These stand before the closing quote, so they are doubled: `C:\my dir\` becomes `"C:\my
    // dir\\"`. Left single, the last one would escape that quote and run this argument into the
    // next.
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// Owns one handle. Both empty values are tested because CreateFileW fails with
// INVALID_HANDLE_VALUE, not with null.
struct Handle {
    HANDLE h = nullptr;
    ~Handle() {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

}  // namespace

Outcome run(const std::vector<std::string>& argv, std::chrono::milliseconds deadline) {
    Outcome out;
    if (argv.empty()) {
        out.not_started = "no command given";
        return out;
    }
    std::wstring line;
    for (const std::string& word : argv) append_argument(line, platform::utf16_from_utf8(word));

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle read_end, write_end, nul_in, nul_err;
    if (!CreatePipe(&read_end.h, &write_end.h, &inherit, 0) ||
        !SetHandleInformation(read_end.h, HANDLE_FLAG_INHERIT, 0)) {
        out.not_started = platform::windows_error_text(GetLastError());
        return out;
    }
    // Empty input; the error output is discarded, as it could hold anything.
    nul_in.h =
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    nul_err.h =
        CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul_in.h;
    si.hStdOutput = write_end.h;
    si.hStdError = nul_err.h;
    // A job holds the command and every process it starts, so that a helper it leaves running
    // ends with the call: at the deadline, once the output is read, or when the job's handle
    // closes. Without a job (the system refused one) only the command itself can be ended.
    Handle job{CreateJobObjectW(nullptr, nullptr)};
    if (job.h) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            CloseHandle(job.h);
            job.h = nullptr;
        }
    }
    PROCESS_INFORMATION pi{};
    // No shell: the first word is the program, found as CreateProcess finds it. Started held, so
    // that it is in the job before it can start anything.
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr,
                        nullptr, &si, &pi)) {
        out.not_started = platform::windows_error_text(GetLastError());
        return out;
    }
    Handle process{pi.hProcess}, thread{pi.hThread};
    if (job.h && !AssignProcessToJobObject(job.h, process.h)) {
        CloseHandle(job.h);
        job.h = nullptr;
    }
    ResumeThread(thread.h);
    const auto end_job = [&] {
        if (job.h) TerminateJobObject(job.h, 1);
    };
    CloseHandle(write_end.h);
    write_end.h = nullptr;

    const auto until = Clock::now() + deadline;
    bool exited = false;
    char buf[4096];
    const auto drain = [&] {
        DWORD available = 0;
        while (PeekNamedPipe(read_end.h, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
            DWORD n = 0;
            if (!ReadFile(read_end.h, buf, std::min<DWORD>(available, sizeof buf), &n, nullptr) || n == 0) return;
            if (out.output.size() < kMaxOutput)
                out.output.append(buf, std::min<std::size_t>(n, kMaxOutput - out.output.size()));
        }
    };
    while (!exited) {
        drain();
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) break;
        exited = WaitForSingleObject(process.h, static_cast<DWORD>(std::min<std::int64_t>(left.count(), 20))) ==
                 WAIT_OBJECT_0;
    }
    drain();
    SecureZeroMemory(buf, sizeof buf);
    if (!exited) {
        TerminateProcess(process.h, 1);
        end_job();
        WaitForSingleObject(process.h, 5000);
        SecureZeroMemory(out.output.data(), out.output.size());
        out.output.clear();
        out.timed_out = true;
        return out;
    }
    end_job();
    DWORD code = 0;
    if (GetExitCodeProcess(process.h, &code)) out.exit_status = static_cast<int>(code);
    return out;
}

}  // namespace tessmoor::credentials_command
