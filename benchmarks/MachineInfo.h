// What the benchmark report says about the machine it ran on: the processor
// model, the cores this process may use (as nproc counts them), the date,
// and the file system of a folder. Plain functions; any thread.
#pragma once

#include <string>

struct MachineInfo {
    std::string cpuModel; // "model name" of /proc/cpuinfo, "unknown" without one
    int cores = 0;        // CPUs in this process's affinity mask
    std::string date;     // UTC, ISO 8601
    std::string loadAverage; // the first three fields of /proc/loadavg

    static MachineInfo current();
    // "tmpfs (memory)", "ext2/3/4 (disk)", ...
    static std::string fileSystemOf(const std::string& path);
};
