/* Runs a Windows program with this process's standard handles, waits for it
 * and writes its exit code, in decimal, to a file before ending with the same
 * code:
 *   wine-exit-status.exe STATUS_FILE PROGRAM
 * Under Wine the exit status a Unix parent sees is not always the program's:
 * once a process's last Windows thread has ended, Wine's server gives its
 * Unix side about half a second to go and then kills it, so on a loaded
 * machine a program that returned 0 can be reported as killed. The file keeps
 * the code Windows recorded (scripts/wine-engine.sh --exit-status reads it).
 * Built by the test command's Windows stage with mingw-w64. */
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

static HANDLE inheritable(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h != NULL && h != INVALID_HANDLE_VALUE) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  return h;
}

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 120;
  STARTUPINFOW si;
  ZeroMemory(&si, sizeof si);
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inheritable(STD_INPUT_HANDLE);
  si.hStdOutput = inheritable(STD_OUTPUT_HANDLE);
  si.hStdError = inheritable(STD_ERROR_HANDLE);
  wchar_t command[4096];
  if (swprintf(command, sizeof command / sizeof command[0], L"\"%ls\"", argv[2]) < 0) return 121;
  PROCESS_INFORMATION pi;
  if (!CreateProcessW(argv[2], command, NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi)) return 122;
  CloseHandle(pi.hThread);
  DWORD code = 123;
  if (WaitForSingleObject(pi.hProcess, INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(pi.hProcess, &code)) return 123;
  FILE* f = _wfopen(argv[1], L"w");
  if (f == NULL) return 124;
  fprintf(f, "%lu\n", (unsigned long)code);
  if (fclose(f) != 0) return 124;
  return (int)code;
}
