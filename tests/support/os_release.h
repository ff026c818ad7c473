#pragma once
// The build machine's distribution as os-release(5) names it, read here on
// its own so that tests can check the name the build took from it.
#include <fstream>
#include <string>

namespace zvtest {

// The ID of the first of /etc/os-release and /usr/lib/os-release that
// exists, without quotes; "linux" when that file has no ID, "centos" when
// neither file exists.
inline std::string BuildMachineDistro() {
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(file);
        if (!in) continue;
        std::string id = "linux";
        for (std::string line; std::getline(in, line);) {
            if (line.compare(0, 3, "ID=") != 0) continue;
            id = line.substr(3);
            if (id.size() >= 2 && (id.front() == '"' || id.front() == '\'') &&
                id.back() == id.front()) {
                id = id.substr(1, id.size() - 2);
            }
        }
        return id;
    }
    return "centos";
}

}  // namespace zvtest
