/*
 * Gathers the machine's description from /proc and system calls, and names a folder's file system
 * from the magic number statfs reports. A source that can't be read leaves "unknown" or a
 * substitute figure, so callers get no error to handle. The two functions share no state.
 */
#include "MachineInfo.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sched.h>
#include <sys/vfs.h>
#include <unistd.h>

MachineInfo MachineInfo::current()
{
    MachineInfo info;
    info.cpuModel = "unknown";
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("model name", 0) == 0) {
            const size_t colon = line.find(':');
            if (colon != std::string::npos) {
                // For "model name\t: X", the search starts after the colon and skips the blank,
                // giving "X"; a blank value keeps "unknown".
                const size_t start = line.find_first_not_of(" \t", colon + 1);
                if (start != std::string::npos)
                    info.cpuModel = line.substr(start);
            }
            break;
        }
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    // A process pinned to 4 of 16 CPUs reports 4. If the mask can't be read, the count of online
    // CPUs stands in, which ignores pinning.
    info.cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : int(sysconf(_SC_NPROCESSORS_ONLN));
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M UTC", &utc);
    info.date = buffer;
    std::ifstream loadavg("/proc/loadavg");
    std::string one, five, fifteen;
    if (loadavg >> one >> five >> fifteen)
        info.loadAverage = one + " " + five + " " + fifteen;
    else
        info.loadAverage = "unknown";
    return info;
}

std::string MachineInfo::fileSystemOf(const std::string& path)
{
    struct statfs fs {};
    if (statfs(path.c_str(), &fs) != 0)
        return "unknown";
    // ext2, ext3 and ext4 share one magic number, so they can't be told apart here.
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x01021994UL:
        return "tmpfs (memory)";
    case 0xEF53UL:
        return "ext2/3/4 (disk)";
    case 0x58465342UL:
        return "xfs (disk)";
    case 0x9123683EUL:
        return "btrfs (disk)";
    case 0x794C7630UL:
        return "overlayfs";
    default: {
        char buffer[48];
        std::snprintf(buffer, sizeof buffer, "file system 0x%lx", static_cast<unsigned long>(fs.f_type));
        return buffer;
    }
    }
}
