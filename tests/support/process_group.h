#pragma once
// The live members of a process group, read from /proc: a test's check that
// nothing of a job's process tree is left.
#include <sys/types.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zvtest {

// Every process whose group is `group`, zombies (which only wait to be
// reaped) left out.
inline std::vector<pid_t> GroupMembers(pid_t group) {
    std::vector<pid_t> members;
    boost::system::error_code ec;
    for (boost::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(it->path().string() + "/stat");
        std::string stat;
        std::getline(in, stat);
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        char state = 0;
        long parent = 0;
        long pgrp = 0;
        if (!(fields >> state >> parent >> pgrp)) continue;
        if (pgrp == group && state != 'Z') members.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return members;
}

}  // namespace zvtest
