#pragma once
// Runs a program of an agent folder on a pseudo-terminal through python3's
// pty module: each step waits for a text on the terminal and then types a
// line; after the last step the input ends (the terminal's end-of-file
// character). The transcript is what the terminal showed, echo included.
// Neither a text waited for nor a typed line may hold a line end.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "agent_runner.h"

namespace programtest {

struct PtyStep {
    std::string waitFor;
    std::string type;  // a line end is added
};

struct PtyResult {
    bool finished = false;  // every step met its text and the program ended
    int exitCode = -1;
    std::string transcript;
};

inline PtyResult RunOnPty(const AgentFolder& folder, const std::vector<std::string>& args,
                          const std::vector<PtyStep>& steps) {
    static const char kScript[] = R"PY(
import os, pty, select, sys, time
steps_file, program = sys.argv[1], sys.argv[2]
lines = open(steps_file, encoding='utf-8').read().split('\n')
steps = [(lines[i], lines[i + 1]) for i in range(0, len(lines) - 1, 2)]
pid, fd = pty.fork()
if pid == 0:
    os.execv(program, [program] + sys.argv[3:])
out = b''
def read_until(text, deadline):
    global out
    while True:
        if text is not None and out.find(text.encode(), read_until.at) >= 0:
            read_until.at = out.find(text.encode(), read_until.at) + len(text)
            return True
        left = deadline - time.time()
        if left <= 0:
            return False
        r, _, _ = select.select([fd], [], [], left)
        if not r:
            continue
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            return text is None
        if not chunk:
            return text is None
        out += chunk
read_until.at = 0
ok = True
for wait_for, typed in steps:
    if not read_until(wait_for, time.time() + 30):
        ok = False
        break
    time.sleep(0.05)
    os.write(fd, typed.encode() + b'\n')
if ok:
    time.sleep(0.05)
    os.write(fd, b'\x04')
    ok = read_until(None, time.time() + 60)
if not ok:
    os.kill(pid, 9)
_, status = os.waitpid(pid, 0)
sys.stdout.write(out.decode('utf-8', 'replace'))
sys.stdout.write('\n@@finished %d exit %d\n' % (1 if ok else 0,
                 os.WEXITSTATUS(status) if os.WIFEXITED(status) else -1))
)PY";
    PtyResult result;
    // The steps go to the script one text a line.
    for (const auto& step : steps) {
        if (step.waitFor.find('\n') != std::string::npos ||
            step.type.find('\n') != std::string::npos) {
            result.transcript = "a step holds a line end: " + step.waitFor;
            return result;
        }
    }
    const std::string script = folder.Path("pty_session.py");
    const std::string stepsFile = folder.Path("pty_steps.txt");
    zvtest::WriteFile(script, kScript);
    std::string stepsText;
    for (const auto& step : steps) stepsText += step.waitFor + "\n" + step.type + "\n";
    zvtest::WriteFile(stepsFile, stepsText);
    std::vector<std::string> pythonArgs = {script, stepsFile, folder.Program()};
    pythonArgs.insert(pythonArgs.end(), args.begin(), args.end());
    AgentRun run("/usr/bin/env", folder, [&] {
        std::vector<std::string> all = {"python3"};
        all.insert(all.end(), pythonArgs.begin(), pythonArgs.end());
        return all;
    }());
    if (!run.Wait(std::chrono::minutes(3))) return result;
    const std::string& out = run.Stdout();
    const auto tail = out.rfind("\n@@finished ");
    if (tail == std::string::npos) return result;
    result.transcript = out.substr(0, tail);
    int finished = 0;
    if (std::sscanf(out.c_str() + tail, "\n@@finished %d exit %d", &finished, &result.exitCode) !=
        2) {
        return result;
    }
    result.finished = finished == 1;
    return result;
}

}  // namespace programtest
