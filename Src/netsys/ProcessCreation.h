#pragma once
// Starting programs as child processes: registered children behind a start
// handshake, runs with a time-out, and fully detached runs.
//
// Programs get argument vectors: nothing here passes a text through a shell
// except the shell forms, whose whole job is to run the command text they
// are given; outside input must never be put into such a text.
#include <string>
#include <vector>

#include "core/base/ProcessId.h"
#include "core/base/types.h"
#include "core/threading/ResetEvents.h"
#include "netsys/ExecProcInfo.h"
#include "netsys/SmartPipeHandles.h"

namespace ywnetsys {

// Starts the command (looked up along PATH) as a registered child and
// returns its record at once. The child runs in the directory when one is
// given (the caller's own directory does not change); the directory is
// checked first, and a directory the caller cannot change to throws
// ywException (errno) before anything is started. The child's program starts
// once the record is registered and holds the callback: the parent then
// sends one start byte. When the parent's part fails after the fork (the
// callback's after_fork or the record throws), the exception passes to the
// caller and the child, unregistered, ends with status 127 without running
// the program. The program starts with the default signal mask and handlers
// and, without a callback, with standard input on /dev/null and no
// descriptor above 2. With elevate set, a child of a program started by an
// ordinary user runs as effective root; without it, such a child that finds
// itself effective root (another thread holds an elevation) runs as that
// user (the real user ProcessPrivileges recorded), and one that cannot be
// switched ends with the errno before its program runs. With ownGroup the
// child leads a process group of its own (set from both sides of the fork,
// so the group exists before the program starts): WaitForExitOrStop and the
// record's signals (SendSignal, Kill, the registry's clean-up) then reach
// the whole group.
ExecProcInfo_ptr_t Create_Process(const utf_string& command, const std::vector<std::string>& args,
                                  const utf_char* directory,
                                  ExecProcInfo::ChildProcessCallbackPtr callback, bool elevate,
                                  bool ownGroup = false);
// The same with the arguments as one command-line text; a text that cannot
// be split throws ywException (-1).
ExecProcInfo_ptr_t Create_Process(const utf_string& command, const utf_string& cmdLineArgs,
                                  const utf_char* directory,
                                  ExecProcInfo::ChildProcessCallbackPtr callback, bool elevate,
                                  bool ownGroup = false);

// How a wait that a stop event can end came out.
enum class ChildWait { Ended, TimedOut, Stopped };

// The code of the w32_exception a run that a stop event ended throws
// (ECANCELED).
constexpr DWORD kChildStopped = 125;

// Waits up to timeoutMs for the child's end or for the stop event (an empty
// handle: no stop event). A child that ends counts first. When the stop
// event comes first, the child's process group (the child alone when it
// leads none) is sent SIGTERM and, once the child ended or a second passed,
// SIGKILL, before Stopped is returned. A failed wait throws ywException.
ChildWait WaitForExitOrStop(ExecProcInfo& child, DWORD timeoutMs,
                            const ywCore::event_handle_t& stop);

// The fork-and-exec step of Create_Process: returns the child's pid. With
// an open start pipe the child runs the program only after reading one byte
// from it, and ends with status 127 when it reads end-of-file instead.
zv::pid_t SpawnProcess(const std::string& command, const std::vector<std::string>& args,
                       ExecProcInfo::ChildProcessCallbackPtr callback,
                       SmartPipeHandles<>& startPipe, bool elevate,
                       const utf_char* directory = nullptr);

// Starts the command and waits up to timeoutMs for its end: its exit code
// (minus the signal number after a death by signal), 110 when the time ran
// out, 0 at once with a time-out of 0 (the child runs on, in the caller's
// process group). A waited child leads a process group of its own: when the
// time runs out, the group (the child and whatever it started and did not
// move elsewhere) is sent SIGTERM and, once the child ended or a second
// passed, SIGKILL.
DWORD ExecuteProcess(const utf_string& command, const std::vector<std::string>& args,
                     DWORD timeoutMs, const utf_char* directory, bool elevate);
// The same, the wait also ending at the stop event: the group is then ended
// as on a time-out and w32_exception kChildStopped is thrown; with the event
// already set nothing is started.
DWORD ExecuteProcess(const utf_string& command, const std::vector<std::string>& args,
                     DWORD timeoutMs, const utf_char* directory, bool elevate,
                     const ywCore::event_handle_t& stop);
// With the arguments as one text: 22 when it cannot be split.
DWORD ExecuteProcess(const utf_string& command, const utf_string& cmdLineArgs, DWORD timeoutMs,
                     const utf_char* directory, bool elevate);
DWORD ExecuteProcess(const utf_string& command, const utf_string& cmdLineArgs, DWORD timeoutMs,
                     const utf_char* directory);

// Starts the command in a new session, adopted by init and not registered,
// with its standard streams on /dev/null, no descriptor above 2 and the
// default signal mask and handlers, and with the effective user of
// Create_Process. 0 once the program runs; the errno when it could not be
// started (2 for a missing program); 5 when the first fork fails. A
// directory the caller cannot change to throws ywException (errno).
DWORD ExecuteProcessDetached(const utf_string& command, const std::vector<std::string>& args,
                             const utf_char* directory, bool elevate);

// "/bin/sh" "-c" with the command text, through the functions above.
DWORD ExecuteShellCommand(const utf_string& commandText, DWORD timeoutMs, const utf_char* directory,
                          bool elevate);
DWORD ExecuteShellCommand(const utf_string& commandText, DWORD timeoutMs, const utf_char* directory,
                          bool elevate, const ywCore::event_handle_t& stop);
DWORD ExecuteShellCommandDetached(const utf_string& commandText, const utf_char* directory,
                                  bool elevate);
ExecProcInfo_ptr_t CreateShellProcess(const utf_string& commandText, const utf_char* directory,
                                      ExecProcInfo::ChildProcessCallbackPtr callback, bool elevate);

// The default descriptor set-up of a child between fork and exec: standard
// input on /dev/null, every descriptor above 2 closed. Async-signal-safe.
void SetupChildDescriptors();

}  // namespace ywnetsys
