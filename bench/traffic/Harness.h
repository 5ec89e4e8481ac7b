// Pieces that the benchmark programs share: their command lines and
// medians, the child processes they start, and what a client process
// measures of itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace cw::traffic {

// "a,b,c" as {"a", "b", "c"}.
std::vector<std::string> SplitCommas(const std::string& s);

// The median of v; 0 when v is empty.
double Median(std::vector<double> v);

double Seconds(std::chrono::steady_clock::duration d);

// User plus system CPU time of this process so far.
double CpuSeconds();

// A figure of /proc/self/status in KiB, field with its colon ("VmRSS:",
// "VmHWM:"); 0 when there is none.
double ProcStatusKiB(const char* field);

// Starts file (looked up in PATH unless it holds a slash) with argv; the
// child's standard output is read from out. False when it could not be
// started.
bool SpawnReading(const char* file, std::vector<std::string> argv, pid_t& pid, int& out);

}  // namespace cw::traffic
